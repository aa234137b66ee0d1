#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <new>
#include <string>

#include "platform/no_destructor.h"
#include "platform/posix/posix.h"

namespace qn::posix {
namespace {

int fd_of(File f) { return static_cast<int>(f.value); }

int open_retry(const char* path, int flags, mode_t mode = 0) {
  return retry_eintr([&] { return ::open(path, flags | O_CLOEXEC, mode); });
}

bool try_flock(int fd, int op) {
  return retry_eintr([&] { return ::flock(fd, op | LOCK_NB); }) == 0;
}

// The exclusive lock stands in for a Windows share mode of 0. flock locks belong to the open
// file description, so two opens in this one process exclude each other too.
bool lock_exclusive(int fd) { return try_flock(fd, LOCK_EX); }

// Readers take a shared lock: like an open on Windows, a read fails while an exclusive
// holder has the file, and an exclusive open fails while someone reads it.
bool lock_shared(int fd) { return try_flock(fd, LOCK_SH); }

Status lock_failure(int fd) {
  int e = errno;
  ::close(fd);
  return {e == EWOULDBLOCK ? Err::sharing : Err::other, static_cast<std::uint32_t>(e)};
}

// True when fd still is the file that path names (a rename may have moved it meanwhile).
bool still_named(int fd, const std::string& path) {
  struct stat by_fd, by_path;
  return ::fstat(fd, &by_fd) == 0 && ::stat(path.c_str(), &by_path) == 0 &&
         by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Nanoseconds since 1970, held at the ends of the range (beyond the years 1677 to 2262).
std::int64_t nanoseconds_of(const struct timespec& t) {
  constexpr std::int64_t kNs = 1'000'000'000;
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / kNs - 1;
  const auto sec = static_cast<std::int64_t>(t.tv_sec);
  if (sec > kMaxSeconds) return kMaxSeconds * kNs;
  if (sec < -kMaxSeconds) return -kMaxSeconds * kNs;
  return sec * kNs + static_cast<std::int64_t>(t.tv_nsec);
}

EntryInfo info_of(const struct stat& st) {
  EntryInfo info;
  if (S_ISREG(st.st_mode)) info.kind = EntryKind::file;
  else if (S_ISDIR(st.st_mode)) info.kind = EntryKind::directory;
  else if (S_ISLNK(st.st_mode)) info.kind = EntryKind::link;
  info.size = static_cast<std::int64_t>(st.st_size);
  info.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);  // tv_nsec >= 0: rounded down
  info.mtime_ns = nanoseconds_of(st.st_mtim);
  info.ctime_ns = nanoseconds_of(st.st_ctim);
  return info;
}

// The names made, moved or removed in dir become durable. EINVAL: the file system cannot
// flush a directory at all, and nothing more can be had there.
Status sync_dir(const std::string& dir) {
  const int fd = open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return status_from_errno(errno);
  Status st;
  if (::fsync(fd) != 0 && errno != EINVAL) st = status_from_errno(errno);
  ::close(fd);
  return st;
}

class PosixFs final : public Fs {
 public:
  File fs_open_read(const std::string& path, Status* status) noexcept override {
    // O_NONBLOCK: a FIFO standing under a file's name must not hang the caller in open.
    int fd = open_retry(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
      if (status) *status = status_from_errno(errno);
      return {};
    }
    struct stat st {};
    // Only regular files are files here: Windows cannot open a directory as one either.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      const int e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      if (status) *status = {Err::other, static_cast<std::uint32_t>(e)};
      return {};
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!lock_shared(fd)) {
      Status st2 = lock_failure(fd);
      if (status) *status = st2;
      return {};
    }
    if (status) *status = {};
    return File{fd};
  }

