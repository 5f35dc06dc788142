#pragma once
// Whole-file operations that report the operating system's error (OsError).
#include <filesystem>
#include <string>
#include <string_view>

namespace testkit {

// Creates or truncates `path`, writes every byte, closes it. Throws OsError.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// Reads the whole file as bytes. Throws OsError.
std::string read_file(const std::filesystem::path& path);
// Creates the directory and its missing parents; an existing directory is no error. Throws OsError.
// Call it qualified (testkit::create_directories): argument-dependent lookup also finds
// std::filesystem::create_directories, which makes an unqualified call ambiguous.
void create_directories(const std::filesystem::path& path);

}  // namespace testkit
