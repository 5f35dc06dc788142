#!/usr/bin/env bash
# Builds and runs every test. Each check runs in the one build where it finds what it is for:
#   format   every tracked C/C++ file is as clang-format-14 writes it;
#   asan     address+undefined sanitizers: kiv's unit and CLI tests, the runner's and the
#            platform layer's tests, the seven scenarios;
#   tsan     thread sanitizer: the runner's and the platform layer's tests;
#   fuzz     a bounded run of each fuzz target (clang, libFuzzer);
#   release  the shipped (static) kiv under stress, the suite's black-box table, the scenarios,
#            and the real host assistant's CLI driving kiv's hooks (label host: installs the CLI
#            from the npm registry into the build tree on its first run; KIV_SKIP_HOST_TESTS=1
#            skips it);
#   windows  the Windows build under Wine: the platform layer's tests, kiv's unit and CLI
#            tests, the black-box table and the seven scenarios against kiv.exe, and the host
#            tests against the host's Windows build (its package installed by the build);
#   tidy     clang-tidy over the whole tree, on 8 cores or more or with KIV_TIDY=1 (about 20
#            CPU-minutes, more than fits beside the rest on 2 cores); KIV_TIDY=0 leaves it out.
# The tests run one step at a time in that order. The builds of the later steps run meanwhile in
# the background at the lowest priority, so they take only the time the tests leave idle; a step
# waits for its build when it is not done yet. Job counts follow the cores this process may use
# (nproc). Stops at the first failing step; prints each step's time at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh clang clang-format-14 libclang-rt-14-dev g++-mingw-w64-x86-64-posix wine64

jobs=$(nproc)
export KIV_JOBS=$jobs
logs=build/logs
mkdir -p "$logs"
rm -f "$logs"/*.status "$logs"/*.time
start_all=$SECONDS
steps=()

section() { printf '\n==== %s\n' "$*"; }

# step NAME COMMAND...: runs in the foreground and records its time.
step() {
  local name=$1 start=$SECONDS
  shift
  section "$name"
  "$@"
  steps+=("$name $((SECONDS - start))")
}

# The background builds, one after another, each writing its exit status and time when done.
build_in_background() {
  local name start rc
  for name in "$@"; do
    start=$SECONDS
    rc=0
    "build_$name" >"$logs/$name.log" 2>&1 || rc=$?
    echo $((SECONDS - start)) >"$logs/$name.time"
    echo "$rc" >"$logs/$name.status"
    [[ $rc -eq 0 ]] || return 0
  done
}

lane_alive() {
  local lane
  for lane in "${lanes[@]}"; do kill -0 "$lane" 2>/dev/null && return 0; done
  return 1
}

# await NAME: waits for that background build; shows its log and fails when it failed.
await() {
  local name=$1
  until [[ -f "$logs/$name.status" ]]; do
    lane_alive || { echo "background builds stopped before $name" >&2; exit 1; }
    sleep 1
  done
  local label="$name-build"
  [[ $name == tidy ]] && label=tidy
  steps+=("$label(background) $(cat "$logs/$name.time")")
  if [[ $(cat "$logs/$name.status") -ne 0 ]]; then
    tail -n 80 "$logs/$name.log" >&2
    echo "build of $name failed (whole log: $logs/$name.log)" >&2
    exit 1
  fi
}

build_tsan() {
  cmake --preset tsan >/dev/null &&
    cmake --build --preset tsan -j "$jobs" \
      --target testkit_tests testkit_registry_duplicate_test testkit_platform_tests
}
build_fuzz() { fuzz/run-bounded.sh --build-only; }
build_release() {
  cmake --preset release >/dev/null &&
    cmake --build --preset release -j "$jobs" \
      --target kiv hook_chain kiv_stress_tests runner_stress_tests hook_chain_black_box_test
}
build_windows() { scripts/windows/run-tests.sh --build-only; }
build_tidy() { scripts/run-clang-tidy.sh "$jobs"; }
tidy=${KIV_TIDY:-$([[ $jobs -ge 8 ]] && echo 1 || echo 0)}

print_times() {
  section "time per step (seconds; background builds overlap the steps)"
  local line
  for line in "${steps[@]}"; do printf '  %-28s %5d\n' $line; done
  printf '  %-28s %5d\n' total $((SECONDS - start_all))
}
trap print_times EXIT

format_check() {
  git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format-14 --dry-run -Werror
  echo "every file formatted"
}
step format format_check

# Started after the quick check, at the lowest priority, in a process group of its own that is
# stopped when this script ends. Its own session is also its own scheduling group where the
# kernel groups by session (autogroup), so that group is lowered too, or it would share the
# cores equally with the tests whatever its nice value.
export logs jobs
export -f build_in_background build_tsan build_fuzz build_release build_windows build_tidy
lanes=()
start_lane() {
  setsid nice -n 19 bash -c '{ echo 19 >/proc/self/autogroup; } 2>/dev/null || true
    build_in_background "$@"' background "$@" &
  lanes+=($!)
}
start_lane tsan fuzz release windows
# clang-tidy only runs where there are cores to spare, so it takes a lane of its own.
[[ $tidy == 1 ]] && start_lane tidy
trap 'for lane in "${lanes[@]}"; do kill -- -"$lane" 2>/dev/null || true; done; print_times' EXIT

asan() {
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j "$jobs" --target kiv hook_chain kiv_unit_tests kiv_cli_tests \
    testkit_tests testkit_registry_duplicate_test testkit_platform_tests
  ctest --preset asan -j "$jobs" -L 'kiv|runner|platform|hook_chain'
}
step asan asan

tsan() { ctest --preset tsan -j "$jobs" -L 'runner|platform'; }
await tsan
step tsan tsan

await fuzz
step "fuzz(${FUZZ_SECONDS:-30}s/target)" fuzz/run-bounded.sh --run-only

release() { ctest --preset release -j "$jobs" -L 'stress|suite|hook_chain|host'; }
await release
step release release

await windows
step windows scripts/windows/run-tests.sh --run-only

if [[ $tidy == 1 ]]; then
  section "clang-tidy"
  await tidy
  tail -n 1 "$logs/tidy.log"
else
  section "clang-tidy: left out on $jobs cores (KIV_TIDY=1 runs it)"
fi