  File fs_open_exclusive(const std::string& path, Status& status) noexcept override {
    for (int attempt = 0; attempt < 8; ++attempt) {
      int fd = open_retry(path.c_str(), O_RDWR | O_CREAT, 0644);
      if (fd < 0) {
        status = status_from_errno(errno);
        return {};
      }
      if (!lock_exclusive(fd)) {
        status = lock_failure(fd);
        return {};
      }
      // The lock is taken after the open: if the file was moved away in between, this
      // handle holds the moved file, not the one the path names now. Open again.
      if (still_named(fd, path)) {
        status = {};
        return File{fd};
      }
      ::close(fd);
    }
    status = {Err::other, EAGAIN};
    return {};
  }

  File fs_create_new(const std::string& path, const std::string& like,
                     Status& status) noexcept override {
    mode_t mode = 0600;
    gid_t group = static_cast<gid_t>(-1);
    if (!like.empty()) {
      struct stat st;
      if (::stat(like.c_str(), &st) != 0) {
        status = status_from_errno(errno);
        return {};
      }
      mode = st.st_mode & 0777;
      group = st.st_gid;
    }
    // O_EXCL takes only a free name and never follows a link standing there; O_NOFOLLOW
    // says so once more. The owner's bits alone at first: the group's mean something only
    // once the group is like's, and the umask may have narrowed what open granted.
    const int fd = open_retry(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode & 0700);
    if (fd < 0) {
      status = status_from_errno(errno);
      return {};
    }
    struct stat now;
    int failed = 0;
    if (::fstat(fd, &now) != 0) {
      failed = errno;
    } else if (!like.empty() && now.st_gid != group &&
               ::fchown(fd, static_cast<uid_t>(-1), group) != 0) {
      failed = errno;
    } else if (::fchmod(fd, mode) != 0) {
      failed = errno;
    }
    if (failed != 0) {
      ::close(fd);
      ::unlink(path.c_str());
      status = status_from_errno(failed);
      return {};
    }
    status = {};
    return File{fd};
  }

