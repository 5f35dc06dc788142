# The platform layer's Windows tests and their stand-in child, run under Wine through the
# toolchain's CMAKE_CROSSCOMPILING_EMULATOR. Included from the top level on Windows only.
set(_platform_dir ${PROJECT_SOURCE_DIR}/src/testkit/platform)

add_executable(platform_test_child_win32 ${_platform_dir}/platform_test_child_win32.cpp)
target_include_directories(platform_test_child_win32 PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_options(platform_test_child_win32 PRIVATE -municode)
kiv_project_warnings(platform_test_child_win32)

add_executable(testkit_platform_win32_tests
  ${_platform_dir}/os_error_win32_test.cpp
  ${_platform_dir}/process_win32_test.cpp
  ${_platform_dir}/process_quoting_test.cpp
  ${_platform_dir}/tempdir_win32_test.cpp
)
target_link_libraries(testkit_platform_win32_tests PRIVATE testkit_platform GTest::gtest_main)
target_compile_definitions(testkit_platform_win32_tests PRIVATE
  PLATFORM_TEST_CHILD="$<TARGET_FILE:platform_test_child_win32>")
add_dependencies(testkit_platform_win32_tests platform_test_child_win32)
kiv_project_warnings(testkit_platform_win32_tests)
# A child that inherited another's pipes shows as a hang, which the timeout turns into a failure.
gtest_discover_tests(testkit_platform_win32_tests DISCOVERY_TIMEOUT 120
  PROPERTIES TIMEOUT 300)
