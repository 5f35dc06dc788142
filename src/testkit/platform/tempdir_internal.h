#pragma once
// The pieces of TempDir that tests drive directly: naming, collision handling and the platform's
// directory creation.
#include <filesystem>
#include <functional>
#include <string>

namespace testkit::detail {

// ".tmp" plus six random letters and digits; each thread draws from its own generator.
std::string random_temp_name();

// Makes `parent / next_name()` for fresh names until one is not taken. Throws OsError.
std::filesystem::path create_unique_directory(const std::filesystem::path& parent,
                                              const std::function<std::string()>& next_name);

// Creates a directory only its owner may use. Returns false when the name is taken; throws
// OsError on any other failure. Platform-specific.
bool make_private_directory(const std::filesystem::path& path);

// Removes the tree, making read-only or unreadable directories inside it removable first;
// never follows symbolic links out of it. Errors are ignored.
void remove_tree(const std::filesystem::path& root) noexcept;

}  // namespace testkit::detail
