#!/usr/bin/env bash
# The Windows main job: cross-builds kiv.exe and hook_chain.exe, then runs the suite under Wine
# against that kiv.exe. Extra arguments go to hook_chain (e.g. a scenario name).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/windows/build.sh kiv hook_chain
exec scripts/windows/wine.sh build/windows/tests/hook_chain.exe "$@"
