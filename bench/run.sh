#!/usr/bin/env bash
# Builds the benchmarks in a release tree (build/bench) and prints the whole table of figures.
#   bench/run.sh [--quick]     --quick: fewer runs of the whole-process figures, to try changes
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j 4 --target bench_tool bench_history bench_poll bench_session_lookup bench_suite bench_runner >/dev/null

echo "Machine: $(nproc) cores, $(uname -sr), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "Temporary homes under: ${TMPDIR:-/tmp} ($(df -PT "${TMPDIR:-/tmp}" | awk 'NR==2 {print $2}'))"
echo
cd "$build"
printf '| figure | value | floor | ratio | goal | met? |\n|---|---|---|---|---|---|\n'
"$build/bench/bench_tool" "$@"
"$build/bench/bench_history" "$@"
"$build/bench/bench_poll" "$@"
"$build/bench/bench_session_lookup" --benchmark_min_time=0.2
"$build/bench/bench_suite"
"$build/bench/bench_runner"
