#pragma once
// kiv's directories (the data home, the kivery, each perch and its inbox) are private, the way
// ssh treats ~/.ssh: made 0700 whatever the umask, refused when another user owns them, and
// restricted to their owner (with a notice) when an earlier kiv, a hand or a umask such as 002
// left them open to others.
#include <filesystem>

namespace kiv {

enum class AtLink {
  kFollow,  // the data home and the kivery: a link there is the user's own layout
  kRefuse,  // a perch and its inbox: kiv's own names, never followed
};

// Checks the directory at `dir` and makes it private; with `create`, makes it first when absent.
// Returns whether a directory is there now. Throws a refusal (kiv::Error) for a directory another
// user owns, a link where links are refused, a directory shared by all (sticky and writable by
// everyone, such as /tmp) or something that is no directory; a failed system
// call throws kiv::Error (kFailure).
bool ensure_private_dir(const std::filesystem::path& dir, AtLink links, bool create);

}  // namespace kiv
