/*
 * Gives each test its own directory and handles fixture files through the standard library, so
 * file faults injected into the platform layer do not touch them; only the separator comes from
 * platform(). Paths travel as UTF-8 strings and are converted where the standard library needs
 * them.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>

#include "platform/platform.h"

namespace qn::test {
namespace fs = std::filesystem;
namespace {

std::string test_label() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string label = info ? std::string(info->test_suite_name()) + "-" + info->name() : "none";
  // Separators such as the '/' in parameterised test names would split the path, so all but
  // letters and digits become '_', the joining '-' included.
  for (char& c : label) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return label.substr(0, 60);
}

}  // namespace

fs::path to_fs_path(std::string_view utf8) {
  // A char8_t string is read as UTF-8 on every system; plain char would go through the code page
  // on Windows.
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string to_utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path p = base / ("qn-" + test_label() + "-" + std::to_string(rd() % 1000000) + "-" +
                               std::to_string(counter++));
    // An existing directory gives false without an error, so only a newly made one is taken;
    // otherwise the next attempt uses another name.
    if (fs::create_directory(p, ec) && !ec) {
      path_ = to_utf8(p);
      return;
    }
  }
  ADD_FAILURE() << "cannot create a temporary directory under " << to_utf8(base);
}

TempDir::~TempDir() {
  // Empty means the constructor made nothing.
  if (path_.empty()) return;
  if (::testing::Test::HasFailure()) {
    std::cerr << "kept temporary directory " << path_ << "\n";
    return;
  }
  std::error_code ec;
  fs::remove_all(to_fs_path(path_), ec);
}

std::string TempDir::join(std::string_view name) const { return join_path(path_, name); }

std::string join_path(std::string_view a, std::string_view b) {
  std::string out(a);
  out += platform().sys->sys_path_separator();
  out += b;
  return out;
}

bool write_file(const std::string& path, std::string_view bytes) {
  // Binary mode keeps CR LF bytes as given on Windows.
  std::ofstream out(to_fs_path(path), std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(to_fs_path(path), std::ios::binary);
  if (!in) return std::nullopt;
  // The extra parentheses stop this from being parsed as a function declaration.
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return data;
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(to_fs_path(path), ec);
}

bool make_dirs_for_test(const std::string& path) {
  std::error_code ec;
  fs::create_directories(to_fs_path(path), ec);
  // The return value of create_directories is false for a directory already there, so the error
  // code decides.
  return !ec;
}

bool remove_tree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(to_fs_path(path), ec);
  return !ec;
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  // An unreadable directory gives the end iterator at once, and increment(ec) reports errors
  // without throwing.
  for (fs::directory_iterator it(to_fs_path(path), ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(to_utf8(it->path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qn::test
