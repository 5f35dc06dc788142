#!/usr/bin/env bash
# The Windows CI step: cross-builds kiv.exe, hook_chain.exe and the platform layer's tests,
# then runs the platform tests and the seven scenarios under Wine.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/windows/build.sh kiv hook_chain testkit_platform_tests
scripts/windows/wine.sh build/windows/src/testkit/platform/testkit_platform_tests.exe
exec scripts/windows/wine.sh build/windows/tests/hook_chain.exe "$@"
