#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over every source file of the project: the library,
# tests, suite, fuzz targets and benchmarks, as configured with clang in build/tidy (configured
# only, never built). Exits non-zero on any finding. Usage: scripts/run-clang-tidy.sh [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${1:-$(nproc)}
CC=clang CXX=clang++ cmake -S . -B build/tidy -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DKIV_BUILD_BENCHMARKS=ON -DKIV_BUILD_FUZZERS=ON >/dev/null
# clang 14 cannot read libstdc++ 12's std::source_location; the shim stands in for it.
run-clang-tidy-14 -p build/tidy -j "$jobs" -quiet \
  -extra-arg-before=-include"$root/scripts/tidy/source_location.h" \
  "$root/(src|tests|fuzz|bench)/" >build/tidy/findings.log 2>&1 || true
if grep -qE '(warning|error): ' build/tidy/findings.log; then
  sed 's/\x1b\[[0-9;]*m//g' build/tidy/findings.log | grep -E -A3 '(warning|error): ' >&2
  echo "clang-tidy: findings above (all of its output: build/tidy/findings.log)" >&2
  exit 1
fi
echo "clang-tidy: no findings in $(grep -c '"file"' build/tidy/compile_commands.json) files"