  std::optional<std::int64_t> fs_size(File f) noexcept override {
    struct stat st;
    if (::fstat(fd_of(f), &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
  }

  Status fs_seek(File f, std::int64_t offset) noexcept override {
    if (::lseek(fd_of(f), offset, SEEK_SET) < 0) return status_from_errno(errno);
    return {};
  }

  Status fs_truncate(File f, std::int64_t size) noexcept override {
    if (::ftruncate(fd_of(f), size) != 0) return status_from_errno(errno);
    return fs_seek(f, size);
  }

  IoResult fs_read(File f, void* buf, std::size_t n) noexcept override {
    const ssize_t r = retry_eintr([&] { return ::read(fd_of(f), buf, n); });
    if (r < 0) return {0, status_from_errno(errno)};
    return {static_cast<std::size_t>(r), {}};
  }

  IoResult fs_write(File f, const void* buf, std::size_t n) noexcept override {
    const ssize_t r = retry_eintr([&] { return ::write(fd_of(f), buf, n); });
    if (r < 0) return {0, status_from_errno(errno)};
    return {static_cast<std::size_t>(r), {}};
  }

  Status fs_set_mtime(File f, std::int64_t unix_seconds) noexcept override {
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(unix_seconds);
    times[1].tv_nsec = 0;
    if (::futimens(fd_of(f), times) != 0) return status_from_errno(errno);
    return {};
  }

  Status fs_flush(File f) noexcept override {
    if (::fsync(fd_of(f)) != 0) return status_from_errno(errno);
    return {};
  }

  Status fs_flush_dir(const std::string& dir) noexcept override { return sync_dir(dir); }

  Status fs_flush_file(const std::string& path) noexcept override {
    // fsync takes a descriptor opened for reading; O_NONBLOCK keeps a FIFO from hanging it.
    const int fd = open_retry(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return status_from_errno(errno);
    struct stat kind {};
    Status st;
    if (::fstat(fd, &kind) != 0) st = status_from_errno(errno);
    else if (!S_ISREG(kind.st_mode))
      st = {Err::other, static_cast<std::uint32_t>(S_ISDIR(kind.st_mode) ? EISDIR : EINVAL)};
    else if (::fsync(fd) != 0) st = status_from_errno(errno);
    ::close(fd);
    return st;
  }

  void fs_start_writeback(File f, std::int64_t offset, std::int64_t len) noexcept override {
    ::sync_file_range(fd_of(f), offset, len, SYNC_FILE_RANGE_WRITE);
  }

  void fs_close(File f) noexcept override {
    if (f.valid()) ::close(fd_of(f));
  }

  AppendResult fs_append(const std::string& path, std::string_view data,
                         bool line_start) noexcept override {
    AppendResult result;
    // O_NONBLOCK: a FIFO under the name must not hang the caller in open (one without a
    // reader fails with ENXIO); anything but a regular file is then refused, as Windows
    // cannot append to one either.
    int fd = open_retry(path.c_str(),
                        (line_start ? O_RDWR : O_WRONLY) | O_APPEND | O_CREAT | O_NONBLOCK, 0644);
    if (fd < 0) {
      result.open = status_from_errno(errno);
      return result;
    }
    struct stat kind {};
    if (::fstat(fd, &kind) != 0 || !S_ISREG(kind.st_mode)) {
      ::close(fd);
      result.open = {Err::other,
                     static_cast<std::uint32_t>(S_ISDIR(kind.st_mode) ? EISDIR : EINVAL)};
      return result;
    }
    // O_NONBLOCK changes nothing for a regular file, so it stays set; the size is the one
    // just read, as good as a second look (another appender may add a line either way).
    std::string joined;
    std::string_view out = data;
    if (line_start) {
      char last = '\n';
      if (kind.st_size > 0 && ::pread(fd, &last, 1, kind.st_size - 1) == 1 && last != '\n') {
        joined.reserve(data.size() + 1);
        joined.push_back('\n');
        joined.append(data);
        out = joined;
      }
    }
    const ssize_t r = retry_eintr([&] { return ::write(fd, out.data(), out.size()); });
    std::size_t extra = out.size() - data.size();
    result.written =
        r < 0 || static_cast<std::size_t>(r) < extra ? 0 : static_cast<std::size_t>(r) - extra;
    ::close(fd);
    return result;
  }

  Status fs_make_dir(const std::string& path) noexcept override {
    if (::mkdir(path.c_str(), 0755) != 0) return status_from_errno(errno);
    return {};
  }

  Status fs_remove(const std::string& path) noexcept override {
    // Windows refuses to delete a file another opener holds; so do we, by its lock.
    int fd = open_retry(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd >= 0 && !lock_exclusive(fd)) return lock_failure(fd);
    Status st;
    if (::unlink(path.c_str()) != 0) st = status_from_errno(errno);
    if (fd >= 0) ::close(fd);
    return st;
  }

  Status fs_rename_noreplace(const std::string& src, const std::string& dst) noexcept override {
    const Status st = fs_move_noreplace(src, dst);
    return st.ok() ? sync_dir(parent_of(dst)) : st;
  }

  Status fs_move_noreplace(const std::string& src, const std::string& dst) noexcept override {
    // A POSIX rename succeeds on a file another worker holds open; Windows refuses it. Hold
    // the source's lock across the move so both builds refuse alike.
    int fd = open_retry(src.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return status_from_errno(errno);
    if (!lock_exclusive(fd)) return lock_failure(fd);
    Status st;
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) != 0) {
      int e = errno;
      if (e == EINVAL || e == ENOSYS || e == ENOTSUP) {
        // The file system lacks the flag: link refuses an existing name just the same.
        if (::link(src.c_str(), dst.c_str()) != 0) {
          st = status_from_errno(errno);
        } else {
          ::unlink(src.c_str());
        }
      } else {
        st = status_from_errno(e);
      }
    }
    ::close(fd);
    return st;
  }

  Status fs_replace(const std::string& src, const std::string& dst_named) noexcept override {
    // Through a symbolic link the file it names is replaced, not the link.
    char* real = ::realpath(dst_named.c_str(), nullptr);
    if (!real) return status_from_errno(errno);
    const std::string dst = real;
    std::free(real);
    struct stat old;
    if (::stat(dst.c_str(), &old) != 0) return status_from_errno(errno);
    int fd = open_retry(src.c_str(), O_RDONLY);
    if (fd < 0) return status_from_errno(errno);
    // Owner first: chown may clear set-id bits, which the chmod then puts back.
    struct stat now;
    Status st;
    if (::fstat(fd, &now) != 0) {
      st = status_from_errno(errno);
    } else if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
               ::fchown(fd, old.st_uid, old.st_gid) != 0) {
      st = status_from_errno(errno);
    } else if (::fchmod(fd, old.st_mode & 07777) != 0) {
      st = status_from_errno(errno);
    }
    ::close(fd);
    if (!st.ok()) return st;
    if (::rename(src.c_str(), dst.c_str()) != 0) return status_from_errno(errno);
    return sync_dir(parent_of(dst));
  }

  Status fs_make_private(const std::string& path) noexcept override {
    if (::chmod(path.c_str(), 0600) != 0) return status_from_errno(errno);
    return {};
  }

  bool fs_exists(const std::string& path) noexcept override {
    struct stat st;
    // lstat: a dangling link still takes the name, as the no-replace move will find.
    return ::lstat(path.c_str(), &st) == 0;
  }

  std::optional<std::vector<DirEntry>> fs_list_dir(const std::string& dir) noexcept override {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::nullopt;
    std::optional<std::vector<DirEntry>> out;
    try {
      out.emplace();
      while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        DirEntry entry;
        entry.name = name;
        entry.is_dir = S_ISDIR(st.st_mode);
        entry.is_file = S_ISREG(st.st_mode);
        entry.is_link = S_ISLNK(st.st_mode);
        entry.size = static_cast<std::int64_t>(st.st_size);
        entry.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);  // tv_nsec >= 0: rounded down
        entry.touched = static_cast<std::int64_t>(st.st_ctime);
        out->push_back(std::move(entry));
      }
    } catch (const std::bad_alloc&) {
      out.reset();
    }
    ::closedir(d);
    return out;
  }

