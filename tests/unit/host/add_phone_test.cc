#include "host/add_phone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "host/cfg_file.h"
#include "host/entry.h"
#include "platform/forwarding.h"
#include "platform/platform.h"
#include "support/fault_platform.h"
#include "support/temp_dir.h"
#include "wire/protocol.h"

namespace qn {
namespace {

using test::Fault;
using test::FaultPlatform;
using test::Op;

// Characters of the pairing alphabet in groups of group, joined by single dashes.
bool is_typeable(const std::string& s, std::size_t groups, std::size_t group) {
  if (s.size() != groups * group + (groups - 1)) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash_here = (i + 1) % (group + 1) == 0;
    if (dash_here ? s[i] != '-' : kPairingAlphabet.find(s[i]) == std::string_view::npos)
      return false;
  }
  return true;
}

// Numbering starts at 0: phones_text(32) ends with p31, so p32 is a new name and a refusal of it
// comes from the count.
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

  // What stands in the folder besides the configuration, its lock and the log.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const std::string& n : test::list_dir(tmp_.path())) {
      if (n != "quill_nest.cfg" && n != "quill_nest.cfg.lock" && n != "quill_nest.log")
        out.push_back(n);
    }
    return out;
  }

  // The file's phones as the server reads them.
  ServerConfig loaded() const {
    // EXPECT and not ASSERT, since a fatal assertion can only stand in a function returning void.
    ServerConfig cfg;
    EXPECT_TRUE(load_config(cfg));
    return cfg;
  }

  test::TempDir tmp_;
  // Built from tmp_, so it must stay declared below it.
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
    EXPECT_TRUE(is_typeable(res.phone.id, 1, kIdLength)) << res.phone.id;
    EXPECT_TRUE(is_typeable(res.phone.key, kKeyGroups, kKeyGroupLength)) << res.phone.key;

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
  // The blank after each value belongs to the match: "port = 8737 " is not found in a text that
  // says port = 87370.
  for (const char* line : {"listen_ip = 0.0.0.0 ", "port = 8737 ", "split_month = no "}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  ServerConfig cfg = loaded();
  EXPECT_EQ(cfg.listen_ip, "0.0.0.0");
  EXPECT_EQ(cfg.port, kDefaultPort);
  EXPECT_EQ(cfg.split_month, 0);
  // Uploads work at once: the folder is named, and it is an absolute path.
  ASSERT_FALSE(cfg.folder.empty());
  // The expected folder depends on the system: a quill_nest folder inside the shared pictures
  // directory where there is one, else received inside the test's directory.
  std::optional<std::string> shared = platform().sys->sys_shared_pictures_dir();
  const char sep = platform().sys->sys_path_separator();
  EXPECT_EQ(cfg.folder, shared ? *shared + sep + "quill_nest" : tmp_.path() + sep + "received");
}

namespace stdfs = std::filesystem;

// True when a and b end in the same name in the same folder, however each spells the way
// there (a link resolved, another case).
bool same_place(const std::string& a, const std::string& b) {
  // Only the parent folders are looked up on disk, so a temporary file that has since been moved
  // away can still be compared. The last name must match exactly.
  const stdfs::path pa = test::to_fs_path(a);
  const stdfs::path pb = test::to_fs_path(b);
  // With ec a folder that cannot be looked up gives false instead of an exception, so it counts as
  // another place.
  std::error_code ec;
  return pa.filename() == pb.filename() &&
         stdfs::equivalent(pa.parent_path(), pb.parent_path(), ec);
}

// Looks at each file fs_create_new makes the moment the call returns, before a byte of it
// is written, and passes every call on.
class WatchingFs final : public ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  // What was seen of one new file: the path and the like argument of the call, then its
  // permissions and size on disk.
  struct Made {
    std::string path;
    std::string like;
    stdfs::perms perms = stdfs::perms::unknown;
    std::uintmax_t size = 1;
  };
  File fs_create_new(const std::string& path, const std::string& like,
                     Status& status) noexcept override {
    // The real call goes first, since there is nothing to look at before it; a failed call leaves
    // no record in made.
    File f = ForwardingFs::fs_create_new(path, like, status);
    if (f.valid()) {
      std::error_code ec;
      // If a lookup fails, perms becomes unknown and size the largest value of its type, so the
      // record cannot pass for an empty file with the expected access.
      Made m{path, like, stdfs::status(test::to_fs_path(path), ec).permissions(),
             stdfs::file_size(test::to_fs_path(path), ec)};
      made.push_back(std::move(m));
    }
    return f;
  }
  // In order of creation. The tests expect exactly one entry, so a second new file during a
  // pairing makes them fail.
  std::vector<Made> made;
};

