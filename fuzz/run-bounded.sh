#!/bin/sh
# Builds the fuzz targets with clang in build/fuzz and runs each for a bounded time on a copy of
# its seed corpus. FUZZ_SECONDS (default 30) per target; FUZZ_TARGETS narrows the set.
# Exits non-zero on the first target that crashes, leaks or breaks a property.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"
seconds="${FUZZ_SECONDS:-30}"
targets="${FUZZ_TARGETS:-hook_payload perch_info session_cache inbox markup runner_options}"
jobs="${FUZZ_BUILD_JOBS:-6}"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DKIV_BUILD_FUZZERS=ON -DKIV_BUILD_TESTS=OFF -DKIV_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$build" -j "$jobs" --target fuzzers

status=0
for target in $targets; do
  corpus="$build/corpus/$target"   # grows as the run finds inputs; the repository keeps the seeds
  artifacts="$build/artifacts/$target"
  mkdir -p "$corpus" "$artifacts"
  echo "== $target: ${seconds}s"
  if ! "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "$root/fuzz/corpus/$target" \
      2>"$build/$target.log"; then
    tail -n 40 "$build/$target.log" >&2
    echo "== $target: FAILED (input kept in $artifacts)" >&2
    status=1
    continue
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$target.log")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$build/$target.log")
  echo "== $target: ok, $execs runs, $speed/s, corpus $(ls "$corpus" | wc -l) files"
done
exit $status
