#!/usr/bin/env bash
# The Windows CI step: cross-builds kiv.exe with its unit and CLI tests, hook_chain.exe, the
# platform layer's tests, the suite's black-box tests (its builds against the fault-injecting
# stand-in) and the ProcessPrng DLL the host's Windows build needs under Wine, and installs that
# build of the host from the npm registry; then runs under Wine the platform tests; kiv's unit and
# CLI tests and the black-box table, in parallel through CTest (which starts every .exe through
# Wine); the seven scenarios; and the host scenarios against the host's Windows build with
# kiv.exe (tests/host/scenarios.py --wine). Every skipped test is listed with its reason.
# KIV_SKIP_HOST_TESTS=1 leaves the host out, as on Linux.
# Usage: scripts/windows/run-tests.sh [--build-only | --run-only] [hook_chain argument...]
set -euo pipefail
cd "$(dirname "$0")/../.."
# The test labels this step runs (the host tests through scenarios.py); each one's tests-LABEL
# target builds what they need (cmake/TestLabels.cmake).
labels=(platform kiv kiv_cli suite hook_chain host)
mode=all
if [[ "${1:-}" == --build-only || "${1:-}" == --run-only ]]; then
  mode=$1
  shift
fi
# The one place the host's version is pinned, and the host's Windows build with its DLL.
host_version=$(sed -n 's/^set(KIV_HOST_VERSION "\([^"]*\)".*/\1/p' tests/host/CMakeLists.txt)
host_dir=build/windows/host-cli
prng_dll=build/windows/tests/host/windows/bcryptprimitives.dll
if [[ "$mode" != --run-only ]]; then
  scripts/windows/build.sh "${labels[@]/#/tests-}"
  python3 -B tests/host/windows/wine_host.py install --version "$host_version" --dir "$host_dir" \
    --prng-dll "$prng_dll"
fi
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
ctest_label '^kiv(_cli)?$'
ctest_label '^suite$'
scripts/windows/wine.sh build/windows/tests/hook_chain.exe "$@"

status=0
python3 -B tests/host/scenarios.py --wine --kiv build/windows/src/kiv/kiv.exe \
  --host-version "$host_version" --host-dir "$host_dir" --prng-dll "$prng_dll" \
  --jobs "${KIV_JOBS:-$(nproc)}" || status=$?
[[ $status -eq 77 ]] && status=0  # skipped on request
exit "$status"
