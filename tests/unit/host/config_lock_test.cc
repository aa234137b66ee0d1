// The lock add-phone, remove-phone and rekey-phone hold from their read of the
// configuration to its replace.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "host/cfg_file.h"
#include "host/entry.h"
#include "platform/forwarding.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace qn {
namespace {

// A clock that a pause moves on, so a wait of seconds takes none; on_sleep runs at each.
class PausedClock : public ForwardingSys {
 public:
  PausedClock() : ForwardingSys(*os_platform().sys) {}
  std::uint64_t sys_tick_ms() noexcept override { return now; }
  void sys_sleep_ms(int ms) noexcept override {
    now += static_cast<std::uint64_t>(ms);
    ++sleeps;
    if (on_sleep) on_sleep(sleeps);
  }

  std::uint64_t now = 1'000'000;
  int sleeps = 0;
  std::function<void(int)> on_sleep;
};

const std::string kBefore =
    "folder = /srv/photos\n\n[phone pixel]\nid = p1\nkey = oldkey\n\n[phone tab]\nid = t1\nkey = "
    "k\n";

class ConfigLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::write_file(cfg_, kBefore));
    Platform p = os_platform();
    p.sys = &clock_;
    use_.emplace(p);
  }
  void TearDown() override {
    release();
    use_.reset();
  }

  // Another verb's hold on the lock, from this process: the lock refuses a second holder
  // in the same process as in another.
  void hold() {
    Status st;
    held_ = platform().fs->fs_open_exclusive(lock_name(cfg_), st);
    ASSERT_TRUE(held_.valid()) << st.code;
  }
  void release() {
    if (held_.valid()) platform().fs->fs_close(held_);
    held_ = File{};
  }

  struct Ran {
    int status;
    std::string out, err;
  };
  Ran run(const std::vector<std::string>& args) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = host_main(args);
    Ran r{status, ::testing::internal::GetCapturedStdout(),
          ::testing::internal::GetCapturedStderr()};
    return r;
  }

  test::TempDir tmp_;
  const std::string cfg_ = tmp_.join("quill_nest.cfg");
  PausedClock clock_;
  std::optional<ScopedPlatform> use_;
  File held_;
};

const std::vector<std::vector<std::string>> kVerbs = {
    {"add-phone", "moto"}, {"remove-phone", "pixel"}, {"rekey-phone", "pixel"}};

TEST_F(ConfigLockTest, AVerbWaitsForTheHolderThenFailsChangingNothing) {
  hold();
  for (std::vector<std::string> args : kVerbs) {
    SCOPED_TRACE(args[0]);
    args.push_back(cfg_);
    const std::uint64_t start = clock_.now;
    clock_.sleeps = 0;
    const Ran r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "") << "no pairing printed";
    EXPECT_NE(r.err.find("quill_nest " + args[0] + ": cannot change " + cfg_ +
                         ": another add-phone, remove-phone or rekey-phone still holds " + cfg_ +
                         ".lock after 5 s; the configuration is unchanged"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line";
    EXPECT_GE(clock_.now - start, static_cast<std::uint64_t>(kConfigLockWaitMs));
    EXPECT_LT(clock_.now - start, static_cast<std::uint64_t>(kConfigLockWaitMs) + 1000);
    EXPECT_GT(clock_.sleeps, 10) << "tried again and again while it waited";
    EXPECT_EQ(test::read_file(cfg_), kBefore);
    EXPECT_FALSE(test::file_exists(cfg_ + ".new"));
  }
}

// The lock is held from the read: a verb that gets it once the holder is done works on
// the file the holder left, so both changes are in it.
TEST_F(ConfigLockTest, AVerbThatGetsTheLockReadsWhatTheHolderWrote) {
  for (std::vector<std::string> args : kVerbs) {
    SCOPED_TRACE(args[0]);
    args.push_back(cfg_);
    ASSERT_TRUE(test::write_file(cfg_, kBefore));
    hold();
    clock_.sleeps = 0;
    // The holder's change lands while the verb waits, then it lets go.
    clock_.on_sleep = [&](int n) {
      if (n != 3) return;
      ASSERT_TRUE(test::write_file(cfg_, kBefore + "\n[phone late]\nid = l1\nkey = lk\n"));
      release();
    };
    const Ran r = run(args);
    clock_.on_sleep = nullptr;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(clock_.sleeps, 3);
    ServerConfig cfg;
    ASSERT_TRUE(load_config(cfg, ConfigFindings::quiet));
    std::vector<std::string> names;
    for (int i = 0; i < cfg.phone_count; ++i) names.push_back(cfg.phones[i].name);
    std::vector<std::string> want = {"pixel", "tab", "late"};
    if (args[0] == "add-phone") want.push_back("moto");
    if (args[0] == "remove-phone") want.erase(want.begin());
    EXPECT_EQ(names, want);
    if (args[0] == "rekey-phone") {
      EXPECT_NE(std::string(cfg.phones[0].key), "oldkey");
      EXPECT_NE(r.out.find("key:  " + std::string(cfg.phones[0].key)), std::string::npos);
    }
  }
}

// Nothing but another holder makes a verb wait: a lock file that cannot be made is said at
// once; a lock is refused to a second holder and free again once its holder has gone, and
// its file stays.
TEST_F(ConfigLockTest, OnlyAHolderMakesAVerbWait) {
  {
    const std::string missing = test::join_path(tmp_.join("gone"), "quill_nest.cfg");
    ConfigLock lock;
    const std::optional<std::string> why = lock_config(missing, lock, 60000);
    ASSERT_TRUE(why);
    EXPECT_EQ(why->rfind("cannot lock " + missing + " (", 0), 0u) << *why;
    EXPECT_NE(why->find("); the configuration is unchanged"), std::string::npos) << *why;
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(clock_.sleeps, 0);
  }
  {
    ConfigLock first;
    ASSERT_EQ(lock_config(cfg_, first, 0), std::nullopt);
    EXPECT_TRUE(first.held());
    ConfigLock second;
    EXPECT_TRUE(lock_config(cfg_, second, 0).has_value());
    EXPECT_FALSE(second.held());
  }
  ConfigLock again;
  EXPECT_EQ(lock_config(cfg_, again, 0), std::nullopt);
  EXPECT_TRUE(test::file_exists(cfg_ + ".lock"));
}

}  // namespace
}  // namespace qn
