# Warning flags for the project's own targets; third-party headers come in as SYSTEM.
function(kiv_project_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(KIV_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # GCC's flow analysis misreads the sanitizers' instrumentation (std::regex, std::function) and
  # reports uninitialised values that are not; the sanitizer run itself checks for real ones.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
  # Source positions (__FILE__, std::source_location) are reported relative to the project root.
  target_compile_options(${target} PRIVATE "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")
endfunction()
