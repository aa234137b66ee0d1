// What the platform contract tests run against, and a fresh directory per test with helpers
// that read and write whole files through the layer under test.
//
// A contract test is a TEST_P on a fixture derived from LayerTest (or FilesContract), so it
// runs once against the operating system's own layer and once against the fault double
// with nothing armed: the double must keep every promise the real layer keeps.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "support/fault_platform.h"
#include "support/temp_dir.h"

namespace qn::test {

enum class Layer { os, fault_double };

inline const Layer kLayers[] = {Layer::os, Layer::fault_double};

inline const char* to_text(Layer l) { return l == Layer::os ? "os" : "fault_double"; }
inline std::string layer_name(const ::testing::TestParamInfo<Layer>& info) {
  return to_text(info.param);
}
// Names the parameter in test listings and failure messages.
inline void PrintTo(Layer l, std::ostream* os) { *os << to_text(l); }

// Installs the layer for the fixture's lifetime; the OS layer is the default already.
class LayerTest : public ::testing::TestWithParam<Layer> {
 protected:
  LayerTest() {
    if (GetParam() == Layer::fault_double) {
      fault_.emplace();
      use_.emplace(fault_->platform());
    }
  }

 private:
  std::optional<FaultPlatform> fault_;
  std::optional<ScopedPlatform> use_;
};

// Base is ::testing::Test for tests of one layer only, LayerTest for contract tests. The
// directory is made after the layer is installed and removed before it goes.
template <class Base>
class WithFiles : public Base {
 protected:
  const std::string& root() const { return dir_.path(); }
  // root/name, joined with the platform's own separator.
  std::string path(std::string_view name) const { return dir_.join(name); }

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

  static bool make_file(const std::string& file, std::string_view data) {
    Status st;
    File f = platform().fs->fs_open_exclusive(file, st);
    if (!f.valid()) return false;
    bool ok = platform().fs->fs_truncate(f, 0).ok() && write_all(f, data);
    platform().fs->fs_close(f);
    return ok;
  }

  // Whole content, or "<missing>" when the file cannot be opened.
  static std::string content(const std::string& file) {
    File f = platform().fs->fs_open_read(file);
    if (!f.valid()) return "<missing>";
    std::string s = read_rest(f);
    platform().fs->fs_close(f);
    return s;
  }

 private:
  TempDir dir_;
};

using FilesTest = WithFiles<::testing::Test>;
using FilesContract = WithFiles<LayerTest>;

}  // namespace qn::test
