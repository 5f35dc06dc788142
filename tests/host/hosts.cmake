# The other hosts' CLIs (Codex, Gemini CLI, Qwen Code) driving kiv's hooks against loopback
# stand-ins of their model APIs: one label per host (host_codex, host_gemini, host_qwen) and
# host_cross for a chain of messages through all four hosts. Each host's install test installs
# its CLI from the npm registry once, or skips its label, saying why, when it cannot.

# The one place their versions are pinned.
set(KIV_CODEX_VERSION "0.177.3" CACHE STRING "Version of @openai/codex the host tests run")
set(KIV_GEMINI_VERSION "0.72.0" CACHE STRING "Version of @google/gemini-cli the host tests run")
set(KIV_QWEN_VERSION "0.24.4" CACHE STRING "Version of @qwen-code/qwen-code the host tests run")

set(hosts_script ${CMAKE_CURRENT_SOURCE_DIR}/hosts.py)
set(hosts_versions --version claude=${KIV_HOST_VERSION} --version codex=${KIV_CODEX_VERSION}
                   --version gemini=${KIV_GEMINI_VERSION} --version qwen=${KIV_QWEN_VERSION})
set(hosts_dirs --dir ${KIV_HOST_CLI_DIR} --claude-dir ${KIV_HOST_CLI_DIR})

foreach(host IN ITEMS codex gemini qwen)
  add_test(NAME host_${host}.install
           COMMAND Python3::Interpreter -B ${hosts_script} --install ${host} ${hosts_versions}
                   ${hosts_dirs})
  set_tests_properties(host_${host}.install PROPERTIES LABELS host_${host} TIMEOUT 900
                       FIXTURES_SETUP host_${host}_cli SKIP_RETURN_CODE ${host_skip_code})
endforeach()

execute_process(COMMAND ${Python3_EXECUTABLE} -B ${hosts_script} --list
                OUTPUT_VARIABLE hosts_scenarios RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "tests/host/hosts.py --list failed")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${hosts_script})
string(REPLACE "\n" ";" hosts_scenarios "${hosts_scenarios}")
foreach(scenario IN LISTS hosts_scenarios)
  if(scenario STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "\\..*" "" group "${scenario}")
  if(group STREQUAL "cross")
    set(fixtures "host_cli;host_codex_cli;host_gemini_cli;host_qwen_cli")
  else()
    set(fixtures host_${group}_cli)
  endif()
  add_test(NAME host_${scenario}
           COMMAND Python3::Interpreter -B ${hosts_script} --kiv ${host_kiv} ${hosts_versions}
                   ${hosts_dirs} ${scenario})
  # Each host run is limited to 60 s; this stops a hung scenario as a whole.
  set_tests_properties(host_${scenario} PROPERTIES LABELS host_${group} TIMEOUT 300
                       FIXTURES_REQUIRED "${fixtures}" SKIP_RETURN_CODE ${host_skip_code})
  kiv_label_needs(host_${group} ${host_needs})
endforeach()
