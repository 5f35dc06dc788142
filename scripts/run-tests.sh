#!/usr/bin/env bash
# Builds and runs every test. Each check runs in the one build where it finds what it is for:
#   format   every tracked C/C++ file is as clang-format-14 writes it;
#   asan     address+undefined sanitizers: kiv's unit and CLI tests, the runner's and the
#            platform layer's tests, the seven scenarios;
#   tsan     thread sanitizer: the runner's and the platform layer's tests;
#   fuzz     a bounded run of each fuzz target (clang, libFuzzer);
#   release  the shipped (static) kiv under stress, its CLI tests (label kiv_cli: the hooks'
#            answer before static objects exists only in this build) and the check that nothing
#            that answer runs has a static object (kiv_binary), the suite's black-box
#            table, the scenarios, and the real host assistant's CLI driving kiv's hooks (label
#            host: installs the CLI from the npm registry into the build tree on its first run;
#            KIV_SKIP_HOST_TESTS=1 skips it);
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

# The lanes, in the order their tests run. A lane with a preset builds there the tests-LABEL
# target of every CTest label its pattern matches (what those tests run: cmake/TestLabels.cmake),
# then runs `ctest -L LABELS`. A lane without one has a function for each half, build_NAME and
# run_NAME below. BUILT says where its build runs: in the foreground as part of its step, in the
# background lane that builds one lane after another, or in a background lane of its own.
#  name     preset   built        labels
lane_table='
   asan     asan     foreground   kiv|runner|platform|hook_chain
   tsan     tsan     background   runner|platform
   fuzz     -        background   -
   release  release  background   stress|suite|hook_chain|host|kiv_cli|kiv_binary
   windows  -        background   -
   tidy     -        own          -
'
# lane_field NAME COLUMN: one cell of the table (2 preset, 3 built, 4 labels).
lane_field() { awk -v name="$1" -v column="$2" '$1 == name { print $column }' <<<"$lane_table"; }
lane_names() { awk 'NF { print $1 }' <<<"$lane_table"; }

jobs=$(nproc)
export KIV_JOBS=$jobs
tidy=${KIV_TIDY:-$([[ $jobs -ge 8 ]] && echo 1 || echo 0)}
logs=build/logs
mkdir -p "$logs"
rm -f "$logs"/*.status "$logs"/*.time
start_all=$SECONDS
steps=()
background=()  # the background lanes, each the leader of its own process group

section() { printf '\n==== %s\n' "$*"; }

print_times() {
  section "time per step (seconds; background builds overlap the steps)"
  local line
  for line in "${steps[@]}"; do printf '  %-28s %5d\n' $line; done
  printf '  %-28s %5d\n' total $((SECONDS - start_all))
}
stop_background() {
  local lane
  for lane in "${background[@]}"; do kill -- -"$lane" 2>/dev/null || true; done
}
trap 'stop_background; print_times' EXIT

# step NAME COMMAND...: runs in the foreground and records its time.
step() {
  local name=$1 start=$SECONDS
  shift
  section "$name"
  "$@"
  steps+=("$name $((SECONDS - start))")
}

# The tests-LABEL targets of a configured preset whose label matches the pattern.
label_targets() {
  local preset=$1 pattern=$2 target found=()
  while read -r target; do
    [[ ${target#tests-} =~ $pattern ]] && found+=("$target")
  done < <(cmake --build --preset "$preset" --target help | sed -n 's/^\(tests-[^:/]*\): .*/\1/p')
  [[ ${#found[@]} -gt 0 ]] || { echo "no CTest label of $preset matches '$pattern'" >&2; return 1; }
  echo "${found[@]}"
}

build_fuzz() { fuzz/run-bounded.sh --build-only; }
build_windows() { scripts/windows/run-tests.sh --build-only; }
build_tidy() { scripts/run-clang-tidy.sh "$jobs"; }

# build_lane NAME: what the lane's tests need. (Also run by the background lanes' own shell,
# which has no `set -e`.)
build_lane() {
  local name=$1 preset targets
  preset=$(lane_field "$name" 2)
  if [[ $preset == - ]]; then
    "build_$name"
    return
  fi
  cmake --preset "$preset" >/dev/null || return
  targets=$(label_targets "$preset" "$(lane_field "$name" 4)") || return
  # shellcheck disable=SC2086  # one word per target
  cmake --build --preset "$preset" -j "$jobs" --target $targets
}

# The background builds, one after another, each writing its exit status and time when done.
build_in_background() {
  local name start rc
  for name in "$@"; do
    start=$SECONDS
    rc=0
    build_lane "$name" >"$logs/$name.log" 2>&1 || rc=$?
    echo $((SECONDS - start)) >"$logs/$name.time"
    echo "$rc" >"$logs/$name.status"
    [[ $rc -eq 0 ]] || return 0
  done
}

lane_alive() {
  local lane
  for lane in "${background[@]}"; do kill -0 "$lane" 2>/dev/null && return 0; done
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

# A lane with a preset: its build when that runs in the foreground, then its labels' tests.
test_lane() {
  local name=$1
  [[ $(lane_field "$name" 3) != foreground ]] || build_lane "$name"
  ctest --preset "$(lane_field "$name" 2)" -j "$jobs" -L "$(lane_field "$name" 4)"
}
run_fuzz() {
  await fuzz
  step "fuzz(${FUZZ_SECONDS:-30}s/target)" fuzz/run-bounded.sh --run-only
}
run_windows() {
  await windows
  step windows scripts/windows/run-tests.sh --run-only
}
run_tidy() {
  if [[ $tidy != 1 ]]; then
    section "clang-tidy: left out on $jobs cores (KIV_TIDY=1 runs it)"
    return
  fi
  section "clang-tidy"
  await tidy
  tail -n 1 "$logs/tidy.log"
}

format_check() {
  git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format-14 --dry-run -Werror
  echo "every file formatted"
}
step format format_check

# Started after the quick check, at the lowest priority, in a process group of its own that is
# stopped when this script ends. Its own session is also its own scheduling group where the
# kernel groups by session (autogroup), so that group is lowered too, or it would share the
# cores equally with the tests whatever its nice value.
export logs jobs lane_table
export -f lane_field label_targets build_lane build_in_background build_fuzz build_windows \
  build_tidy
start_lane() {
  setsid nice -n 19 bash -c '{ echo 19 >/proc/self/autogroup; } 2>/dev/null || true
    build_in_background "$@"' background "$@" &
  background+=($!)
}
shared=()
own=()
for name in $(lane_names); do
  case $(lane_field "$name" 3) in
    background) shared+=("$name") ;;
    # clang-tidy only runs where there are cores to spare, so it takes a lane of its own.
    own) if [[ $name != tidy || $tidy == 1 ]]; then own+=("$name"); fi ;;
  esac
done
start_lane "${shared[@]}"
for name in "${own[@]}"; do start_lane "$name"; done

for name in $(lane_names); do
  if [[ $(lane_field "$name" 2) == - ]]; then
    "run_$name"
  else
    [[ $(lane_field "$name" 3) == foreground ]] || await "$name"
    step "$name" test_lane "$name"
  fi
done