// add_phone(name) with every file call passed through fs.
AddPhoneResult add_phone_watched(WatchingFs& fs, const std::string& name) {
  // A copy with one member changed, so the system's own table stays as it is. It holds just a
  // pointer to fs, which must outlive the call.
  Platform p = os_platform();
  p.fs = &fs;
  ScopedPlatform use(p);
  // The result is complete before use is destroyed, so the whole pairing runs on the watching
  // calls.
  return add_phone(name);
}

// The temporary file holds every key from its first byte: a new configuration's is as
// private as fs_make_private makes a file, an old one's has that file's access (POSIX:
// its mode, whatever the umask), and the replace leaves the configuration so.
TEST_F(AddPhone, TheTemporaryFileHasItsAccessFromItsFirstMoment) {
  // A sample file shows what private means on this system, so the expected permissions need not be
  // written down as a fixed mode.
  const std::string reference = tmp_.join("reference");
  ASSERT_TRUE(test::write_file(reference, "x"));
  ASSERT_TRUE(platform().fs->fs_make_private(reference).ok());
  const stdfs::perms private_perms = stdfs::status(test::to_fs_path(reference)).permissions();
  ASSERT_TRUE(test::remove_tree(reference));

  using P = stdfs::perms;
  struct Row {
    const char* what;
    std::optional<P> cfg_perms;  // nothing: no file yet
  } rows[] = {
      // clang-format off
      {"no file", std::nullopt},
      {"owner only", P::owner_read | P::owner_write},
      {"group may read", P::owner_read | P::owner_write | P::group_read},
      {"group may write, beyond the umask", P::owner_read | P::owner_write | P::group_read |
                                            P::group_write | P::others_read},
      // clang-format on
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    test::remove_tree(cfg_);
    stdfs::perms want = private_perms;
    if (r.cfg_perms) {
      ASSERT_TRUE(test::write_file(cfg_, "port = 9000\n"));
      // Set after the file is written, because the umask limits creation but not an explicit
      // change: under umask 022 a new file asked for as 0664 gets 0644, while this call gives it
      // 0664.
      stdfs::permissions(test::to_fs_path(cfg_), *r.cfg_perms);
      // Read back instead of taken from the row, since a system may not keep each of these bits.
      want = stdfs::status(test::to_fs_path(cfg_)).permissions();
    }
    WatchingFs fs(*os_platform().fs);
    const AddPhoneResult res = add_phone_watched(fs, "b");
    ASSERT_TRUE(res.ok) << res.error;
    // Fatal, because the checks below read made[0].
    ASSERT_EQ(fs.made.size(), 1u);
    EXPECT_TRUE(same_place(fs.made[0].path, cfg_ + ".new")) << fs.made[0].path;
    EXPECT_EQ(fs.made[0].size, 0u) << "looked at before the first byte";
    EXPECT_EQ(fs.made[0].perms, want) << std::oct << static_cast<unsigned>(fs.made[0].perms)
                                      << " instead of " << static_cast<unsigned>(want);
    // like names the file whose access the new one takes. For a first configuration there is none,
    // so it must be empty and the private permissions apply.
    if (r.cfg_perms) {
      EXPECT_TRUE(same_place(fs.made[0].like, cfg_)) << fs.made[0].like;
    } else {
      EXPECT_EQ(fs.made[0].like, "");
    }
    // The temporary file becomes the configuration, so its access must still be there after the
    // move.
    EXPECT_EQ(stdfs::status(test::to_fs_path(cfg_)).permissions(), want);
  }
}

