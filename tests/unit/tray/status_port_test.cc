// Which status port the tray asks: the published one, the configuration's, the default.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/forwarding.h"
#include "support/fault_platform.h"
#include "support/temp_dir.h"
#include "tray/source.h"

namespace qn {
namespace {

using test::Op;

// The port install-service recorded, as the test chooses it; the rest is the fault double.
class PublishedPort : public ForwardingService {
 public:
  explicit PublishedPort(Service& target) : ForwardingService(target) {}
  std::optional<std::uint32_t> svc_published_status_port() noexcept override {
    ++reads;
    return value;
  }
  // Nothing here stands for no recorded port. That differs from 0, which is a recorded answer
  // meaning that the page is off.
  std::optional<std::uint32_t> value;
  int reads = 0;
};

class TrayStatusPort : public ::testing::Test {
 protected:
  TrayStatusPort() : published_(*fp_.platform().svc), use_(with_published()) {}

  // Copies the fault double's platform and swaps only the service part. File operations still
  // reach fp_, so the test can make them fail and count them.
  Platform with_published() {
    Platform p = fp_.platform();
    p.svc = &published_;
    return p;
  }

  // The order of these members matters: published_ wraps a service owned by fp_, and use_ is built
  // from a platform that points at published_. They are built in this order and torn down in
  // reverse, so use_ goes first.
  test::FaultPlatform fp_;
  PublishedPort published_;
  ScopedPlatform use_;
  test::TempDir tmp_;
};

TEST_F(TrayStatusPort, PublishedThenConfiguredThenTheDefault) {
  // A locked configuration exists but cannot be opened, unlike none, where there is no file.
  enum Cfg { none, readable, locked };
  struct Row {
    const char* what;
    std::optional<std::uint32_t> published;
    Cfg cfg;  // readable: "status_port = 7100"
    bool named;
    int want;
    bool cfg_read;  // whether the configuration was opened at all
  } rows[] = {
      // clang-format off
      {"published comes first",           9100,         readable, false, 9100, false},
      {"published: the page is off",      0,            readable, false, 0,    false},
      {"published no port: passed over",  70000,        readable, false, 7100, true},
      {"nothing published",               std::nullopt, readable, false, 7100, true},
      {"a locked folder: the default",    std::nullopt, locked,   false, 8738, true},
      {"no configuration: the default",   std::nullopt, none,     false, 8738, true},
      {"a named configuration first",     9100,         readable, true,  7100, true},
      {"named but locked: published",     9100,         locked,   true,  9100, true},
      {"named, locked, nothing recorded", std::nullopt, locked,   true,  8738, true},
      // clang-format on
  };
  const std::string cfg = tmp_.join("quill_nest.cfg");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row starts without a file, or the row with no configuration would find the one left by
    // the row before.
    test::remove_tree(cfg);
    if (r.cfg != none) {
      ASSERT_TRUE(test::write_file(cfg, "port = 9000\nstatus_port = 7100\n"));
    }
    if (r.cfg == locked) {
      fp_.arm(Op::fs_open_read,
              {.persistent = true, .status = {Err::other, 5}, .path_contains = "quill_nest.cfg"});
    } else {
      // The armed failure is persistent and would otherwise carry over from a locked row into the
      // next.
      fp_.disarm(Op::fs_open_read);
    }
    published_.value = r.published;
    const int opened_before = fp_.calls(Op::fs_open_read);
    EXPECT_EQ(tray_status_port(cfg, r.named), r.want);
    // The counter runs on across rows, so only its growth counts. A failed open counts too, which
    // is why the locked rows expect true.
    EXPECT_EQ(fp_.calls(Op::fs_open_read) > opened_before, r.cfg_read);
  }
}

// The configuration the tray reads: the named one, else the one install-service recorded,
// else the tray's own default, in the order the verbs look.
TEST(TrayConfigPath, NamedThenRecordedThenTheDefault) {
  const std::string named = "D:\\mine\\q.cfg";
  const std::string recorded = "E:\\Data\\quill_nest\\quill_nest.cfg";
  const std::string fallback = "C:\\ProgramData\\quill_nest\\quill_nest.cfg";
  struct Row {
    const char* what;
    std::optional<std::string> named;
    std::optional<std::string> recorded;  // an empty one: a value with nothing in it
    bool unreadable;                      // the record cannot be read
    std::string want;
  } rows[] = {
      // clang-format off
      {"a named configuration first", named,        recorded,     false, named},
      {"the recorded path next",      std::nullopt, recorded,     false, recorded},
      {"nothing recorded: default",   std::nullopt, std::nullopt, false, fallback},
      {"unreadable record: default",  std::nullopt, recorded,     true,  fallback},
      // clang-format on
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    test::FaultPlatform fp;
    fp.set_installed_config(r.recorded);
    if (r.unreadable) fp.arm(Op::svc_installed_config_path, {.persistent = true});
    ScopedPlatform use(fp.platform());
    EXPECT_EQ(tray_config_path(r.named, fallback), r.want);
  }
}

}  // namespace
}  // namespace qn
