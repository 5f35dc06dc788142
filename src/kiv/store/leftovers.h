#pragma once
// What interrupted kiv runs leave behind: a perch being removed (".removing-<agent>-<pid>/",
// which may hold message text) and half-written temp files ("*.tmp-<pid>-<n>"). They go once
// the process named in them has ended, so nothing a live run is still using is touched.
#include <filesystem>

#include "kiv/store/perch.h"

namespace kiv {

// The kivery's leftovers: ended removals, and temp files in the kivery, in each perch and in
// each inbox. Never throws: what cannot go now goes another time.
void sweep_leftovers(const Kivery& kivery);

}  // namespace kiv
