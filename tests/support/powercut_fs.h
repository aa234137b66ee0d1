// A file system in memory that knows what the code has made durable, and can lose the
// power after any operation.
//
// The model is the strict one portable code must assume. A file's bytes and size become
// durable at a flush of that file (fs_flush). A name created, moved or removed in a folder
// becomes durable when that folder is flushed (fs_flush_dir); the calls whose contract
// promises a flush get exactly that one: fs_rename_noreplace and fs_replace flush the
// folder of their destination, as a second step after the move. Anything else may be lost:
// after a cut, each folder holds the names it held at its last flush, and a file holds
// what its last flush left, or (for a file grown since) its grown size with zeros or only
// part of the new bytes behind.
//
//   PowerCutFs fs;                 // "/" exists and is durable
//   fs.cut_after(12);              // the 13th changing call finds the power gone
//   ... run the code ...
//   fs.restart(kCutImages[0]);     // the disk as it comes back; everything on it durable
//   fs.crash();                    // or only the process died: nothing more is durable
//
// Paths are absolute and '/' separated (a '\\' separates too). Calls from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace qn::test {

// Which names a folder holds when the power comes back.
enum class NamesAfterCut {
  flushed,  // only those its last flush saw: the strict case
  all,      // every change made it to the disk
  ghosts,   // every name ever made there: additions made it, removals did not
};

// What a file holds when the power comes back, of what was written after its last flush.
enum class DataAfterCut {
  lost,       // nothing: the flushed bytes and size
  zero_tail,  // a grown file keeps its size, but the bytes past the flushed size are zeros
  torn,       // the writes got half way: the new bytes up to half of what it grew by
};

struct CutImage {
  NamesAfterCut names;
  DataAfterCut data;
  const char* label;
};

// Every way the disk may come back that the crash tests try.
inline constexpr CutImage kCutImages[] = {
    {NamesAfterCut::flushed, DataAfterCut::lost, "flushed names, unflushed data lost"},
    {NamesAfterCut::flushed, DataAfterCut::zero_tail, "flushed names, zero-filled tails"},
    {NamesAfterCut::all, DataAfterCut::lost, "every name, unflushed data lost"},
    {NamesAfterCut::all, DataAfterCut::zero_tail, "every name, zero-filled tails"},
    {NamesAfterCut::all, DataAfterCut::torn, "every name, torn tails"},
    {NamesAfterCut::ghosts, DataAfterCut::lost, "removed and moved-away names back"},
};

class PowerCutFs final : public Fs {
 public:
  PowerCutFs();

  // Set-up, outside the power's count: a folder (and those above it) or a file, durable.
  void put_dir(const std::string& path);
  void put_file(const std::string& path, const std::string& bytes);

  // The power goes once `ops` more changing calls have been made: the next changing call
  // (and every call of any kind after it) fails as on a dead machine. Negative: never.
  void cut_after(std::int64_t ops);
  bool powered() const;
  // Changing calls made since the last restart (or construction), and one line each.
  std::int64_t ops() const;
  std::vector<std::string> trace() const;
  // One file or folder, as the code sees it and as its last flush left it.
  struct Node {
    bool dir = false;
    std::string data;                          // a file's bytes as readers see them
    std::string durable;                       // what its last flush made durable
    std::map<std::string, int> names;          // a folder's entries as the code sees them
    std::map<std::string, int> durable_names;  // as its last flush saw them
    std::int64_t mtime = 0;
    std::int64_t touched = 0;
  };
  // Everything on the disk and in its caches, to bring back after one cut in several ways.
  using Disk = std::vector<Node>;  // [0] is "/"
  Disk disk() const;
  // The disk as it comes back after the cut (or now): the folders and files image keeps,
  // all of it durable; no file is open, the power is on and its count starts again.
  void restart(const CutImage& image);
  void restart(const Disk& at_cut, const CutImage& image);
  // The process died (a crash, a kill) with the power on, after the calls it made (stop it
  // with cut_after first): every name and byte stays as the code saw them, nothing more
  // becomes durable, no file is open, and the count starts again for the next run. Or the
  // disk such a death left (one taken with disk()), brought back as it was.
  void crash();
  void crash(const Disk& at_crash);
  // Tells disks apart by every folder and file the code sees now, with its bytes.
  std::size_t fingerprint() const;

  // What the code sees now, for the checks: a file's bytes, and every file below dir
  // (paths, sorted) with its bytes.
  std::optional<std::string> read(const std::string& path) const;
  std::map<std::string, std::string> files_below(const std::string& dir) const;

  File fs_open_read(const std::string& path, Status* status) noexcept override;
  File fs_open_exclusive(const std::string& path, Status& status) noexcept override;
  File fs_create_new(const std::string& path, const std::string& like,
                     Status& status) noexcept override;
  std::optional<std::int64_t> fs_size(File f) noexcept override;
  Status fs_seek(File f, std::int64_t offset) noexcept override;
  Status fs_truncate(File f, std::int64_t size) noexcept override;
  IoResult fs_read(File f, void* buf, std::size_t n) noexcept override;
  IoResult fs_write(File f, const void* buf, std::size_t n) noexcept override;
  Status fs_set_mtime(File f, std::int64_t unix_seconds) noexcept override;
  Status fs_flush(File f) noexcept override;
  Status fs_flush_dir(const std::string& dir) noexcept override;
  void fs_start_writeback(File, std::int64_t, std::int64_t) noexcept override {}
  void fs_close(File f) noexcept override;
  AppendResult fs_append(const std::string& path, std::string_view data,
                         bool line_start) noexcept override;
  Status fs_make_dir(const std::string& path) noexcept override;
  Status fs_remove(const std::string& path) noexcept override;
  Status fs_rename_noreplace(const std::string& src, const std::string& dst) noexcept override;
  Status fs_move_noreplace(const std::string& src, const std::string& dst) noexcept override;
  Status fs_replace(const std::string& src, const std::string& dst) noexcept override;
  Status fs_make_private(const std::string& path) noexcept override;
  bool fs_exists(const std::string& path) noexcept override;
  std::optional<std::vector<DirEntry>> fs_list_dir(const std::string& dir) noexcept override;
  NameLimit fs_name_limit(const std::string&) noexcept override { return {}; }
  std::optional<std::int64_t> fs_free_space(const std::string& dir) noexcept override;
  std::optional<EntryInfo> fs_stat(const std::string& path) noexcept override;
  std::optional<std::string> fs_full_path(const std::string& path) noexcept override;
  std::optional<std::string> fs_real_path(const std::string& path,
                                          Status& status) noexcept override;
  std::uint32_t fs_condition_code(FsCondition c) noexcept override;

 private:
  struct Open {
    int node = -1;
    std::size_t pos = 0;
    bool exclusive = false;
  };
  struct Where {
    int parent = -1;  // the folder that holds (or would hold) the name; -1: none
    std::string name;
    int node = -1;  // what stands there; -1: nothing
  };

  Where locate(const std::string& path) const;
  // Counts a changing call; false when the power is gone (now or before).
  bool step(const char* what, const std::string& path);
  bool held(int node) const;
  int new_node(bool dir);
  Open* find(File f);
  // The move both renames share, mu_ held; durable only when a flush follows.
  Status move_locked(const std::string& src, const std::string& dst);

  mutable std::mutex mu_;
  Disk nodes_;
  std::map<std::intptr_t, Open> open_;
  std::intptr_t next_handle_ = 1;
  std::int64_t ops_ = 0;
  std::int64_t cut_after_ = -1;
  bool powered_ = true;
  std::vector<std::string> trace_;
};

}  // namespace qn::test
