#!/usr/bin/env bash
# Builds the fuzz targets with clang in build/fuzz and runs each for a bounded time on a copy of
# its seed corpus, as many at a time as there are cores. FUZZ_SECONDS (default 30) per target;
# FUZZ_TARGETS narrows the set, or names `settings`, which is built but left out of the default
# set to keep the test command's time; FUZZ_JOBS (default: nproc) caps how many run at once.
# Usage: fuzz/run-bounded.sh [--build-only | --run-only]
# Exits non-zero when a target crashes, leaks or breaks a property (each one's report is shown).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"
seconds="${FUZZ_SECONDS:-30}"
targets="${FUZZ_TARGETS:-hook_payload perch_info session_cache inbox markup runner_options}"
jobs="${FUZZ_JOBS:-$(nproc)}"
mode="${1:-all}"

if [[ "$mode" != --run-only ]]; then
  # Optimised a little, with assertions and line tables: -O0 code runs several times slower.
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DKIV_BUILD_FUZZERS=ON -DKIV_BUILD_TESTS=OFF -DKIV_WARNINGS_AS_ERRORS=ON >/dev/null
  cmake --build "$build" -j "${KIV_JOBS:-$(nproc)}" --target fuzzers
fi
[[ "$mode" == --build-only ]] && exit 0

# One target: its summary line goes to $build/<target>.result, its log to $build/<target>.log.
run_one() {
  local target=$1
  local corpus="$build/corpus/$target"  # grows as the run finds inputs; the repository keeps seeds
  local artifacts="$build/artifacts/$target"
  mkdir -p "$corpus" "$artifacts"
  if ! "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "$root/fuzz/corpus/$target" \
      2>"$build/$target.log"; then
    echo "== $target: FAILED (input kept in $artifacts)" >"$build/$target.result"
    return 1
  fi
  local execs speed
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$target.log")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$build/$target.log")
  echo "== $target: ok, $execs runs, $speed/s, corpus $(ls "$corpus" | wc -l) files" \
    >"$build/$target.result"
}

echo "== ${seconds}s per target, $jobs at a time: $targets"
names=()
for target in $targets; do
  while [[ $(jobs -rp | wc -l) -ge $jobs ]]; do wait -n || true; done
  rm -f "$build/$target.result"
  run_one "$target" &
  names+=("$target")
done

wait
status=0
for target in "${names[@]}"; do
  if ! grep -q ': ok,' "$build/$target.result" 2>/dev/null; then
    tail -n 40 "$build/$target.log" >&2
    status=1
  fi
  cat "$build/$target.result" 2>/dev/null || echo "== $target: FAILED (no result)"
done
exit $status
