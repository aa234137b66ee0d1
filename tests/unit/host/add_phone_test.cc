#include "host/add_phone.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "host/entry.h"
#include "platform/forwarding.h"
#include "platform/platform.h"
#include "support/fault_platform.h"
#include "support/temp_dir.h"

namespace qn {
namespace {

using test::Fault;
using test::FaultPlatform;
using test::Op;

bool is_lower_hex(const std::string& s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string phones_text(int n, const std::string& eol = "\n") {
  std::string t;
  for (int i = 0; i < n; ++i) {
    t += "[phone p" + std::to_string(i) + "]" + eol + "id = i" + std::to_string(i) + eol +
         "key = k" + eol;
  }
  return t;
}

// A configuration path in a fresh directory, set as the host's.
class AddPhone : public ::testing::Test {
 protected:
  void SetUp() override {
    HostDirs d;
    d.program_dir = tmp_.path();
    d.data_dir = tmp_.path();
    d.config_path = cfg_;
    set_host_dirs(d);
  }

  std::optional<std::string> cfg_bytes() const { return test::read_file(cfg_); }

  // The file's phones as the server reads them.
  ServerConfig loaded() const {
    ServerConfig cfg;
    EXPECT_TRUE(load_config(cfg));
    return cfg;
  }

  test::TempDir tmp_;
  const std::string cfg_ = tmp_.join("quill_nest.cfg");
};

TEST_F(AddPhone, AppendsASectionTheParserReadsBack) {
  struct Row {
    const char* what;
    std::optional<std::string> before;  // nothing: no file yet
    const char* eol;                    // what the added lines must end with
  } rows[] = {
      // clang-format off
      {"no file", std::nullopt, "\n"},
      {"empty file", "", "\n"},
      {"LF file with comments",
       "; my settings\nport = 9000 ; moved\nfolder = /srv/x\n\n[phone old]\nid = 1\nkey = k\n", "\n"},
      {"CR LF file with comments",
       "; my settings\r\nport = 9000 ; moved\r\n\r\n[phone old]\r\nid = 1\r\nkey = k\r\n", "\r\n"},
      {"last line without an end", "port = 9000\r\nsplit_month = yes", "\r\n"},
      {"byte-order mark and odd blanks", "\xEF\xBB\xBF  listen_ip = 127.0.0.1\t\n#x\n", "\n"},
      {"ignored sections do not count", "[general]\n[Phone A]\n" + phones_text(31), "\n"},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    test::remove_tree(cfg_);
    if (r.before) {
      ASSERT_TRUE(test::write_file(cfg_, *r.before));
    }
    const ServerConfig old_cfg = r.before ? loaded() : ServerConfig{};

    AddPhoneResult res = add_phone("Pixel-7_b");
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.created, !r.before);
    EXPECT_EQ(res.phone.name, "Pixel-7_b");
    EXPECT_TRUE(is_lower_hex(res.phone.id, 12)) << res.phone.id;
    EXPECT_TRUE(is_lower_hex(res.phone.key, 64)) << res.phone.key;

    std::optional<std::string> after = cfg_bytes();
    ASSERT_TRUE(after);
    if (r.before) {
      // Every old byte stays, in place.
      ASSERT_GE(after->size(), r.before->size());
      EXPECT_EQ(after->substr(0, r.before->size()), *r.before);
    }
    const std::string tail = std::string("[phone Pixel-7_b]") + r.eol + "id = " + res.phone.id +
                             r.eol + "key = " + res.phone.key + r.eol;
    ASSERT_GE(after->size(), tail.size());
    EXPECT_EQ(after->substr(after->size() - tail.size()), tail);
    if (std::string(r.eol) == "\n") {
      EXPECT_EQ(after->find('\r'), std::string::npos);
    }

    ServerConfig cfg = loaded();
    ASSERT_EQ(cfg.phone_count, old_cfg.phone_count + 1);
    const PhoneEntry& added = cfg.phones[cfg.phone_count - 1];
    EXPECT_EQ(added.name, res.phone.name);
    EXPECT_EQ(added.id, res.phone.id);
    EXPECT_EQ(added.key, res.phone.key);
    if (r.before) {
      EXPECT_EQ(cfg.port, old_cfg.port);
      EXPECT_EQ(cfg.folder, old_cfg.folder);
      EXPECT_EQ(cfg.listen_ip, old_cfg.listen_ip);
      EXPECT_EQ(cfg.split_month, old_cfg.split_month);
    }
    EXPECT_FALSE(test::file_exists(cfg_ + ".new"));
  }
}

TEST_F(AddPhone, NewFileSpellsOutEveryDefaultAndAFolder) {
  AddPhoneResult res = add_phone("first");
  ASSERT_TRUE(res.ok) << res.error;
  std::string text = *cfg_bytes();
  for (const char* line : {"listen_ip = 0.0.0.0 ", "port = 8737 ", "split_month = no "}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  ServerConfig cfg = loaded();
  EXPECT_EQ(cfg.listen_ip, "0.0.0.0");
  EXPECT_EQ(cfg.port, kDefaultPort);
  EXPECT_EQ(cfg.split_month, 0);
  // Uploads work at once: the folder is named, and it is an absolute path.
  ASSERT_FALSE(cfg.folder.empty());
  std::optional<std::string> shared = platform().sys->sys_shared_pictures_dir();
  const char sep = platform().sys->sys_path_separator();
  EXPECT_EQ(cfg.folder, shared ? *shared + sep + "quill_nest" : tmp_.path() + sep + "received");
}

// Records the files made private and passes every call on.
class PrivacyFs final : public ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  Status fs_make_private(const std::string& path) noexcept override {
    made_private.push_back(path);
    return ForwardingFs::fs_make_private(path);
  }
  std::vector<std::string> made_private;
};

// A new file holds a key and is made private before it takes its name; an existing file
// keeps the owner's choice (its mode or ACL), which the replace carries over.
TEST_F(AddPhone, ANewFileIsPrivateAndAnOldOneKeepsItsAccess) {
  PrivacyFs fs(*os_platform().fs);
  Platform p = os_platform();
  p.fs = &fs;
  ScopedPlatform use(p);

  ASSERT_TRUE(add_phone("first").ok);
  EXPECT_EQ(fs.made_private, std::vector<std::string>{cfg_ + ".new"});
  ASSERT_TRUE(add_phone("second").ok);
  EXPECT_EQ(fs.made_private.size(), 1u);
}

TEST_F(AddPhone, RefusesAndLeavesTheFileAlone) {
  const std::string base = "folder = x\n[phone Pixel]\nid = 1\nkey = k\n";
  struct Row {
    const char* what;
    std::string before;
    std::string name;
    const char* error_has;
  } rows[] = {
      // clang-format off
      {"empty name", base, "", "not 1 to 63"},
      {"64 characters", base, std::string(64, 'a'), "not 1 to 63"},
      {"blank inside", base, "my phone", "not 1 to 63"},
      {"accented letter", base, "caf\xC3\xA9", "not 1 to 63"},
      {"bracket", base, "x]", "not 1 to 63"},
      {"semicolon", base, "a;b", "not 1 to 63"},
      {"same name", base, "Pixel", "already has a phone named Pixel"},
      {"same name in other case", base, "pIXEL", "already has a phone named Pixel"},
      {"name the parser cut from a longer header", "[phone my phone]\n", "my", "named my"},
      {"32 sections", phones_text(32), "p32", "already has 32 phones"},
      {"32 sections and a 33rd header", phones_text(33), "extra", "already has 32 phones"},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(test::write_file(cfg_, r.before));
    AddPhoneResult res = add_phone(r.name);
    EXPECT_FALSE(res.ok);
    EXPECT_NE(res.error.find(r.error_has), std::string::npos) << res.error;
    EXPECT_EQ(res.error.find('\n'), std::string::npos) << "one line";
    EXPECT_EQ(cfg_bytes(), r.before);
    EXPECT_FALSE(test::file_exists(cfg_ + ".new"));
  }
}

TEST_F(AddPhone, TakesTheLongestNameAndTheLastFreeSection) {
  ASSERT_TRUE(test::write_file(cfg_, phones_text(31)));
  const std::string name(63, 'Z');
  AddPhoneResult res = add_phone(name);
  ASSERT_TRUE(res.ok) << res.error;
  ServerConfig cfg = loaded();
  ASSERT_EQ(cfg.phone_count, kMaxPhones);
  EXPECT_EQ(cfg.phones[kMaxPhones - 1].name, name);
  EXPECT_EQ(cfg.phones[kMaxPhones - 1].key, res.phone.key);
}

TEST_F(AddPhone, AFailedWriteLeavesTheOldFile) {
  struct Row {
    const char* what;
    Op op;
    Fault fault;
    bool file_exists;
  } rows[] = {
      // clang-format off
      {"folder not writable", Op::fs_open_exclusive, {.persistent = true}, true},
      {"folder not writable, no file yet", Op::fs_open_exclusive, {.persistent = true}, false},
      {"disk full while writing", Op::fs_write, {.status = {Err::no_space, 28}}, true},
      {"flush fails", Op::fs_flush, {}, true},
      {"replace keeps failing", Op::fs_replace, {.persistent = true}, true},
      {"new name taken meanwhile", Op::fs_rename_noreplace, {.status = {Err::exists, 17}}, false},
      {"no random bytes", Op::crypto_random, {}, true},
      {"file unreadable", Op::fs_open_read, {.status = {Err::other, 13}}, true},
  };
  // clang-format on
  const std::string before = "port = 9000\r\n[phone a]\r\nid = 1\r\nkey = k\r\n";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    test::remove_tree(cfg_);
    if (r.file_exists) {
      ASSERT_TRUE(test::write_file(cfg_, before));
    }
    FaultPlatform fp;
    Fault f = r.fault;
    if (r.op != Op::crypto_random) f.path_contains = "quill_nest.cfg";
    fp.arm(r.op, f);
    AddPhoneResult res;
    {
      ScopedPlatform use(fp.platform());
      res = add_phone("b");
    }
    EXPECT_GE(fp.hits(r.op), 1);
    EXPECT_FALSE(res.ok);
    EXPECT_FALSE(res.error.empty());
    if (r.file_exists) {
      EXPECT_EQ(cfg_bytes(), before);
    } else {
      EXPECT_FALSE(test::file_exists(cfg_));
    }
    EXPECT_FALSE(test::file_exists(cfg_ + ".new"));
  }
}

TEST_F(AddPhone, ShortWritesAreCarriedOn) {
  const std::string before = "port = 9000\n";
  ASSERT_TRUE(test::write_file(cfg_, before));
  FaultPlatform fp;
  fp.arm(Op::fs_write, {.persistent = true, .short_to = 7, .path_contains = ".new"});
  AddPhoneResult res;
  {
    ScopedPlatform use(fp.platform());
    res = add_phone("b");
  }
  ASSERT_TRUE(res.ok) << res.error;
  EXPECT_GT(fp.hits(Op::fs_write), 5);
  EXPECT_EQ(cfg_bytes(),
            before + "\n[phone b]\nid = " + res.phone.id + "\nkey = " + res.phone.key + "\n");
}

TEST_F(AddPhone, AReplaceThatMeetsAReaderIsTriedAgain) {
  const std::string before = "port = 9000\n";
  ASSERT_TRUE(test::write_file(cfg_, before));
  FaultPlatform fp;
  fp.arm(Op::fs_replace, {.nth = 1, .status = {Err::sharing, 32}});
  AddPhoneResult res;
  {
    ScopedPlatform use(fp.platform());
    res = add_phone("b");
  }
  ASSERT_TRUE(res.ok) << res.error;
  EXPECT_EQ(fp.calls(Op::fs_replace), 2);
  EXPECT_EQ(loaded().phones[0].key, res.phone.key);
}

TEST_F(AddPhone, TwoPhonesGetDifferentCredentials) {
  AddPhoneResult a = add_phone("a");
  AddPhoneResult b = add_phone("b");
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_NE(a.phone.id, b.phone.id);
  EXPECT_NE(a.phone.key, b.phone.key);
  EXPECT_EQ(loaded().phone_count, 2);
}

TEST_F(AddPhone, CommandLineExitStatusAndPrintedPairing) {
  struct Row {
    std::vector<std::string> args;
    int status;
    const char* out_has;  // on stdout
    const char* err_has;  // on stderr
  } rows[] = {
      // clang-format off
      {{"add-phone"}, 2, "", "usage: quill_nest add-phone NAME [config path]"},
      {{"add-phone", "bad name", cfg_}, 1, "", "not 1 to 63"},
      {{"add-phone", "Pixel-7", cfg_}, 0, "Enter these in the phone's app", ""},
      {{"add-phone", "Pixel-7", cfg_}, 1, "", "already has a phone named Pixel-7"},
      {{"add-phone", "Tab", cfg_, "ignored"}, 0, "name: Tab", ""},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args.size() > 1 ? r.args[1] : "no name");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int status = host_main(r.args);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, r.status);
    EXPECT_NE(out.find(r.out_has), std::string::npos) << out;
    EXPECT_NE(err.find(r.err_has), std::string::npos) << err;
    if (status == 0) {
      // What is printed is what the server will check.
      ServerConfig cfg = loaded();
      const PhoneEntry& p = cfg.phones[cfg.phone_count - 1];
      EXPECT_NE(out.find("id:   " + p.id + "\n"), std::string::npos) << out;
      EXPECT_NE(out.find("key:  " + p.key + "\n"), std::string::npos) << out;
      EXPECT_NE(out.find(cfg_), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

}  // namespace
}  // namespace qn
