#!/usr/bin/env bash
# Builds and runs every test, in this order:
#   1. address+undefined sanitizers: every unit, CLI, stress and black-box test and hook_chain;
#   2. thread sanitizer: the runner's and the process layer's tests;
#   3. a bounded run of each fuzz target (clang, libFuzzer);
#   4. the Windows build under Wine: the process layer's tests and hook_chain against kiv.exe;
#   5. the release build: every test, ending with CTest's summary line.
# Stops at the first failing step. Steps 1 and 5 include the tests against the real host
# assistant (CTest label host), which install its CLI from the npm registry into the build tree
# on their first run; KIV_SKIP_HOST_TESTS=1 skips them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh clang libclang-rt-14-dev g++-mingw-w64-x86-64-posix wine64

section() { printf '\n==== %s\n' "$*"; }

section "address+undefined sanitizers: every test"
cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan

section "thread sanitizer: runner and process layer"
cmake --preset tsan >/dev/null
cmake --build --preset tsan --target testkit_tests testkit_registry_duplicate_test testkit_platform_tests
ctest --preset tsan -L 'runner|platform'

section "fuzzing: ${FUZZ_SECONDS:-30}s per target"
fuzz/run-bounded.sh

section "Windows x86-64 under Wine"
scripts/windows/run-tests.sh

section "release: every test"
cmake --preset release >/dev/null
cmake --build --preset release
ctest --preset release
