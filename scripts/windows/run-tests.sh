#!/usr/bin/env bash
# The Windows CI step: cross-builds kiv.exe, hook_chain.exe, the platform layer's tests and the
# suite's black-box tests (its builds against the fault-injecting stand-in), then runs under Wine
# the platform tests, the black-box table (in parallel, through CTest) and the seven scenarios.
# Usage: scripts/windows/run-tests.sh [--build-only | --run-only] [hook_chain argument...]
set -euo pipefail
cd "$(dirname "$0")/../.."
targets=(kiv hook_chain testkit_platform_tests hook_chain_black_box_test)
mode=all
if [[ "${1:-}" == --build-only || "${1:-}" == --run-only ]]; then
  mode=$1
  shift
fi
[[ "$mode" != --run-only ]] && scripts/windows/build.sh "${targets[@]}"
[[ "$mode" == --build-only ]] && exit 0
scripts/windows/wine.sh build/windows/src/testkit/platform/testkit_platform_tests.exe
ctest --test-dir build/windows -L suite -j "${KIV_JOBS:-$(nproc)}" --output-on-failure \
  --no-tests=error
exec scripts/windows/wine.sh build/windows/tests/hook_chain.exe "$@"
