// Files and directories. Paths are UTF-8 text; win32/ widens them at the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace qn {

struct IoResult {
  std::size_t bytes = 0;  // bytes read or written
  Status status;          // Err::ok unless the call failed
};

struct AppendResult {
  Status open;  // the open (or creation) of the file
  std::size_t written = 0;
};

// The longest name (one path component) a directory takes, and what the length counts.
struct NameLimit {
  std::size_t max = 255;
  bool utf16_units = false;  // UTF-16 units (Windows); else bytes of the UTF-8 name
};

// One entry of a directory listing.
struct DirEntry {
  std::string name;
  bool is_dir = false;   // a directory (links are not followed)
  bool is_file = false;  // a regular file
  std::int64_t size = 0;
  // When the file was last written or changed, in seconds since 1970-01-01 UTC: its status
  // change time (which setting the last-write time moves too), on Windows the latest of
  // its creation, last-write and change times.
  std::int64_t touched = 0;
  // For a program that walks a tree without following links: a symbolic link (POSIX) or a
  // symbolic link or junction (Windows), neither file nor directory here.
  bool is_link = false;
  std::int64_t mtime = 0;  // last write, whole seconds since 1970-01-01 UTC, rounded down
};

// Conditions that portable code finds itself, where no platform call failed, but logs with
// the code the system gives for the same condition.
enum class FsCondition {
  exists,         // every candidate name is taken
  name_too_long,  // a path is longer than its limit
};

enum class EntryKind { file, directory, link, other };

// What stands at a path, for a program that walks a tree and offers its files.
struct EntryInfo {
  EntryKind kind = EntryKind::other;
  std::int64_t size = 0;   // bytes, for a file
  std::int64_t mtime = 0;  // last write, whole seconds since 1970-01-01 UTC, rounded down
  // For telling whether a file was written to while it was read: the last write and the
  // last status change (POSIX st_ctim; Windows ChangeTime), in nanoseconds since
  // 1970-01-01 UTC at the file system's resolution (100 ns on Windows). ctime_ns is 0 when
  // the system cannot give it.
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  // Someone besides the owner may read it: group or other read bits on POSIX; on Windows an
  // allowing entry for Everyone, Users or Authenticated Users (or no access list at all).
  bool others_may_read = false;
};
class Fs {
 public:
  virtual ~Fs() = default;

  // Opens an existing file for reading; other readers and writers are not excluded.
  virtual File fs_open_read(const std::string& path, Status* status = nullptr) noexcept = 0;
  // Opens or creates a file for reading and writing, held exclusively until closed:
  // a second exclusive open of the same file, from any thread or process of ours, fails
  // with Err::sharing (share mode 0 on Windows; flock LOCK_EX|LOCK_NB on POSIX).
  virtual File fs_open_exclusive(const std::string& path, Status& status) noexcept = 0;
  // Creates path as a new, empty file open for reading and writing, for a file that holds
  // keys until it takes another file's place. Fails with Err::exists when anything stands
  // at path, a symbolic link (Windows: any reparse point) included, which is never
  // followed. With like empty the file is its owner's alone (POSIX: mode 0600); otherwise
  // it has the group and permission bits of the file like names (POSIX). Either holds
  // before the call returns, whatever the umask. On Windows the file takes the ACL its
  // folder passes on and no other opener may share it until it is closed. A failure
  // leaves nothing at path. Any thread.
  virtual File fs_create_new(const std::string& path, const std::string& like,
                             Status& status) noexcept = 0;
  virtual std::optional<std::int64_t> fs_size(File f) noexcept = 0;
  // Sets the file position.
  virtual Status fs_seek(File f, std::int64_t offset) noexcept = 0;
  // Cuts (or extends) the file to size and leaves the position there.
  virtual Status fs_truncate(File f, std::int64_t size) noexcept = 0;
  // One read at the file position; 0 bytes at end of file. EINTR is retried.
  virtual IoResult fs_read(File f, void* buf, std::size_t n) noexcept = 0;
  // One write at the file position; may store fewer bytes than given (a short write is a
  // normal result, not hidden). EINTR is retried.
  virtual IoResult fs_write(File f, const void* buf, std::size_t n) noexcept = 0;
  // Sets the last-write time to unix_seconds (seconds since 1970-01-01 UTC).
  virtual Status fs_set_mtime(File f, std::int64_t unix_seconds) noexcept = 0;
  // Makes the file's bytes and size durable: once it returns ok they survive a power cut or
  // a crash of the system (POSIX fsync; Windows FlushFileBuffers, which writes the file's
  // data and metadata and has the disk empty its cache). The file's name is not made
  // durable by it: that takes a flush of its folder, or a call that promises one.
  virtual Status fs_flush(File f) noexcept = 0;
  // Makes the names in dir durable: what was created, moved in or out, or removed there
  // before the call survives a power cut or a system crash as it stands now (POSIX fsync of
  // the directory; Windows FlushFileBuffers on the directory opened for adding entries, as
  // NTFS allows). A file system that cannot flush a directory at all (fsync refused with
  // EINVAL; Windows ERROR_INVALID_FUNCTION) counts as done: nothing more can be had there.
  // Other failures are reported (Err::not_found when dir is missing), and the names may
  // then be lost. Any thread.
  virtual Status fs_flush_dir(const std::string& dir) noexcept = 0;
  // Makes the bytes and size of the existing file at path durable, as fs_flush does, for a
  // caller that holds no handle: opens it for writing without excluding other readers and
  // appenders (POSIX: for reading, which fsync takes), flushes and closes it. Never creates
  // the file (Err::not_found when nothing is there); anything but a regular file is refused
  // without blocking. Any thread. The default, for doubles of the server, flushes through
  // fs_open_read and fs_flush.
  virtual Status fs_flush_file(const std::string& path) noexcept {
    Status st;
    File f = fs_open_read(path, &st);
    if (!f.valid()) return st;
    st = fs_flush(f);
    fs_close(f);
    return st;
  }
  // Starts writing [offset, offset+len) to the disk without waiting and without promising
  // anything, so a later fs_flush has less left to do. A hint; may do nothing.
  virtual void fs_start_writeback(File f, std::int64_t offset, std::int64_t len) noexcept = 0;
  virtual void fs_close(File f) noexcept = 0;

