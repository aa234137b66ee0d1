/*
 * Checks shown_folder, which turns a saved file's path into the folder text shown for it. Each row
 * gives the configured root and a full path, and the phone is "alpha" throughout. Below root/alpha
 * the answer is relative and joined by slashes on whatever system; elsewhere it is the file's
 * whole directory as the system writes it.
 */
#include "status/view.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace qn {
namespace {

// parts joined as this system writes a path; a leading "" makes it absolute.
std::string joined(std::initializer_list<std::string_view> parts) {
  const char sep = platform().sys->sys_path_separator();
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    // The separator goes before each part but the first, even when that first part is empty: {"",
    // "srv"} gives "/srv" where the separator is "/".
    if (!first) out += sep;
    out.append(p);
    first = false;
  }
  return out;
}

TEST(ShownFolder, NamesWhereAFileWentBelowItsPhonesFolder) {
  const std::string root = joined({"", "srv", "photos"});
  struct Row {
    const char* name;
    std::string folder;
    std::string path;
    std::string shown;
  } rows[] = {
      // clang-format off
      {"the phone's folder itself", root, joined({root, "alpha", "IMG.jpg"}), ""},
      {"a month folder", root, joined({root, "alpha", "2024_04", "IMG.jpg"}), "2024_04"},
      {"folders below folders, joined by slashes", root,
       joined({root, "alpha", "2024", "04", "IMG.jpg"}), "2024/04"},
      {"a phone whose name another's begins with", root, joined({root, "alpha2", "IMG.jpg"}),
       joined({root, "alpha2"})},
      {"saved under a folder set before this one", root,
       joined({"", "old", "alpha", "2024_04", "IMG.jpg"}), joined({"", "old", "alpha", "2024_04"})},
      {"no folder set now", "", joined({root, "alpha", "IMG.jpg"}), joined({root, "alpha"})},
      {"no path known", root, "", ""},
      // clang-format on
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(shown_folder(r.folder, "alpha", r.path), r.shown);
  }
}

}  // namespace
}  // namespace qn
