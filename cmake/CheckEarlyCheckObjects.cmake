# An idle hook-check runs before the static objects are made (src/kiv/main.cpp), so nothing it
# runs may have a namespace-scope object with a dynamic initialiser. Fails when kiv has one from
# anywhere but the commands that declare options (CLI11's validators and the standard streams,
# which the check never uses), SQLiteCpp's Column.cpp (the standard streams) and libstdc++'s
# own (guard flags, destructors registered at exit, the emergency exception pool).
#   cmake -DNM=nm -DKIV=path/to/kiv -P CheckEarlyCheckObjects.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${NM} ${KIV} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} ${KIV} failed")
endif()
string(REGEX MATCHALL "_GLOBAL__sub_I_[A-Za-z0-9_.]+" initialisers "${symbols}")
if(NOT "_GLOBAL__sub_I_main" IN_LIST initialisers)
  message(FATAL_ERROR "no static initialiser of main.cpp among kiv's symbols: is it stripped?")
endif()
set(allowed
    "^_GLOBAL__sub_I_main$"
    "^_GLOBAL__sub_I__ZN3kiv8commands[0-9]+[a-z_]+_commandEv$"
    "^_GLOBAL__sub_I_Column\\.cpp$"
    "^_GLOBAL__sub_I_(eh_alloc|system_error|memory_resource|cxx11_ios_failure)\\.cc$"
    "^_GLOBAL__sub_I_(cxx11_)?w?locale_inst\\.cc$")
set(unexpected)
list(TRANSFORM initialisers REPLACE "\\.cold$" "")  # the parts of them that rarely run
list(REMOVE_DUPLICATES initialisers)
foreach(initialiser IN LISTS initialisers)
  set(known OFF)
  foreach(pattern IN LISTS allowed)
    if(initialiser MATCHES "${pattern}")
      set(known ON)
    endif()
  endforeach()
  if(NOT known)
    list(APPEND unexpected ${initialiser})
  endif()
endforeach()
if(unexpected)
  list(JOIN unexpected "\n  " shown)
  message(FATAL_ERROR
          "static initialisers an idle hook-check may run before they do (src/kiv/main.cpp):\n"
          "  ${shown}\nmake such objects function-local statics or constexpr")
endif()
list(LENGTH initialisers count)
message(STATUS "${count} static initialisers, all of files the early check does not run")
