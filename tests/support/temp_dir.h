// A fresh directory per test under the system's temporary directory, plus small file
// helpers for fixtures. Paths are UTF-8 with the platform's separator.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn::test {

class TempDir {
 public:
  TempDir();
  // Removes the directory when the running test has not failed; otherwise keeps it and
  // prints where it is.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + separator + name (name may itself hold separators).
  std::string join(std::string_view name) const;

 private:
  std::string path_;
};

// A UTF-8 path as a std::filesystem::path, and back.
std::filesystem::path to_fs_path(std::string_view utf8);
std::string to_utf8(const std::filesystem::path& p);

// a + the platform's separator + b.
std::string join_path(std::string_view a, std::string_view b);

// Whole-file helpers; false / nothing when the file cannot be written / read.
bool write_file(const std::string& path, std::string_view bytes);
std::optional<std::string> read_file(const std::string& path);
bool file_exists(const std::string& path);
bool make_dirs_for_test(const std::string& path);
// Removes a file or a whole directory tree; true when nothing stands there afterwards.
bool remove_tree(const std::string& path);
// Names in a directory (files and folders), sorted; empty when it cannot be listed.
std::vector<std::string> list_dir(const std::string& path);

}  // namespace qn::test