TEST_F(AddPhone, RefusesAndLeavesTheFileAlone) {
  const std::string base = "folder = x\n[phone Pixel]\nid = 1\nkey = k\n";
  struct Row {
    const char* what;
    std::string before;
    std::string name;
    // The texts also show which check answers. "nul.txt" fails on its dot before device names
    // matter; "pIXEL" matches without regard to case and is answered with the file's own spelling;
    // "my" collides with the name the parser reads from "[phone my phone]".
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
      // Windows makes no folder or file of these names, on any build.
      {"CON", base, "CON", "keeps for a device"},
      {"prn", base, "prn", "keeps for a device"},
      {"Aux", base, "Aux", "keeps for a device"},
      {"nUL", base, "nUL", "keeps for a device"},
      {"COM0", base, "COM0", "keeps for a device"},
      {"com9", base, "com9", "keeps for a device"},
      {"Lpt0", base, "Lpt0", "keeps for a device"},
      {"LPT9", base, "LPT9", "keeps for a device"},
      {"device name with an extension", base, "nul.txt", "not 1 to 63"},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(test::write_file(cfg_, r.before));
    AddPhoneResult res = add_phone(r.name);
    EXPECT_FALSE(res.ok);
    EXPECT_NE(res.error.find(r.error_has), std::string::npos) << res.error;
    EXPECT_EQ(res.error.find('\n'), std::string::npos) << "one line";
    // Compared byte for byte, so rewriting the file with the same settings in another form would
    // fail too.
    EXPECT_EQ(cfg_bytes(), r.before);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// Only the device names themselves are kept: a longer name, or one with another digit
// count, is an ordinary phone name.
TEST_F(AddPhone, NamesNearADeviceNameAreTaken) {
  for (const char* name : {"CONSOLE", "Con-2", "NUL_", "AUX0", "PRNx", "COM", "LPT", "COM10",
                           "lpt1x", "com_1", "XCON"}) {
    SCOPED_TRACE(name);
    AddPhoneResult res = add_phone(name);
    EXPECT_TRUE(res.ok) << res.error;
  }
  // One for each name above. They go into one file, so they must also differ from each other when
  // case is ignored.
  EXPECT_EQ(loaded().phone_count, 11);
}

// Something at the temporary name is never written through, replaced or removed: a link
// planted there (pointing at a file or at nothing) or a copy a killed run left. The pairing
// fails with one line naming it, and every file stays as it was.
TEST_F(AddPhone, WhatStandsAtTheTemporaryNameIsLeftAlone) {
  const std::string victim = tmp_.join("victim");
  const std::string tmp = cfg_ + ".new";
  struct Row {
    const char* what;
    bool cfg_exists;
    bool link;           // else a plain file stands there
    bool victim_exists;  // what the link points at
    const char* said;    // what the line says stands there
  } rows[] = {
      // clang-format off
      {"left by a killed run", true, false, false, " is in the way (a file of 8 bytes written "},
      {"link to a file", true, true, true, " is in the way (a symbolic link, which no verb makes)"},
      {"link to a file, no configuration yet", false, true, true, "(a symbolic link"},
      {"link to nothing", true, true, false, " is in the way (a symbolic link"},
      {"link to nothing, no configuration yet", false, true, false, "(a symbolic link"},
      // clang-format on
  };
  const std::string before = "port = 9000\n";
  bool links_tried = false;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    for (const std::string& p : {cfg_, tmp, victim}) test::remove_tree(p);
    if (r.cfg_exists) {
      ASSERT_TRUE(test::write_file(cfg_, before));
    }
    if (r.victim_exists) {
      ASSERT_TRUE(test::write_file(victim, "root only"));
    }
    if (r.link) {
      std::error_code ec;
      stdfs::create_symlink(test::to_fs_path(victim), test::to_fs_path(tmp), ec);
      if (ec) continue;  // this system or user may not make links
      links_tried = true;
    } else {
      ASSERT_TRUE(test::write_file(tmp, "old copy"));
    }

    AddPhoneResult res = add_phone("b");
    EXPECT_FALSE(res.ok);
    EXPECT_NE(res.error.find(tmp + " is in the way"), std::string::npos) << res.error;
    EXPECT_NE(res.error.find(r.said), std::string::npos) << res.error;
    EXPECT_NE(res.error.find("; remove " + tmp + " and try again"), std::string::npos) << res.error;
    EXPECT_EQ(res.error.find('\n'), std::string::npos) << "one line";
    if (r.cfg_exists) {
      EXPECT_EQ(cfg_bytes(), before);
    } else {
      EXPECT_FALSE(test::file_exists(cfg_));
    }
    if (r.link) {
      EXPECT_TRUE(stdfs::is_symlink(test::to_fs_path(tmp))) << "the link stays";
      EXPECT_EQ(test::read_file(victim),
                r.victim_exists ? std::optional<std::string>("root only") : std::nullopt);
    } else {
      EXPECT_EQ(test::read_file(tmp), "old copy");
    }
  }
  test::remove_tree(tmp);
  ASSERT_TRUE(test::write_file(tmp, "old copy"));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(host_main({"add-phone", "b", cfg_}), 1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("is in the way"), std::string::npos);
  if (!links_tried) std::puts("cannot make a symbolic link here: the link rows not run");
}

// A temporary name found taken but empty when looked at (someone removed what stood there
// meanwhile) is tried again; only a name that keeps being taken and is never there when
// looked at is given up, and then the line says it is gone, not to remove it.
TEST_F(AddPhone, ATemporaryFileGoneWhenLookedAtIsTriedAgain) {
  const std::string before = "port = 9000\n";
  struct Row {
    const char* what;
    Fault fault;
    bool ok;
  } rows[] = {
      {"once", {.status = {Err::exists, 17}}, true},
      {"every time", {.persistent = true, .status = {Err::exists, 17}}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(test::write_file(cfg_, before));
    FaultPlatform fp;
    fp.arm(Op::fs_create_new, r.fault);
    AddPhoneResult res;
    {
      ScopedPlatform use(fp.platform());
      res = add_phone("b");
    }
    EXPECT_EQ(res.ok, r.ok) << res.error;
    if (r.ok) {
      EXPECT_EQ(fp.calls(Op::fs_create_new), 2);
      EXPECT_EQ(loaded().phones[0].key, res.phone.key);
    } else {
      EXPECT_EQ(res.error, "cannot write " + cfg_ + ": " + cfg_ +
                               ".new was in the way and is gone now; the configuration is "
                               "unchanged; try again");
      EXPECT_EQ(cfg_bytes(), before);
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// A configuration reached through a link: the temporary file is made beside the file the
// link leads to, in its folder, and the link stays a link.
TEST_F(AddPhone, ThroughALinkTheTemporaryFileGoesBesideTheRealFile) {
  const std::string etc = tmp_.join("etc");
  ASSERT_TRUE(test::make_dirs_for_test(etc));
  const std::string real = test::join_path(etc, "real.cfg");
  const std::string before = "port = 9000\n";
  ASSERT_TRUE(test::write_file(real, before));
  std::error_code ec;
  stdfs::create_symlink(test::to_fs_path(real), test::to_fs_path(cfg_), ec);
  if (ec) GTEST_SKIP() << "cannot make a symbolic link here: " << ec.message();

  WatchingFs fs(*os_platform().fs);
  const AddPhoneResult res = add_phone_watched(fs, "b");
  ASSERT_TRUE(res.ok) << res.error;
  ASSERT_EQ(fs.made.size(), 1u);
  EXPECT_TRUE(same_place(fs.made[0].path, real + ".new")) << fs.made[0].path;
  EXPECT_TRUE(stdfs::is_symlink(test::to_fs_path(cfg_)));
  EXPECT_EQ(test::read_file(real),
            before + "\n[phone b]\nid = " + res.phone.id + "\nkey = " + res.phone.key + "\n");
  EXPECT_EQ(test::list_dir(etc), (std::vector<std::string>{"real.cfg", "real.cfg.lock"}))
      << "the lock too lies beside the real file";
  EXPECT_EQ(leftovers(), std::vector<std::string>{"etc"});
}

TEST_F(AddPhone, TakesTheLongestNameAndTheLastFreeSection) {
  // 31 phones leave one place of the 32. The name has the full 63 characters, one fewer than the
  // row refused as too long.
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
      {"folder not writable", Op::fs_create_new, {.persistent = true}, true},
      {"folder not writable, no file yet", Op::fs_create_new, {.persistent = true}, false},
      {"the lock's place cannot be resolved", Op::fs_real_path, {}, true},
      {"configuration cannot be resolved", Op::fs_real_path, {.nth = 2}, true},
      {"lock file cannot be made", Op::fs_open_exclusive, {.status = {Err::other, 13}}, true},
      {"lock file cannot be made, no file yet", Op::fs_open_exclusive, {}, false},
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
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << "no temporary file stays";
  }
}

TEST_F(AddPhone, ShortWritesAreCarriedOn) {
  const std::string before = "port = 9000\n";
  ASSERT_TRUE(test::write_file(cfg_, before));
  FaultPlatform fp;
  // Each write to the temporary file takes at most 7 bytes. The finished text is 12 old bytes and
  // 100 new ones, 112 in all, so at least 16 writes are needed and the rest must be carried on
  // from the right place each time.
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
  // Only the first replace fails, with the sharing error of a file another process has open; the
  // second must succeed, which makes two calls in all.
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

// Typed on a phone: no character that reads as another, no capitals, and still more than
// 128 bits in the key; the id stays within what HELLO's "%63[0-9a-z]" takes whole.
TEST(PairingAlphabet, ReadableCharactersAndEnoughBits) {
  EXPECT_EQ(kPairingAlphabet.size(), 32u);
  for (std::size_t i = 0; i < kPairingAlphabet.size(); ++i) {
    const char c = kPairingAlphabet[i];
    SCOPED_TRACE(std::string(1, c));
    EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '9'));
    EXPECT_EQ(kPairingAlphabet.find(c), i) << "twice";
  }
  for (char look_alike : {'0', 'o', '1', 'l', 'O', 'I'}) {
    EXPECT_EQ(kPairingAlphabet.find(look_alike), std::string_view::npos) << look_alike;
  }
  EXPECT_GE(kKeyGroups * kKeyGroupLength * 5, 128u) << "5 bits a character";
  EXPECT_GE(kKeyGroupLength, 4u);
  EXPECT_LE(kKeyGroupLength, 5u);
  EXPECT_LE(kKeyGroups * (kKeyGroupLength + 1) - 1, kPhoneKeyMax);
  EXPECT_LE(kIdLength, kPhoneIdMax);
}

TEST(PairingAlphabet, GeneratedKeysAndIdsUseEveryCharacterAndOnlyThose) {
  struct Row {
    const char* what;
    std::optional<std::string> (*make)();
    std::size_t groups, group;
  } rows[] = {{"key", random_key, kKeyGroups, kKeyGroupLength}, {"id", random_id, 1, kIdLength}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string seen;
    std::vector<std::string> made;
    // 400 draws of 10 or more characters: a character never drawn means a skewed mapping.
    for (int i = 0; i < 400; ++i) {
      std::optional<std::string> s = r.make();
      ASSERT_TRUE(s);
      ASSERT_TRUE(is_typeable(*s, r.groups, r.group)) << *s;
      for (char c : *s) {
        if (c != '-' && seen.find(c) == std::string::npos) seen += c;
      }
      made.push_back(*s);
    }
    EXPECT_EQ(seen.size(), kPairingAlphabet.size()) << seen;
    std::sort(made.begin(), made.end());
    EXPECT_EQ(std::adjacent_find(made.begin(), made.end()), made.end()) << "a repeat";
  }
}

// The report is the tray dialog's text: the pairing, then where the phone finds this PC
// (the one listen_ip names, or every address); a file written just now gets no notes, one
// that existed gets check-config's.
TEST_F(AddPhone, ReportsThePairingAndTheAddressesAndNotesOnlyForAnOldFile) {
  struct Row {
    const char* what;
    std::optional<std::string> before;
    const char* address;  // expected in the report; nullptr: any of the PC's
    bool notes;
  } rows[] = {
      {"new file", std::nullopt, nullptr, false},
      {"old file with a typo", "listen_ip = 10.1.2.3\nport = 9000\nsplit_mont = yes\n",
       "  10.1.2.3:9000\n", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    test::remove_tree(cfg_);
    if (r.before) {
      ASSERT_TRUE(test::write_file(cfg_, *r.before));
    }
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(host_main({"add-phone", "Tab", cfg_}), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    const ServerConfig cfg = loaded();
    const PhoneEntry& p = cfg.phones[0];
    const std::string head = std::string(r.before ? "Updated " : "Created ") + cfg_ +
                             " with the phone Tab\nEnter these in the phone's app:\n  name: Tab\n" +
                             "  id:   " + p.id + "\n  key:  " + p.key + "\n\n";
    ASSERT_EQ(out.substr(0, head.size()), head) << out;
    const std::string rest = out.substr(head.size());
    if (r.address) {
      EXPECT_EQ(rest, std::string("This PC's address:\n") + r.address);
    } else {
      EXPECT_TRUE(rest.rfind("This PC's address", 0) == 0 ||
                  rest.rfind("This PC has no network address now", 0) == 0)
          << rest;
    }
    EXPECT_EQ(err.find("note:") != std::string::npos, r.notes) << err;
  }
}

// The first call creates the file and the second adds to it, so both ways of writing take part.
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
      {{"add-phone", "com1", cfg_}, 1, "", "is one Windows keeps for a device"},
      {{"add-phone", "Pixel-7", cfg_}, 0, "Enter these in the phone's app", ""},
      {{"add-phone", "Pixel-7", cfg_}, 1, "", "already has a phone named Pixel-7"},
      {{"add-phone", "Tab", cfg_}, 0, "name: Tab", ""},
      {{"add-phone", "Tab2", cfg_, "extra"}, 2, "", "usage: quill_nest add-phone NAME [config path]"},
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
