#!/usr/bin/env bash
# The Windows CI step: cross-builds kiv.exe with its unit and CLI tests, hook_chain.exe, the
# platform layer's tests and the suite's black-box tests (its builds against the fault-injecting
# stand-in), then runs under Wine the platform tests; kiv's unit and CLI tests and the black-box
# table, in parallel through CTest (which starts every .exe through Wine); and the seven
# scenarios. Every skipped test is listed with its reason.
# Usage: scripts/windows/run-tests.sh [--build-only | --run-only] [hook_chain argument...]
set -euo pipefail
cd "$(dirname "$0")/../.."
targets=(kiv kiv_unit_tests kiv_cli_tests hook_chain testkit_platform_tests
  hook_chain_black_box_test)
mode=all
if [[ "${1:-}" == --build-only || "${1:-}" == --run-only ]]; then
  mode=$1
  shift
fi
[[ "$mode" != --run-only ]] && scripts/windows/build.sh "${targets[@]}"
[[ "$mode" == --build-only ]] && exit 0
scripts/windows/wine.sh --keep-server
trap 'scripts/windows/wine.sh --stop-server' EXIT
scripts/windows/wine.sh build/windows/src/testkit/platform/testkit_platform_tests.exe

# CTest shows a skipped test's output nowhere, so its reason is taken from the log. The time
# limit is a hang guard only.
ctest_label() {
  local status=0
  ctest --test-dir build/windows -L "$1" -j "${KIV_JOBS:-$(nproc)}" --timeout 300 \
    --output-on-failure --no-tests=error || status=$?
  awk '/: Skipped$/ { getline reason }
       /^\[  SKIPPED \] [^ ]+ \(/ { print "skipped " $4 ": " reason }' \
    build/windows/Testing/Temporary/LastTest.log
  return "$status"
}
ctest_label '^kiv$'
ctest_label '^suite$'
scripts/windows/wine.sh build/windows/tests/hook_chain.exe "$@"
