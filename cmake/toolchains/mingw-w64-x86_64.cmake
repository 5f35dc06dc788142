# Cross-builds Windows x86-64 console programs with Debian's MinGW-w64 (posix thread model, so
# std::thread works) and runs them through Wine wherever the build or CTest executes one.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Dependencies built for Windows by scripts/windows/build-deps.sh live in this prefix.
get_filename_component(_kiv_repo "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
if(NOT DEFINED KIV_WINDOWS_DEPS_PREFIX)
  if(DEFINED ENV{KIV_WINDOWS_DEPS_PREFIX})
    set(KIV_WINDOWS_DEPS_PREFIX "$ENV{KIV_WINDOWS_DEPS_PREFIX}")
  else()
    set(KIV_WINDOWS_DEPS_PREFIX "${_kiv_repo}/build/windows-deps/prefix")
  endif()
endif()
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KIV_WINDOWS_DEPS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${KIV_WINDOWS_DEPS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No DLLs beside the executables: the C and C++ run-times and winpthreads are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test discovery at build time and CTest run the .exe files under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR "${_kiv_repo}/scripts/windows/wine.sh")
# GoogleTest executables list their tests when CTest runs, not after each link, so building
# needs no Wine and a slow first Wine start cannot fail a build.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
