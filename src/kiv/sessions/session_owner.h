#pragma once
// Which process owns the session a kiv run serves. The host runs each hook through a shell
// ("/bin/sh -c 'kiv hook-start'", "cmd.exe /c ..."), and that shell is gone a moment later, so
// kiv's parent is not the owner when it is a shell that only ran kiv: the owner is the first
// process above such shells.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kiv/os/os.h"

namespace kiv {

struct ProcessOwner {
  os::Pid pid = 0;
  std::uint64_t start_time = 0;  // 0: unknown, judge by the pid alone
};

// True when the process is a shell (sh, bash, dash, zsh, ksh, cmd) running a command string
// whose every command is kiv (one of `kiv_programs`, matched by file name with or without
// ".exe"), another shell (which the walk has passed through first) or a no-op such as `true`. A
// shell whose command line cannot be read is judged by its name alone.
bool only_runs_kiv(const os::ProcessFacts& process, const std::vector<std::string>& kiv_programs);

using FactsOf = std::function<std::optional<os::ProcessFacts>(os::Pid)>;

// Walks up from `parent` past the shells that only ran kiv. Stops at a shell whose parent is
// not to be seen, or is the system's first process, or started after it (its id reused).
ProcessOwner find_owner(os::Pid parent, const std::vector<std::string>& kiv_programs,
                        const FactsOf& facts_of);

// The owner of this kiv run, from the running system.
ProcessOwner session_owner();

}  // namespace kiv
