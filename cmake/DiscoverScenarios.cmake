# Registers one CTest test per scenario of a testkit suite, discovered from `<suite> --list`
# after each build, so IDEs and CI list the scenarios by name; they are labelled LABEL.
function(kiv_discover_scenarios target label)
  set(listing_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_scenarios.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}"
            -D "SUITE=$<TARGET_FILE:${target}>"
            -D "EMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
            -D "PREFIX=${target}"
            -D "LABEL=${label}"
            -D "OUTPUT=${listing_file}"
            -P "${PROJECT_SOURCE_DIR}/cmake/WriteScenarioTests.cmake"
    VERBATIM)
  file(WRITE "${include_file}"
    "if(EXISTS \"${listing_file}\")\n"
    "  include(\"${listing_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
  kiv_label_needs(${label} ${target})
endfunction()
