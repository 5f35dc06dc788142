#pragma once
// The plain files a directory holds, as paths: what a hook asks of an inbox on every run,
// so one listing costs as few system calls as the platform allows.
#include <filesystem>
#include <vector>

namespace kiv::os {

// The regular files in `dir` (as `dir` / name), in no order; links (whatever they point at) and
// everything else are left out. Nothing when `dir` cannot be listed; what was listed before a
// failure part way.
std::vector<std::filesystem::path> regular_files_in(const std::filesystem::path& dir);

}  // namespace kiv::os
