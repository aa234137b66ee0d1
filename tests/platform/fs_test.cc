// File-system promises every platform layer keeps, checked against the real one and the
// unarmed fault double.
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/contract.h"

namespace qn::test {
namespace {

// Adds nothing to FilesContract but a suite name of its own, under which the tests below are
// registered and run per layer.
class FsContract : public FilesContract {};

// Resolves to the layer the running fixture has installed, so it belongs inside test bodies; a
// reference kept from one test could point at a layer that is gone in the next.
Fs& fs() { return *platform().fs; }

TEST_P(FsContract, WriteSeekReadTruncateRoundTrip) {
  std::string data(300 * 1024, '\0');
  // i * 7 alone repeats every 256 bytes; i / 251 shifts the pattern as it goes on, so a read from
  // a wrong offset is likely to show. At offset 1000 the byte is 7000 + 3 = 7003, which is 91
  // modulo 256.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  const std::string p = path("data.bin");

  Status st;
  File f = fs().fs_open_exclusive(p, st);
  ASSERT_TRUE(f.valid()) << st.code;
  ASSERT_TRUE(write_all(f, data));
  EXPECT_EQ(fs().fs_size(f), static_cast<std::int64_t>(data.size()));
  // The position stands after the last byte written, so there is nothing to read. The buffer is
  // the start of data itself, which the comparisons further down still need unchanged.
  IoResult at_end = fs().fs_read(f, data.data(), 16);
  EXPECT_TRUE(at_end.status.ok());
  EXPECT_EQ(at_end.bytes, 0u) << "a read at the end of the file gives 0 bytes";

  ASSERT_TRUE(fs().fs_seek(f, 1000).ok());
  char piece[5];
  // A read may give fewer bytes than asked for, so the test demands at least one and compares just
  // the bytes that came.
  IoResult r = fs().fs_read(f, piece, sizeof piece);
  ASSERT_GT(r.bytes, 0u);
  EXPECT_EQ(std::string(piece, r.bytes), data.substr(1000, r.bytes));

  // Cut, then the position stands at the cut: the next write continues there.
  ASSERT_TRUE(fs().fs_truncate(f, 10).ok());
  EXPECT_EQ(fs().fs_size(f), 10);
  // The read above left the position past 1000. Had the cut not moved it, "XY" would land there
  // and leave a gap, where the file must end up 12 bytes long.
  ASSERT_TRUE(write_all(f, "XY"));
  ASSERT_TRUE(fs().fs_flush(f).ok());
  // The handle must go before content() opens the same path, because a file held exclusively
  // refuses readers.
  fs().fs_close(f);

  EXPECT_EQ(content(p), data.substr(0, 10) + "XY");
}

TEST_P(FsContract, ExclusiveOpenCreatesOrKeepsContent) {
  const std::string fresh = path("fresh.part");
  Status st;
  File f = fs().fs_open_exclusive(fresh, st);
  ASSERT_TRUE(f.valid());
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(fs().fs_size(f), 0);
  fs().fs_close(f);

  // Reopening must not truncate: a resumed upload depends on the bytes held.
  const std::string held = path("held.part");
  ASSERT_TRUE(make_file(held, "12345"));
  f = fs().fs_open_exclusive(held, st);
  ASSERT_TRUE(f.valid());
  EXPECT_TRUE(st.ok()) << "an existing file is no error, code " << st.code;
  EXPECT_EQ(fs().fs_size(f), 5);
  // read_rest starts at the current position, so getting all five bytes also shows that an
  // existing file is opened at its start, not at its end.
  EXPECT_EQ(read_rest(f), "12345");
  fs().fs_close(f);
}

TEST_P(FsContract, ExclusiveOpenRefusesASecondExclusiveOpen) {
  const std::string p = path("busy.part");
  Status st;
  File first = fs().fs_open_exclusive(p, st);
  ASSERT_TRUE(first.valid());

  Status second_st;
  File second = fs().fs_open_exclusive(p, second_st);
  EXPECT_FALSE(second.valid());
  EXPECT_EQ(second_st.err, Err::sharing);
  EXPECT_NE(second_st.code, 0u);
  // The handle is invalid here, and the layer must accept closing it. The first handle is still
  // open and is closed next.
  fs().fs_close(second);

  fs().fs_close(first);
  File third = fs().fs_open_exclusive(p, st);
  EXPECT_TRUE(third.valid()) << "the file is free again once closed";
  fs().fs_close(third);
}

// Both moves refuse a taken name alike; they differ only in when they return.
TEST_P(FsContract, RenameNeverReplaces) {
  using Move = Status (Fs::*)(const std::string&, const std::string&) noexcept;
  // Both calls have the same signature, so a pointer to member runs one set of checks over the two
  // of them, and the trace says which one failed.
  for (const auto& [what, move] :
       {std::pair<const char*, Move>{"durable", &Fs::fs_rename_noreplace},
        {"not yet durable", &Fs::fs_move_noreplace}}) {
    SCOPED_TRACE(what);
    const std::string src = path("src.part");
    const std::string dst = path("photo.jpg");
    const std::string free_name = path("photo (2).jpg");
    // The second round finds both names left over from the first. The free name above all must be
    // gone, or the move to it would be refused. In the first round there is nothing to remove, and
    // that result is ignored.
    fs().fs_remove(dst);
    fs().fs_remove(free_name);
    ASSERT_TRUE(make_file(src, "new bytes"));
    ASSERT_TRUE(make_file(dst, "old bytes"));

    Status st = (fs().*move)(src, dst);
    // A refused move must leave both files whole: the caller can then try the next free name with
    // the same source, as the second move does.
    EXPECT_EQ(st.err, Err::exists);
    EXPECT_EQ(content(dst), "old bytes");
    EXPECT_EQ(content(src), "new bytes");

    st = (fs().*move)(src, free_name);
    EXPECT_TRUE(st.ok()) << st.code;
    EXPECT_EQ(content(free_name), "new bytes");
    EXPECT_FALSE(fs().fs_exists(src));

    // A missing source has its own error, so it cannot be mistaken for a taken target name.
    EXPECT_EQ((fs().*move)(path("gone.part"), path("x.jpg")).err, Err::not_found);
  }
}

TEST_P(FsContract, ReplacePutsTheNewFileInTheOldOnesPlace) {
  const std::string src = path("cfg.new");
  const std::string dst = path("quill_nest.cfg");
  ASSERT_TRUE(make_file(src, "new bytes"));
  ASSERT_TRUE(make_file(dst, "old"));

  // The opposite rule to the moves above: here the target has to exist, and its content gives way
  // to the source's. The source name is gone afterwards, so this is a move and not a copy.
  Status st = fs().fs_replace(src, dst);
  EXPECT_TRUE(st.ok()) << st.code;
  EXPECT_EQ(content(dst), "new bytes");
  EXPECT_FALSE(fs().fs_exists(src));

  // Nothing to replace: a failure, and the new file stays where it was.
  ASSERT_TRUE(make_file(src, "again"));
  EXPECT_FALSE(fs().fs_replace(src, path("missing.cfg")).ok());
  EXPECT_EQ(content(src), "again");
  EXPECT_FALSE(fs().fs_exists(path("missing.cfg")));
}

// A file made private stays the owner's to read, rewrite and move.
TEST_P(FsContract, APrivateFileStaysTheOwners) {
  const std::string p = path("keys.cfg.new");
  ASSERT_TRUE(make_file(p, "key = k\n"));
  // Applied after the content is written and before the move, so the restriction must cost the
  // owner neither reading nor renaming.
  ASSERT_TRUE(fs().fs_make_private(p).ok());
  EXPECT_EQ(content(p), "key = k\n");
  ASSERT_TRUE(fs().fs_rename_noreplace(p, path("keys.cfg")).ok());
  EXPECT_EQ(content(path("keys.cfg")), "key = k\n");
}

// A file that will hold keys is made only under a free name, and is the caller's to write
// and move at once; a taken name (a file, a folder) is left as it was.
TEST_P(FsContract, CreateNewTakesOnlyAFreeName) {
  const std::string p = path("keys.cfg.new");
  Status st;
  File f = fs().fs_create_new(p, "", st);
  ASSERT_TRUE(f.valid()) << st.code;
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(fs().fs_size(f), 0);
  ASSERT_TRUE(write_all(f, "key = k\n"));
  ASSERT_TRUE(fs().fs_flush(f).ok());
  fs().fs_close(f);
  EXPECT_EQ(content(p), "key = k\n");

  // Where fs_open_exclusive would open the existing file, this call refuses it. The same st held a
  // success before, so the checks also show that a failure overwrites it.
  File again = fs().fs_create_new(p, "", st);
  EXPECT_FALSE(again.valid());
  EXPECT_EQ(st.err, Err::exists);
  EXPECT_NE(st.code, 0u);
  EXPECT_EQ(content(p), "key = k\n");

  ASSERT_TRUE(fs().fs_make_dir(path("folder.new")).ok());
  EXPECT_FALSE(fs().fs_create_new(path("folder.new"), "", st).valid());
  EXPECT_EQ(st.err, Err::exists);

  // Given the file it will replace, the new one may still be written, and replaces it.
  const std::string like = path("keys.cfg");
  ASSERT_TRUE(make_file(like, "old"));
  const std::string q = path("keys.cfg.2.new");
  // The second argument names the file that q is going to replace. The new file must still be
  // writable through the handle, and fs_replace must accept it afterwards.
  f = fs().fs_create_new(q, like, st);
  ASSERT_TRUE(f.valid()) << st.code;
  ASSERT_TRUE(write_all(f, "new"));
  fs().fs_close(f);
  ASSERT_TRUE(fs().fs_replace(q, like).ok());
  EXPECT_EQ(content(like), "new");

  const char sep = platform().sys->sys_path_separator();
  // Two levels below the root with the middle one absent: the parent folder is not made on the
  // way, and the error tells this apart from a taken name.
  const std::string nowhere = path("missing") + sep + "keys.cfg.new";
  EXPECT_FALSE(fs().fs_create_new(nowhere, "", st).valid());
  EXPECT_EQ(st.err, Err::not_found);
  EXPECT_FALSE(fs().fs_exists(nowhere));
}

// The real path names the same file, in a form that resolves to itself, through any
// "." and ".." on the way.
TEST_P(FsContract, RealPathNamesTheFileItself) {
  const std::string file = path("quill_nest.cfg");
  ASSERT_TRUE(make_file(file, "port = 1\n"));
  ASSERT_TRUE(fs().fs_make_dir(path("sub")).ok());
  const char sep = platform().sys->sys_path_separator();

  Status st;
  std::optional<std::string> real = fs().fs_real_path(file, st);
  ASSERT_TRUE(real.has_value()) << st.code;
  EXPECT_TRUE(st.ok());
  // Compared by content, since the resolved path may be spelled unlike the one given, for example
  // when the temporary directory lies behind a link.
  EXPECT_EQ(content(*real), "port = 1\n");
  // Both sides are optionals and real holds a value, so a failed second call gives an empty one
  // and fails the comparison too.
  EXPECT_EQ(fs().fs_real_path(*real, st), real) << "already resolved";
  EXPECT_EQ(fs().fs_full_path(*real), real) << "absolute";
  // The folder "sub" was made above because resolving a real path walks through the folders on the
  // way, even one that ".." leaves again.
  const std::string roundabout = path("sub") + sep + "." + sep + ".." + sep + "quill_nest.cfg";
  EXPECT_EQ(fs().fs_real_path(roundabout, st), real);

  EXPECT_FALSE(fs().fs_real_path(path("missing.cfg"), st).has_value());
  EXPECT_EQ(st.err, Err::not_found);
}

// While one worker holds a partial file, no other may read, delete or move it, and a file
// being read cannot be taken exclusively: the guard between workers on both builds.
TEST_P(FsContract, AFileHeldExclusivelyCannotBeReadOrRemoved) {
  const std::string p = path("held.part");
  ASSERT_TRUE(make_file(p, "bytes"));
  Status st;
  File held = fs().fs_open_exclusive(p, st);
  ASSERT_TRUE(held.valid());

  Status read_st;
  File reader = fs().fs_open_read(p, &read_st);
  EXPECT_FALSE(reader.valid());
  EXPECT_EQ(read_st.err, Err::sharing);
  fs().fs_close(reader);
  // Some systems let an open file be deleted, so a layer there has to look for the holder itself
  // before it removes the name.
  EXPECT_EQ(fs().fs_remove(p).err, Err::sharing);
  EXPECT_TRUE(fs().fs_exists(p));
  fs().fs_close(held);

  reader = fs().fs_open_read(p, &read_st);
  ASSERT_TRUE(reader.valid());
  // The guard works the other way round as well: an ordinary reader is enough to keep an exclusive
  // open out, so a file cannot be taken for writing while it is being read.
  File second = fs().fs_open_exclusive(p, st);
  EXPECT_FALSE(second.valid());
  EXPECT_EQ(st.err, Err::sharing);
  fs().fs_close(second);
  fs().fs_close(reader);
  // With both handles closed the same removal succeeds, which shows that the open handle was what
  // stood in its way.
  EXPECT_TRUE(fs().fs_remove(p).ok());
  EXPECT_FALSE(fs().fs_exists(p));
}

TEST_P(FsContract, RenameOfAFileHeldExclusivelyFailsWithSharing) {
  const std::string src = path("receiving.part");
  const std::string dst = path("photo.jpg");
  ASSERT_TRUE(make_file(src, "half"));
  Status st;
  File held = fs().fs_open_exclusive(src, st);
  ASSERT_TRUE(held.valid());

  // The target name is free and the source exists, so the holder is the one reason left to refuse.
  // After the close below, the same call goes through.
  EXPECT_EQ(fs().fs_rename_noreplace(src, dst).err, Err::sharing);
  EXPECT_FALSE(fs().fs_exists(dst));
  EXPECT_TRUE(fs().fs_exists(src));

  fs().fs_close(held);
  EXPECT_TRUE(fs().fs_rename_noreplace(src, dst).ok());
}

// One append and its outcome. With line_start set, data must begin on a line of its own, so a line
// feed goes in first if the file's last line is open. The count in written covers data alone: "1 2
// 33" plus "7 100 61\n" grows the file by 10 bytes, yet written is 9.
struct AppendCase {
  const char* name;
  const char* before;  // nullptr: the file does not exist yet
  const char* data;
  bool line_start;
  const char* after;
  std::size_t written;
};

TEST_P(FsContract, AppendAddsTheLineFeedOnlyWhenNeeded) {
  // A CR does not count as the end of a line: "1 2 33\r" still gets its line feed, which turns the
  // ending into CR LF. Without line_start nothing is inserted, so "7" joins the open line.
  const AppendCase cases[] = {
      // clang-format off
      {"missing file", nullptr, "7 100 61\n", true, "7 100 61\n", 9},
      {"empty file", "", "7 100 61\n", true, "7 100 61\n", 9},
      {"ends with LF", "1 2 33\n", "7 100 61\n", true, "1 2 33\n7 100 61\n", 9},
      {"last line without LF", "1 2 33", "7 100 61\n", true, "1 2 33\n7 100 61\n", 9},
      {"ends with CR", "1 2 33\r", "7\n", true, "1 2 33\r\n7\n", 2},
      {"plain append keeps the line open", "1 2 33", "7\n", false, "1 2 337\n", 2},
      {"plain append creates", nullptr, "line\r\n", false, "line\r\n", 6},
  };
  // clang-format on
  int n = 0;
  for (const AppendCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new name per case (list0.txt, list1.txt and so on), so that the cases without earlier
    // content really start from a missing file.
    const std::string p = path("list" + std::to_string(n++) + ".txt");
    if (c.before) {
      ASSERT_TRUE(make_file(p, c.before));
    }
    AppendResult r = fs().fs_append(p, c.data, c.line_start);
    EXPECT_TRUE(r.open.ok()) << r.open.code;
    EXPECT_EQ(r.written, c.written);
    EXPECT_EQ(content(p), c.after);
  }
}

TEST_P(FsContract, AppendGoesToTheEndEvenWhileTheFileIsOpen) {
  const std::string p = path("log.txt");
  ASSERT_TRUE(make_file(p, "first\n"));
  // A reader holding the file (as a session loading its list does) does not stop appends.
  File reader = fs().fs_open_read(p);
  ASSERT_TRUE(reader.valid());
  EXPECT_EQ(fs().fs_append(p, "second\n", false).written, 7u);
  EXPECT_EQ(fs().fs_append(p, "third\n", true).written, 6u);
  // The reader was opened before the two appends and has read nothing yet, so it starts at the
  // first byte and must also see what was added since. No blank line appears, as the file already
  // ended in a line feed.
  EXPECT_EQ(read_rest(reader), "first\nsecond\nthird\n");
  fs().fs_close(reader);
}

TEST_P(FsContract, AppendInAMissingDirectoryFailsToOpen) {
  AppendResult r = fs().fs_append(path("no_state") + platform().sys->sys_path_separator() + "a.txt",
                                  "x\n", true);
  // An append creates a missing file, as the cases above show, but not a missing folder. The
  // failure is reported in open, and written stays 0.
  EXPECT_EQ(r.open.err, Err::not_found);
  EXPECT_EQ(r.written, 0u);
}

TEST_P(FsContract, MakeDirCreatesOneLevel) {
  const std::string dir = path("state");
  EXPECT_TRUE(fs().fs_make_dir(dir).ok());
  EXPECT_TRUE(fs().fs_exists(dir));
  // A folder that is already there has its own error, so a caller can tell that case from a real
  // failure.
  EXPECT_EQ(fs().fs_make_dir(dir).err, Err::exists);

  ASSERT_TRUE(make_file(path("plain.txt"), "x"));
  // A plain file under the name gives the same error, so Err::exists alone does not prove that a
  // folder is there.
  EXPECT_EQ(fs().fs_make_dir(path("plain.txt")).err, Err::exists);

  const char sep = platform().sys->sys_path_separator();
  EXPECT_EQ(fs().fs_make_dir(path("a") + sep + "b").err, Err::not_found);
  EXPECT_FALSE(fs().fs_exists(path("a")));
}

// A folder's names are flushed where the folder stands, a root among them, and flushing
// changes none of them; a folder that is not there is reported, never taken as flushed.
TEST_P(FsContract, FlushDirKeepsItsNamesAndReportsAMissingFolder) {
  const char sep = platform().sys->sys_path_separator();
  const std::string dir = path("made");
  ASSERT_TRUE(fs().fs_make_dir(dir).ok());
  // The entry "made" is held by its parent, so after creating a folder it is the parent that has
  // to be flushed for the new name.
  EXPECT_TRUE(fs().fs_flush_dir(root()).ok());
  ASSERT_TRUE(make_file(dir + sep + "a.part", "abc"));
  ASSERT_TRUE(fs().fs_rename_noreplace(dir + sep + "a.part", dir + sep + "a.jpg").ok());
  // Flushed after the rename, so the folder's new name for the file is part of what is flushed.
  // The checks below see to it that content and names are as the rename left them.
  EXPECT_TRUE(fs().fs_flush_dir(dir).ok());
  EXPECT_EQ(content(dir + sep + "a.jpg"), "abc");
  EXPECT_FALSE(fs().fs_exists(dir + sep + "a.part"));

  const Status missing = fs().fs_flush_dir(path("missing"));
  EXPECT_EQ(missing.err, Err::not_found);
  EXPECT_NE(missing.code, 0u);
}

// A file is flushed by its path while others hold it for reading and append to it, and
// stays as it was; a missing file is reported and never made, a folder refused.
TEST_P(FsContract, FlushFileByPathSharesTheFileAndNeverCreatesOne) {
  const std::string p = path("list.txt");
  ASSERT_TRUE(make_file(p, "1 1 61\n"));
  File reader = fs().fs_open_read(p);
  ASSERT_TRUE(reader.valid());
  EXPECT_EQ(fs().fs_append(p, "2 2 62\n", true).written, 7u);
  EXPECT_TRUE(fs().fs_flush_file(p).ok());
  EXPECT_EQ(fs().fs_append(p, "3 3 63\n", true).written, 7u);
  EXPECT_EQ(read_rest(reader), "1 1 61\n2 2 62\n3 3 63\n");
  fs().fs_close(reader);
  EXPECT_EQ(content(p), "1 1 61\n2 2 62\n3 3 63\n");

  EXPECT_EQ(fs().fs_flush_file(path("missing.txt")).err, Err::not_found);
  EXPECT_FALSE(fs().fs_exists(path("missing.txt")));
  ASSERT_TRUE(fs().fs_make_dir(path("folder")).ok());
  EXPECT_FALSE(fs().fs_flush_file(path("folder")).ok());
}

// A name the caller finds taken is logged with the code a failed call gives for the same
// condition, so "every numbered name taken" reads like a refused rename.
TEST_P(FsContract, ConditionCodesAreTheOnesFailedCallsCarry) {
  ASSERT_TRUE(make_file(path("a.jpg"), "a"));
  ASSERT_TRUE(make_file(path("b.jpg"), "b"));
  // The code is the system's own number and differs between platforms, so it is compared with what
  // failing calls return, not with a literal.
  const std::uint32_t exists = fs().fs_condition_code(FsCondition::exists);
  EXPECT_EQ(fs().fs_make_dir(path("a.jpg")).code, exists);
  EXPECT_EQ(fs().fs_rename_noreplace(path("b.jpg"), path("a.jpg")).code, exists);

  // No call here provokes this condition; the test asks just that the code is a real one and
  // cannot be confused with the one for a taken name.
  const std::uint32_t too_long = fs().fs_condition_code(FsCondition::name_too_long);
  EXPECT_NE(too_long, 0u);
  EXPECT_NE(too_long, exists);
}

TEST_P(FsContract, MissingFilesReportNotFound) {
  Status st;
  File f = fs().fs_open_read(path("nothing.apk"), &st);
  EXPECT_FALSE(f.valid());
  EXPECT_EQ(st.err, Err::not_found);
  // Removing what is not there is reported, not passed over as done, so a caller that does not
  // mind has to allow for Err::not_found itself.
  EXPECT_EQ(fs().fs_remove(path("nothing.apk")).err, Err::not_found);
  EXPECT_FALSE(fs().fs_exists(path("nothing.apk")));

  ASSERT_TRUE(make_file(path("dup.part"), "x"));
  EXPECT_TRUE(fs().fs_remove(path("dup.part")).ok());
  EXPECT_FALSE(fs().fs_exists(path("dup.part")));
}

TEST_P(FsContract, ADirectoryCannotBeOpenedForReading) {
  ASSERT_TRUE(fs().fs_make_dir(path("IMG_1.jpg")).ok());
  // POSIX systems let open() succeed on a directory for reading, so a layer there has to check the
  // kind itself. Otherwise a folder named like a photo would pass for a file.
  File f = fs().fs_open_read(path("IMG_1.jpg"));
  EXPECT_FALSE(f.valid());
  fs().fs_close(f);
  EXPECT_TRUE(fs().fs_exists(path("IMG_1.jpg")));
}

TEST_P(FsContract, FreeSpaceIsPlausible) {
  std::error_code ec;
  std::filesystem::space_info info = std::filesystem::space(to_fs_path(root()), ec);
  ASSERT_FALSE(ec);
  std::optional<std::int64_t> free = fs().fs_free_space(root());
  ASSERT_TRUE(free.has_value());
  EXPECT_GT(*free, 0);
  // Other programs may change the free space between the two calls, so it is held against the
  // volume's capacity and not against a second reading of the same figure.
  EXPECT_LE(static_cast<std::uintmax_t>(*free), info.capacity);

  EXPECT_FALSE(fs().fs_free_space(path("missing_dir")).has_value());
}

TEST_P(FsContract, LastWriteTimeRoundTrips) {
  // The last value is above 2147483647, so a time squeezed through a signed 32-bit number would
  // come back wrong. The first is odd, so rounding to two seconds would show.
  const std::int64_t times[] = {1714397045, 86400, 4102444800};  // 2024, 1970, 2100
  for (std::int64_t t : times) {
    SCOPED_TRACE(t);
    const std::string p = path(std::to_string(t) + ".jpg");
    Status st;
    File f = fs().fs_open_exclusive(p, st);
    ASSERT_TRUE(f.valid());
    ASSERT_TRUE(write_all(f, "bytes"));
    // Set after the content, because writing moves the time to the present. Closing the handle
    // must then leave it as set.
    ASSERT_TRUE(fs().fs_set_mtime(f, t).ok());
    fs().fs_close(f);

    std::error_code ec;
    // Read back through the standard library and not fs_stat, so that an error made alike in the
    // layer's setting and reading of times cannot cancel out.
    auto ft = std::filesystem::last_write_time(to_fs_path(p), ec);
    ASSERT_FALSE(ec);
    // The file clock's epoch need not be 1970, so the time is converted to the system clock before
    // its seconds are counted.
    auto sys = std::chrono::file_clock::to_sys(ft);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count(), t);
    EXPECT_EQ(content(p), "bytes");
  }
}

TEST_P(FsContract, StatTellsKindSizeAndLastWriteTime) {
  const std::string file = path("photo.jpg");
  ASSERT_TRUE(make_file(file, std::string(12345, 'x')));
  Status st;
  File f = fs().fs_open_exclusive(file, st);
  ASSERT_TRUE(f.valid());
  // Before 1970 too: the time is rounded down to whole seconds on both systems.
  for (std::int64_t t : {std::int64_t{1714397045}, std::int64_t{-86400}}) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(fs().fs_set_mtime(f, t).ok());
    // The file is still held exclusively by f at this point, so asking about it by path must work
    // without opening it in a way the holder refuses.
    std::optional<EntryInfo> info = fs().fs_stat(file);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->kind, EntryKind::file);
    EXPECT_EQ(info->size, 12345);
    EXPECT_EQ(info->mtime, t);
  }
  fs().fs_close(f);

  const std::string dir = path("sub");
  ASSERT_TRUE(fs().fs_make_dir(dir).ok());
  std::optional<EntryInfo> d = fs().fs_stat(dir);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->kind, EntryKind::directory);

  EXPECT_FALSE(fs().fs_stat(path("missing")).has_value());
  // A missing parent folder gives the same empty answer as a missing last name.
  EXPECT_FALSE(
      fs().fs_stat(path("missing") + platform().sys->sys_path_separator() + "x").has_value());
}

