#pragma once
// What the hooks have told the user. A problem that stays (a damaged spool, a busy one) would
// otherwise reach the user on every tool call; it is told once per session instead. Kept in
// <kivery>/.told/sessions, one line per session and problem (hashes only: session ids and problem
// texts are outside text), the newest last and only the latest few hundred.
#include <string_view>

#include "kiv/store/perch.h"

namespace kiv {

enum class Telling {
  kFirst,    // not told in this session before; now recorded
  kAlready,  // told before
  kUnknown,  // nothing can be remembered here (the kivery cannot be read or written)
};

Telling tell_once(const Kivery& kivery, std::string_view session_id, std::string_view problem);

}  // namespace kiv
