#!/usr/bin/env bash
# The main job: builds kiv and the hook_chain suite (release preset), then runs the suite
# against that kiv. Extra arguments go to hook_chain (e.g. a scenario name, --test-threads 1).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target hook_chain kiv
exec build/release/tests/hook_chain "$@"
