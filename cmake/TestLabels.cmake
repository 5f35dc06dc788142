# Each CTest label has a target, tests-LABEL, that builds what the label's tests run, so a run of
# some labels builds just what it needs (scripts/run-tests.sh):
#   cmake --build --preset asan --target tests-kiv tests-runner

# kiv_label_needs(LABEL [TARGET...]): the tests labelled LABEL run these targets.
function(kiv_label_needs label)
  if(NOT TARGET tests-${label})
    add_custom_target(tests-${label})
  endif()
  if(ARGN)
    add_dependencies(tests-${label} ${ARGN})
  endif()
endfunction()

# kiv_discover_gtests(TARGET LABEL [gtest_discover_tests option...]): the test program's tests,
# labelled LABEL, which then needs the program.
function(kiv_discover_gtests target label)
  set(options ${ARGN})
  list(FIND options PROPERTIES at)
  if(at EQUAL -1)
    list(APPEND options PROPERTIES LABELS ${label})
  else()
    math(EXPR at "${at} + 1")
    list(INSERT options ${at} LABELS ${label})
  endif()
  gtest_discover_tests(${target} ${options})
  kiv_label_needs(${label} ${target})
endfunction()