// What a sender compares to tell a file rewritten while it was read: the whole-second time
// cannot, as a rewrite of the same size within that second leaves it as it was.
TEST_P(FsContract, StatSeesARewriteOfTheSameSizeInItsTimes) {
  const std::string file = path("photo.jpg");
  ASSERT_TRUE(make_file(file, std::string(4096, 'a')));
  Status st;
  File f = fs().fs_open_exclusive(file, st);
  ASSERT_TRUE(f.valid());
  for (std::int64_t t : {std::int64_t{1714397045}, std::int64_t{-86400}}) {
    ASSERT_TRUE(fs().fs_set_mtime(f, t).ok());
    std::optional<EntryInfo> set = fs().fs_stat(file);
    ASSERT_TRUE(set.has_value());
    // For 1714397045 this is 1714397045000000000, which fits in 64 bits. The negative time must
    // keep its sign in nanoseconds: -86400 becomes -86400000000000.
    EXPECT_EQ(set->mtime_ns, t * 1'000'000'000) << "the same instant as mtime, in nanoseconds";
  }
  fs().fs_close(f);

  // The last round above left the write time a day before 1970, so a rewrite now is sure to move
  // it. The change time was set moments ago and is the one that may need a further clock tick.
  const std::optional<EntryInfo> before = fs().fs_stat(file);
  ASSERT_TRUE(before.has_value());
  EXPECT_NE(before->ctime_ns, 0);
  // In place, as an editor that rewrites a file does. The file system's clock may tick
  // coarsely, so it is rewritten until a tick has passed.
  std::optional<EntryInfo> after;
  // At 5 ms a round this sleeps for about 2 seconds before it gives up, and the checks after the
  // loop then report which time stood still.
  for (int round = 0; round < 400; ++round) {
    File w = fs().fs_open_exclusive(file, st);
    ASSERT_TRUE(w.valid());
    ASSERT_TRUE(fs().fs_seek(w, 0).ok());
    // The letter alternates between b and c, so a rewrite differs from the content before it while
    // the size stays at 4096 bytes.
    ASSERT_TRUE(write_all(w, std::string(4096, static_cast<char>('b' + round % 2))));
    fs().fs_close(w);
    after = fs().fs_stat(file);
    ASSERT_TRUE(after.has_value());
    if (after->ctime_ns != before->ctime_ns && after->mtime_ns != before->mtime_ns) break;
    platform().sys->sys_sleep_ms(5);
  }
  EXPECT_EQ(after->size, before->size);
  EXPECT_NE(after->mtime_ns, before->mtime_ns);
  EXPECT_NE(after->ctime_ns, before->ctime_ns);
  // Integer division cuts towards zero, which equals rounding down here because the rewrite set a
  // present-day, positive time.
  EXPECT_EQ(after->mtime, after->mtime_ns / 1'000'000'000) << "whole seconds, rounded down";
}

TEST_P(FsContract, ListDirNamesEveryEntryOnceWithWhatItIs) {
  const std::string dir = path("Fotos_ä");
  ASSERT_TRUE(fs().fs_make_dir(dir).ok());
  std::optional<std::vector<DirEntry>> empty = fs().fs_list_dir(dir);
  ASSERT_TRUE(empty.has_value()) << "an empty folder lists, with no . or ..";
  EXPECT_TRUE(empty->empty());

  const char sep = platform().sys->sys_path_separator();
  // The names use UTF-8 characters of one to four bytes, so a layer that converts them to another
  // encoding and back must get them all through unchanged.
  const std::set<std::string> names = {"a.jpg", "Grüße✓.txt", "\xF0\x9F\x93\xB7 photo.jpg",
                                       "inner"};
  for (const std::string& n : names) {
    // The files hold their own name as content, so the expected size follows from the entry: 5 for
    // "a.jpg", and 14 bytes, not 10 characters, for "Grüße✓.txt".
    if (n == "inner") ASSERT_TRUE(fs().fs_make_dir(dir + sep + n).ok());
    else ASSERT_TRUE(make_file(dir + sep + n, n));
  }
  Status st;
  File f = fs().fs_open_exclusive(dir + sep + "a.jpg", st);
  ASSERT_TRUE(f.valid());
  // One file gets a known time, so the listing is checked against a fixed value as well as against
  // fs_stat.
  ASSERT_TRUE(fs().fs_set_mtime(f, 1714397045).ok());
  fs().fs_close(f);

  std::optional<std::vector<DirEntry>> listed = fs().fs_list_dir(dir);
  ASSERT_TRUE(listed.has_value());
  // Counted on the list itself, since the set filled below would swallow a name listed twice.
  EXPECT_EQ(listed->size(), names.size()) << "no name twice, nothing extra";
  std::set<std::string> got;
  for (const DirEntry& e : *listed) {
    SCOPED_TRACE(e.name);
    got.insert(e.name);
    // The same as fs_stat says of the entry.
    std::optional<EntryInfo> by_path = fs().fs_stat(dir + sep + e.name);
    ASSERT_TRUE(by_path.has_value());
    EXPECT_EQ(e.is_dir, by_path->kind == EntryKind::directory);
    EXPECT_EQ(e.is_file, by_path->kind == EntryKind::file);
    // The test makes plain files and one folder, no links, so the flag must stay off for all of
    // them.
    EXPECT_FALSE(e.is_link);
    EXPECT_EQ(e.is_dir, e.name == "inner");
    if (e.is_file) {
      EXPECT_EQ(e.size, static_cast<std::int64_t>(e.name.size()));
      EXPECT_EQ(e.mtime, by_path->mtime);
    }
    if (e.name == "a.jpg") {
      EXPECT_EQ(e.mtime, 1714397045);
    }
  }
  EXPECT_EQ(got, names);
  // With a trailing separator it is the same folder.
  EXPECT_EQ(fs().fs_list_dir(dir + sep).value_or(std::vector<DirEntry>{}).size(), names.size());

  EXPECT_FALSE(fs().fs_list_dir(path("missing")).has_value());
  EXPECT_FALSE(fs().fs_list_dir(dir + sep + "a.jpg").has_value()) << "a file is no folder";
}

TEST_P(FsContract, NonAsciiNamesKeepTheirUtf8Bytes) {
  const std::string names[] = {"Grüße✓.txt", "\xF0\x9F\x93\xB7 photo.jpg", "日本語"};
  const std::string dir = path("Fotos_äö");
  ASSERT_TRUE(fs().fs_make_dir(dir).ok());
  const char sep = platform().sys->sys_path_separator();
  std::set<std::string> expected;
  for (const std::string& name : names) {
    ASSERT_TRUE(make_file(dir + sep + name, name));
    EXPECT_TRUE(fs().fs_exists(dir + sep + name)) << name;
    EXPECT_EQ(content(dir + sep + name), name);
    expected.insert(name);
  }
  // The rename takes non-ASCII characters in the folder and in both names, so its two paths go
  // through the same conversion as the paths used for creating and opening.
  ASSERT_TRUE(fs().fs_rename_noreplace(dir + sep + names[0], dir + sep + "Straße.txt").ok());
  expected.erase(names[0]);
  expected.insert("Straße.txt");

  // What the operating system itself lists, compared byte for byte.
  std::set<std::string> listed;
  std::error_code ec;
  // On an error the iterator equals the end and the loop does not run; ec, checked right after,
  // tells that apart from an empty folder. Comparing bytes also catches a layer that stores "ü" as
  // a letter plus a combining mark.
  for (const auto& e : std::filesystem::directory_iterator(to_fs_path(dir), ec))
    listed.insert(to_utf8(e.path().filename()));
  ASSERT_FALSE(ec);
  EXPECT_EQ(listed, expected);
}

TEST_P(FsContract, FullPathResolvesAgainstTheCurrentDirectory) {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  ASSERT_FALSE(ec);
  // The file need not exist: the name is joined to the current directory without looking at the
  // disk for it, unlike fs_real_path, which reports a missing file.
  EXPECT_EQ(fs().fs_full_path("home.cfg"), to_utf8(cwd / "home.cfg"));
  // The ".." is folded in the text, so "sub" does not have to exist either.
  EXPECT_EQ(fs().fs_full_path("sub/../cfg.txt"), to_utf8(cwd / "cfg.txt"));
  // A path that is absolute and has nothing to fold comes back as it was.
  EXPECT_EQ(fs().fs_full_path(path("x.cfg")), path("x.cfg"));
  EXPECT_FALSE(fs().fs_full_path("").has_value());
}

// Registers the tests above once per entry of kLayers; layer_name ends the test name with "os" or
// "fault_double", which tells in a report which layer broke a promise.
INSTANTIATE_TEST_SUITE_P(Layers, FsContract, ::testing::ValuesIn(kLayers), layer_name);

}  // namespace
}  // namespace qn::test
