/*
 * Creates uniquely named directories and deletes each one, contents included, when its owner goes
 * away. create() looks up the system location and passes it to create_in(), which makes it
 * absolute and has create_unique_directory() try random names until make_private_directory()
 * accepts one. The owner's whole state is the resulting path, and an empty path means there is
 * nothing to delete. Deletion goes through remove_tree(), which loosens permissions after a first
 * attempt has failed.
 */
#include "testkit/platform/tempdir.h"

#include <cstdint>
#include <random>
#include <string_view>
#include <system_error>
#include <utility>

#include "testkit/platform/os_error.h"
#include "testkit/platform/os_error_internal.h"
#include "testkit/platform/tempdir_internal.h"

namespace testkit {
namespace detail {
namespace {

constexpr std::string_view kNameAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kNameLength = 6;
// 62^6 names make a run of collisions this long a sign of something else (a full directory).
constexpr int kMaxAttempts = 1000;

// Seeded once per thread, at its first draw, so concurrent callers share no state and need no
// lock.
std::mt19937_64& thread_generator() {
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return generator;
}

// Adds owner rights top-down so every directory can be listed and emptied.
void make_removable(const std::filesystem::path& dir) noexcept {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  // Constructing the iterator resets ec, so a failed permissions call above does not by itself
  // stop the listing. A listing error ends the loop, while type_ec keeps trouble with one entry
  // from doing so.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // Looks at the entry itself: a symbolic link matches neither branch below, so its target keeps
    // its permissions.
    const fs::file_type type = it->symlink_status(type_ec).type();
    if (type == fs::file_type::directory) {
      make_removable(it->path());
    } else if (type == fs::file_type::regular) {
      fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, type_ec);
    }
  }
}

}  // namespace

std::string random_temp_name() {
  // Both bounds are inclusive, so the 62 characters give indexes 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, kNameAlphabet.size() - 1);
  std::string name = ".tmp";
  for (int i = 0; i < kNameLength; ++i) name += kNameAlphabet[pick(thread_generator())];
  return name;
}

std::filesystem::path create_unique_directory(const std::filesystem::path& parent,
                                              const std::function<std::string()>& next_name) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    std::filesystem::path candidate = parent / next_name();
    // False means the name is taken and leads to another round; any other failure leaves the loop
    // as an exception.
    if (make_private_directory(candidate)) return candidate;
  }
  throw OsError(
      "AlreadyExists", 0,
      "creating a temporary directory in " + parent.string() + ": every name tried was taken");
}

void remove_tree(const std::filesystem::path& root) noexcept {
  std::error_code ec;
  // A root that is already gone counts as success, with 0 removed and no error. After a failure
  // part of the tree may be gone, and the second pass takes what is left.
  if (std::filesystem::remove_all(root, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
  make_removable(root);
  std::filesystem::remove_all(root, ec);
}

}  // namespace detail

TempDir TempDir::create() {
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::temp_directory_path(ec);
  if (ec) throw detail::os_error_from(ec, "finding the temporary directory");
  return create_in(parent);
}

TempDir TempDir::create_in(const std::filesystem::path& parent) {
  // Absolute, so that a child started in another working directory finds it too.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(parent, ec);
  if (ec) throw detail::os_error_from(ec, "resolving " + parent.string());
  return TempDir(detail::create_unique_directory(absolute, detail::random_temp_name));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // The directory held so far is deleted before its path is overwritten, or nothing would remove
    // it.
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() noexcept {
  if (path_.empty()) return;
  detail::remove_tree(path_);
  path_.clear();
}

}  // namespace testkit
