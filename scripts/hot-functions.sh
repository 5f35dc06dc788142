#!/usr/bin/env bash
# Writes src/kiv/hot_functions.txt: every function a release kiv runs for an idle hook-check,
# then for one about a session no agent holds, a deliver and a hook-check that hands one message
# over, in that order, then the data the two first touch. The release link lays them out
# together at the start of their sections, so a hook touches a few pages of code and data
# instead of one in most 64 KiB windows of the binary (each a page fault).
# Needs valgrind. Run it again after large changes to what the hooks run; a name that no longer
# exists is skipped by the linker, so a stale list only costs speed.
#   scripts/hot-functions.sh [KIV]      KIV: a release kiv (default build/release/src/kiv/kiv)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kiv="$(realpath "${1:-$root/build/release/src/kiv/kiv}")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export QEL_HOME="$work/home" HOME="$work/home" TMPDIR="$work"
mkdir -m 700 "$QEL_HOME"
payload="$work/payload.json"
printf '{"session_id":"s1","hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"ls"},"tool_response":{"stdout":"x"}}' >"$payload"
"$kiv" register hot-agent --session s1 >/dev/null
echo "a message" | "$kiv" deliver hot-agent other >/dev/null
"$kiv" hook-check <"$payload" >/dev/null  # hands it over
"$kiv" hook-check <"$payload" >/dev/null  # finds nothing, and leaves the quiet note

trace() {  # trace NAME ARGS...: the run's call graph, names not demangled
  local name="$1"
  shift
  valgrind -q --tool=callgrind --demangle=no --callgrind-out-file="$work/$name.out" "$kiv" "$@" \
    >/dev/null
}
trace idle hook-check <"$payload"
# The same idle check's loads and stores, for the data it touches.
valgrind -q --tool=lackey --trace-mem=yes --log-file="$work/idle.mem" "$kiv" hook-check \
  <"$payload" >/dev/null
# A hook-check for a session no agent holds, in a home with a big session cache (searched by
# position) whose perches have been still for a while (the answer comes from the memory of
# sessions nobody holds), as a host that runs no kiv agent calls it after every tool use.
stranger_home="$work/stranger-home"
mkdir -m 700 "$stranger_home"
stranger="$work/stranger.json"
printf '{"session_id":"nobody","hook_event_name":"PostToolUse","tool_name":"Bash"}' >"$stranger"
QEL_HOME="$stranger_home" "$kiv" register lone-agent --session s1 >/dev/null
python3 -c 'import json, sys; json.dump({f"s{i:05}": "lone-agent" for i in range(4000)}, sys.stdout)' \
  >"$stranger_home/kivery/.session-cache"
QEL_HOME="$stranger_home" "$kiv" hook-check <"$stranger" 2>/dev/null
touch -d '1 minute ago' "$stranger_home/kivery"
QEL_HOME="$stranger_home" "$kiv" hook-check <"$stranger" 2>/dev/null  # remembers it
QEL_HOME="$stranger_home" trace stranger hook-check <"$stranger" 2>/dev/null
QEL_HOME="$stranger_home" valgrind -q --tool=lackey --trace-mem=yes \
  --log-file="$work/stranger.mem" "$kiv" hook-check <"$stranger" >/dev/null 2>&1
echo "a message" | trace deliver deliver hot-agent other
trace handover hook-check <"$payload"
if ! grep -q sqlite3_open "$work/deliver.out" || grep -q sqlite3_open "$work/idle.out"; then
  echo "hot-functions.sh: the idle check opened the spool, or the deliver did not" >&2
  exit 1
fi

# Callgrind names a function once, on its first fn= or cfn= line; later lines give its number.
# Then the data objects the two checks read or write, in the order they first touch them: the
# link packs them too, so a check writes a few pages of .data and .bss instead of one in most
# (each a page fault), and reads a few windows of .rodata.
python3 - "$kiv" "$work/idle.mem" "$work/stranger.mem" "$work/idle.out" "$work/stranger.out" \
  "$work/deliver.out" "$work/handover.out" \
  >"$root/src/kiv/hot_functions.txt" <<'EOF'
import bisect, re, subprocess, sys
print("# What kiv runs for an idle hook-check, one for a session no agent holds, a deliver and a")
print("# hand-over, laid out first by the release link, then the data the two checks touch.")
print("# Written by scripts/hot-functions.sh; do not edit by hand.")
seen = set()
# What the C library runs at start-up on this machine's CPUs but not under valgrind, which
# emulates another CPU and gives no vDSO: AMD's cache facts, lock elision, the vDSO's symbols.
for name in ("handle_amd", "pthread_mutex_lock", "pthread_mutex_unlock",
             "__memmove_avx_unaligned_erms", "_dl_setup_hash", "_dl_lookup_symbol_x",
             "do_lookup_x", "check_match", "__strcmp_avx2", "_dl_new_object",
             "_dl_add_to_namespace_list"):
    seen.add(name)
    print(name)
kiv, memories = sys.argv[1], sys.argv[2:4]
for path in sys.argv[4:]:
    named = {}
    for line in open(path, errors="replace"):
        m = re.match(r"^c?fn=\((\d+)\) (.+)$", line.rstrip("\n"))
        if m and m.group(1) not in named:
            named[m.group(1)] = re.sub(r"'\d+$", "", m.group(2))
    for name in named.values():
        if name.startswith("0x") or name.startswith("(") or name in seen:
            continue
        seen.add(name)
        print(name)

objects = []
nm = subprocess.run(["nm", "-S", "--defined-only", kiv], capture_output=True, text=True, check=True)
for line in nm.stdout.splitlines():
    fields = line.split()
    if len(fields) == 4 and fields[2] in "bBdDrRuvV" and int(fields[1], 16) > 0:
        objects.append((int(fields[0], 16), int(fields[1], 16), fields[3]))
objects.sort()
starts = [start for start, _, _ in objects]
for line in (line for memory in memories for line in open(memory, errors="replace")):
    m = re.match(r"^ [LSM] ([0-9a-f]+),", line)
    if not m:
        continue
    address = int(m.group(1), 16)
    i = bisect.bisect_right(starts, address) - 1
    if i < 0:
        continue
    start, size, name = objects[i]
    if address < start + size and name not in seen:
        seen.add(name)
        print(name)
EOF
echo "wrote $(grep -vc '^#' "$root/src/kiv/hot_functions.txt") names to src/kiv/hot_functions.txt"