  // Opens path for appending only (created when missing; others may read and append
  // meanwhile), writes data with one write call, and closes it. With line_start, an LF is
  // put before data when the file is not empty and its last byte is not LF. Anything but a
  // regular file under the name (a FIFO, a device, a directory) is refused without blocking.
  virtual AppendResult fs_append(const std::string& path, std::string_view data,
                                 bool line_start) noexcept = 0;
  // Creates one directory (the last level only). Its name is durable only once its parent
  // has been flushed (fs_flush_dir).
  virtual Status fs_make_dir(const std::string& path) noexcept = 0;
  virtual Status fs_remove(const std::string& path) noexcept = 0;
  // Moves src to dst and never replaces: Err::exists when dst exists, Err::sharing when
  // another opener holds src exclusively. Never copies; returns once the move is durable:
  // dst's folder is flushed as by fs_flush_dir (the old name, when src's folder is another
  // one, is not). When that flush fails, the failure is reported with the file at dst.
  virtual Status fs_rename_noreplace(const std::string& src, const std::string& dst) noexcept = 0;
  // The same move, returning as soon as it is made and before it is durable: the caller
  // flushes dst's folder (fs_flush_dir) before relying on it. For a caller that serialises
  // its moves and must not make the others wait for the disk.
  virtual Status fs_move_noreplace(const std::string& src, const std::string& dst) noexcept = 0;
  // Puts src in dst's place in one step: a reader of dst finds the old file or the new one,
  // never a mix or nothing. The new file keeps dst's owner and mode (POSIX) or its ACL
  // (Windows). dst must exist. Returns once the replace is durable, dst's folder flushed as
  // by fs_flush_dir. A failure before the move leaves both files as they were; a failed
  // flush is reported with src already in dst's place.
  virtual Status fs_replace(const std::string& src, const std::string& dst) noexcept = 0;
  // Limits a file the caller has just created to its owner (mode 0600 on POSIX), for files
  // that hold keys. On Windows the file keeps the ACL it inherits from its folder.
  virtual Status fs_make_private(const std::string& path) noexcept = 0;
  // True when something (file or directory) stands at path.
  virtual bool fs_exists(const std::string& path) noexcept = 0;
  // The entries of dir, without "." and ".."; nothing when dir cannot be listed.
  virtual std::optional<std::vector<DirEntry>> fs_list_dir(const std::string& dir) noexcept = 0;
  // The name limit of the file system holding dir (an existing directory).
  virtual NameLimit fs_name_limit(const std::string& dir) noexcept = 0;
  // Free bytes available to the caller on the volume holding dir.
  virtual std::optional<std::int64_t> fs_free_space(const std::string& dir) noexcept = 0;
  // Both OS layers implement it; the default, for doubles of the server, finds nothing.
  // What stands at path, not following a final symbolic link (POSIX) or symbolic link or
  // junction (Windows), which are reported as EntryKind::link. Nothing when nothing stands there or
  // it cannot be examined.
  virtual std::optional<EntryInfo> fs_stat(const std::string& /*path*/) noexcept {
    return std::nullopt;
  }
  // Absolute form of path, resolved against the current directory.
  virtual std::optional<std::string> fs_full_path(const std::string& path) noexcept = 0;
  // The absolute path of what path names, every symbolic link (Windows: symbolic link or
  // junction) on the way resolved, so a file written beside it lies in the same folder as
  // the file itself. Nothing when it cannot be resolved, with status saying why
  // (Err::not_found when nothing stands there or a link leads nowhere). Any thread.
  virtual std::optional<std::string> fs_real_path(const std::string& path,
                                                  Status& status) noexcept = 0;
  // The native code for c, as a failed call of this layer would carry it in Status::code
  // (EEXIST or ERROR_ALREADY_EXISTS, ...), so log lines read the same either way.
  virtual std::uint32_t fs_condition_code(FsCondition c) noexcept = 0;
};

}  // namespace qn
