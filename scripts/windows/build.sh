#!/usr/bin/env bash
# From a fresh clone: installs the MinGW-w64 and Wine packages, builds the Windows dependencies
# from Debian sources, then cross-builds the given targets (default: all) with the
# `windows` preset into build/windows. Usage: scripts/windows/build.sh [target...]
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/install-deps.sh g++-mingw-w64-x86-64-posix wine64
scripts/windows/build-deps.sh
cmake --preset windows >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build --preset windows -j "${KIV_JOBS:-$(nproc)}" "${targets[@]}"