  NameLimit fs_name_limit(const std::string& dir) noexcept override {
    errno = 0;
    const long max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    // No answer (or no limit): the limit of the usual Linux file systems.
    if (max <= 0) return {NAME_MAX, false};
    return {static_cast<std::size_t>(max), false};
  }

  std::optional<std::int64_t> fs_free_space(const std::string& dir) noexcept override {
    struct statvfs v;
    if (::statvfs(dir.c_str(), &v) != 0) return std::nullopt;
    return static_cast<std::int64_t>(v.f_bavail) * static_cast<std::int64_t>(v.f_frsize);
  }

  std::optional<EntryInfo> fs_stat(const std::string& path) noexcept override {
    struct stat st;
    if (retry_eintr([&] { return ::lstat(path.c_str(), &st); }) != 0) return std::nullopt;
    EntryInfo info = info_of(st);
    info.others_may_read = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
    return info;
  }

  std::optional<std::string> fs_full_path(const std::string& path) noexcept override {
    if (path.empty()) return std::nullopt;
    std::error_code ec;
    std::filesystem::path p(path);
    if (!p.is_absolute()) {
      auto cwd = std::filesystem::current_path(ec);
      if (ec) return std::nullopt;
      p = cwd / p;
    }
    // A trailing separator stays, as GetFullPathNameW keeps it.
    return p.lexically_normal().string();
  }

  std::optional<std::string> fs_real_path(const std::string& path,
                                          Status& status) noexcept override {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) {
      status = status_from_errno(errno);
      return std::nullopt;
    }
    std::string out = real;
    std::free(real);
    status = {};
    return out;
  }

  std::uint32_t fs_condition_code(FsCondition c) noexcept override {
    switch (c) {
      case FsCondition::exists: return EEXIST;
      case FsCondition::name_too_long: return ENAMETOOLONG;
    }
    return EINVAL;
  }
};

}  // namespace

Fs& fs() noexcept {
  static NoDestructor<PosixFs> instance;
  return *instance;
}

}  // namespace qn::posix
