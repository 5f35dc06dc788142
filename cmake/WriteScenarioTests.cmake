# Called after a suite is built: turns its `--list` output into add_test() calls.
execute_process(COMMAND ${EMULATOR} "${SUITE}" --list
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${SUITE} --list failed with status ${status}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(content "")
foreach(line IN LISTS lines)
  if(line MATCHES "^(.+): test$")
    set(name "${CMAKE_MATCH_1}")
    string(APPEND content
      "add_test([=[${PREFIX}.${name}]=] ${EMULATOR} [=[${SUITE}]=] --exact [=[${name}]=])\n"
      "set_tests_properties([=[${PREFIX}.${name}]=] PROPERTIES LABELS ${LABEL})\n")
  endif()
endforeach()
file(WRITE "${OUTPUT}" "${content}")
