// A fresh directory per test under the system's temporary directory, and helpers that read
// and write whole files through the platform layer under test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/platform.h"

namespace qn::test {

inline std::filesystem::path to_fs_path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string to_utf8(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsigned char id[8];
    ASSERT_TRUE(platform().crypto->crypto_random(id, sizeof id));
    std::string name = "qn_platform_";
    for (unsigned char b : id) {
      name += "0123456789abcdef"[b >> 4];
      name += "0123456789abcdef"[b & 15];
    }
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec) / name;
    ASSERT_FALSE(ec);
    ASSERT_TRUE(std::filesystem::create_directory(dir, ec)) << ec.message();
    root_ = to_utf8(dir);
  }

  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(to_fs_path(root_), ec);
  }

  // root/name, joined with the platform's own separator.
  std::string path(std::string_view name) const {
    std::string p = root_;
    p += platform().sys->sys_path_separator();
    p += name;
    return p;
  }

  // Writes all of data, going on after short writes as the callers must.
  static bool write_all(File f, std::string_view data) {
    Fs& fs = *platform().fs;
    while (!data.empty()) {
      IoResult r = fs.fs_write(f, data.data(), data.size());
      if (!r.status.ok() || r.bytes == 0 || r.bytes > data.size()) return false;
      data.remove_prefix(r.bytes);
    }
    return true;
  }

  // Reads from the file position to the end.
  static std::string read_rest(File f) {
    Fs& fs = *platform().fs;
    std::string out;
    char buf[4096];
    for (;;) {
      IoResult r = fs.fs_read(f, buf, sizeof buf);
      if (!r.status.ok() || r.bytes == 0) return out;
      out.append(buf, r.bytes);
    }
  }

  static bool make_file(const std::string& path, std::string_view data) {
    Status st;
    File f = platform().fs->fs_open_exclusive(path, st);
    if (!f.valid()) return false;
    bool ok = platform().fs->fs_truncate(f, 0).ok() && write_all(f, data);
    platform().fs->fs_close(f);
    return ok;
  }

  // Whole content, or "<missing>" when the file cannot be opened.
  static std::string content(const std::string& path) {
    File f = platform().fs->fs_open_read(path);
    if (!f.valid()) return "<missing>";
    std::string s = read_rest(f);
    platform().fs->fs_close(f);
    return s;
  }

  std::string root_;
};

}  // namespace qn::test
