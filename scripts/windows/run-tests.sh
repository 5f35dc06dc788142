#!/usr/bin/env bash
# The Windows CI step: cross-builds everything, runs the platform layer's tests and then the
# hook_chain suite against kiv.exe, each under Wine.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/windows/build.sh
scripts/windows/wine.sh build/windows/src/testkit/platform/testkit_platform_tests.exe
exec scripts/windows/wine.sh build/windows/tests/hook_chain.exe
