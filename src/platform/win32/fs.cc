#include "platform/win32/win32.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include "platform/no_destructor.h"
#include "platform/win32/text.h"

#include <aclapi.h>

namespace qn::win32 {
namespace {

HANDLE handle_of(File f) { return reinterpret_cast<HANDLE>(f.value); }
File wrap(HANDLE h) {
  return h == INVALID_HANDLE_VALUE ? File{} : File{reinterpret_cast<std::intptr_t>(h)};
}
DWORD clamp_dword(std::size_t n) { return n > MAXDWORD ? MAXDWORD : static_cast<DWORD>(n); }
Status bad_text() { return status_from_error(ERROR_NO_UNICODE_TRANSLATION); }
Status ok_or_last(BOOL r) { return r ? Status{} : last_status(); }

// CreateFileW on a UTF-8 path; status holds the result (ok on success, even though
// OPEN_ALWAYS leaves 183 behind when the file existed).
HANDLE open_path(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                 Status& status) {
  std::optional<std::wstring> w = os_path(path);
  if (!w) {
    status = bad_text();
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = ::CreateFileW(w->c_str(), access, share, nullptr, disposition, 0, nullptr);
  status = h == INVALID_HANDLE_VALUE ? last_status() : Status{};
  return h;
}

// Seconds since 1970 as a FILETIME count of 100 ns since 1601; nothing outside its range.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kUnixEpochTicks = 116'444'736'000'000'000;

std::optional<std::int64_t> filetime_ticks(std::int64_t unix_seconds) {
  constexpr std::int64_t kMax =
      (std::numeric_limits<std::int64_t>::max() - kUnixEpochTicks) / kTicksPerSecond;
  constexpr std::int64_t kMin = -kUnixEpochTicks / kTicksPerSecond;
  if (unix_seconds > kMax || unix_seconds < kMin) return std::nullopt;
  return unix_seconds * kTicksPerSecond + kUnixEpochTicks;
}

// 100 ns ticks since 1601 as whole seconds since 1970, rounded down, also before 1970, as
// POSIX reports them.
std::int64_t unix_seconds_of_ticks(std::int64_t ticks) {
  std::int64_t t = ticks - kUnixEpochTicks;
  return t >= 0 ? t / kTicksPerSecond : -((-t + kTicksPerSecond - 1) / kTicksPerSecond);
}

std::int64_t unix_seconds_of(const FILETIME& ft) {
  return unix_seconds_of_ticks(static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime));
}

std::int64_t unix_seconds_of(LARGE_INTEGER t) { return unix_seconds_of_ticks(t.QuadPart); }

// 100 ns ticks since 1601 as nanoseconds since 1970, held at the ends of the range.
std::int64_t unix_nanoseconds_of_ticks(std::int64_t ticks) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 100;
  // A count with its top bit set is no time; below 0 the subtraction could overflow.
  const std::int64_t t = std::max<std::int64_t>(ticks, 0) - kUnixEpochTicks;
  return t > kMax ? kMax * 100 : t * 100;
}

std::int64_t unix_nanoseconds_of(const FILETIME& ft) {
  return unix_nanoseconds_of_ticks(static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime));
}

// The times of path's own entry as its handle tells them, a link not looked through.
// FILE_READ_ATTRIBUTES is not subject to sharing, so another opener does not stand in the way.
bool basic_info(const std::wstring& path, FILE_BASIC_INFO& info) {
  HANDLE h = ::CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = ::GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info) != 0;
  ::CloseHandle(h);
  return ok;
}

// The latest of creation, last write and change time. Setting the last-write time moves
// the change time, so a file given an old time does not look untouched. A file another
// opener holds without sharing gives only what the listing knows.
std::int64_t touched_seconds(const std::wstring& path, const WIN32_FIND_DATAW& fd) {
  std::int64_t touched =
      std::max(unix_seconds_of(fd.ftCreationTime), unix_seconds_of(fd.ftLastWriteTime));
  HANDLE h = ::CreateFileW(long_path(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return touched;
  FILE_BASIC_INFO info;
  if (::GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info)) {
    touched = std::max({touched, unix_seconds_of(info.CreationTime),
                        unix_seconds_of(info.LastWriteTime), unix_seconds_of(info.ChangeTime)});
  }
  ::CloseHandle(h);
  return touched;
}

// Gives `to` the DACL of `from`, protected or inheriting as `from` is: the inherited
// entries then come from the folder again, the explicit ones are copied.
Status copy_dacl(const std::wstring& from, const std::wstring& to) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD r = ::GetNamedSecurityInfoW(from.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &sd);
  if (r != ERROR_SUCCESS) return status_from_error(r);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  const SECURITY_INFORMATION protection = (control & SE_DACL_PROTECTED)
                                              ? PROTECTED_DACL_SECURITY_INFORMATION
                                              : UNPROTECTED_DACL_SECURITY_INFORMATION;
  std::wstring target = to;  // SetNamedSecurityInfoW takes a writable name
  r = ::SetNamedSecurityInfoW(target.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | protection,
                              nullptr, nullptr, dacl, nullptr);
  ::LocalFree(sd);
  return status_from_error(r);
}

// True when the file's access list lets a broad group read it: no list at all, or an
// allowing entry with read access for Everyone, Users or Authenticated Users.
bool broadly_readable(const std::wstring& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring copy = path;  // older headers take a non-const name
  if (::GetNamedSecurityInfoW(copy.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  bool readable = dacl == nullptr;
  for (WELL_KNOWN_SID_TYPE type : {WinWorldSid, WinBuiltinUsersSid, WinAuthenticatedUserSid}) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sid_len = sizeof sid;
    if (readable || !::CreateWellKnownSid(type, nullptr, sid, &sid_len)) continue;
    for (DWORD i = 0; i < dacl->AceCount && !readable; ++i) {
      void* ace = nullptr;
      if (!::GetAce(dacl, i, &ace)) continue;
      const auto* header = static_cast<const ACE_HEADER*>(ace);
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
        continue;
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      constexpr DWORD kRead = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
      if ((allowed->Mask & kRead) && ::EqualSid(&allowed->SidStart, sid)) readable = true;
    }
  }
  ::LocalFree(sd);
  return readable;
}

// Symbolic links and junctions lead elsewhere; other reparse points (cloud placeholders,
// deduplicated files) are files and folders where they stand.
bool is_link_tag(DWORD tag) {
  return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
}

bool is_link(const std::wstring& path) {
  WIN32_FIND_DATAW found;
  HANDLE h = ::FindFirstFileW(path.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return true;  // cannot tell: do not follow
  ::FindClose(h);
  return is_link_tag(found.dwReserved0);
}

// The folder holding path; a drive's root keeps its backslash ("C:" alone is a current
// directory).
std::string parent_folder(const std::string& path) {
  const std::size_t sep = path.find_last_of("\\/");
  if (sep == std::string::npos) return ".";
  if (sep == 0 || path[sep - 1] == ':') return path.substr(0, sep + 1);
  return path.substr(0, sep);
}

// FlushFileBuffers takes a directory handle that may add entries (a read-only one is
// refused with access denied), opened with backup semantics as every directory handle is:
// NTFS then writes the folder's entries and its log to the disk, and Wine fsyncs the
// directory. The handle asks for what the caller may have: adding files where a file was
// moved in, adding folders where a folder was made (a drive's root may grant only that).
// ERROR_INVALID_FUNCTION: a file system without such a flush, where nothing more can be had.
Status flush_folder(const std::string& dir) {
  std::optional<std::wstring> w = os_path(dir);
  if (!w) return bad_text();
  HANDLE h = ::CreateFileW(w->c_str(), MAXIMUM_ALLOWED,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_status();
  Status st;
  if (!::FlushFileBuffers(h) && ::GetLastError() != ERROR_INVALID_FUNCTION) st = last_status();
  ::CloseHandle(h);
  return st;
}

class Win32Fs final : public Fs {
 public:
  File fs_open_read(const std::string& path, Status* status) noexcept override {
    Status st;
    // The sharing _wfopen grants: other readers and writers, but no delete or rename.
    HANDLE h = open_path(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, st);
    if (status) *status = st;
    return wrap(h);
  }

  File fs_open_exclusive(const std::string& path, Status& status) noexcept override {
    // Share mode 0 is the guard between sessions: a second open anywhere fails with 32.
    return wrap(open_path(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS, status));
  }

  // The file takes the ACL its folder passes on; the replace gives it the old file's.
  File fs_create_new(const std::string& path, const std::string&,
                     Status& status) noexcept override {
    std::optional<std::wstring> w = os_path(path);
    if (!w) {
      status = bad_text();
      return {};
    }
    // CREATE_NEW fails on any name that is taken, a link or junction included, and with
    // FILE_FLAG_OPEN_REPARSE_POINT nothing standing there is looked through.
    HANDLE h = ::CreateFileW(w->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    status = h == INVALID_HANDLE_VALUE ? last_status() : Status{};
    return wrap(h);
  }

  std::optional<std::int64_t> fs_size(File f) noexcept override {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(handle_of(f), &size)) return std::nullopt;
    return size.QuadPart;
  }

  Status fs_seek(File f, std::int64_t offset) noexcept override {
    LARGE_INTEGER to;
    to.QuadPart = offset;
    return ok_or_last(::SetFilePointerEx(handle_of(f), to, nullptr, FILE_BEGIN));
  }

  Status fs_truncate(File f, std::int64_t size) noexcept override {
    Status st = fs_seek(f, size);
    if (!st.ok()) return st;
    return ok_or_last(::SetEndOfFile(handle_of(f)));
  }

  IoResult fs_read(File f, void* buf, std::size_t n) noexcept override {
    DWORD got = 0;
    IoResult r;
    if (!::ReadFile(handle_of(f), buf, clamp_dword(n), &got, nullptr)) r.status = last_status();
    r.bytes = got;
    return r;
  }

  IoResult fs_write(File f, const void* buf, std::size_t n) noexcept override {
    DWORD put = 0;
    IoResult r;
    if (!::WriteFile(handle_of(f), buf, clamp_dword(n), &put, nullptr)) r.status = last_status();
    r.bytes = put;
    return r;
  }

  Status fs_set_mtime(File f, std::int64_t unix_seconds) noexcept override {
    std::optional<std::int64_t> ticks = filetime_ticks(unix_seconds);
    if (!ticks) return status_from_error(ERROR_INVALID_PARAMETER);
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(*ticks) & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(*ticks) >> 32);
    return ok_or_last(::SetFileTime(handle_of(f), nullptr, nullptr, &ft));
  }

  // The file's data and metadata (its size among them) go to the disk, and the disk is
  // told to write its cache through.
  Status fs_flush(File f) noexcept override { return ok_or_last(::FlushFileBuffers(handle_of(f))); }

  Status fs_flush_dir(const std::string& dir) noexcept override { return flush_folder(dir); }

  Status fs_flush_file(const std::string& path) noexcept override {
    // FlushFileBuffers takes a handle that may write. The sharing lets the readers and
    // appenders that hold the file go on, and a delete or replace is not held up either.
    Status st;
    HANDLE h = open_path(path, GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, st);
    if (h == INVALID_HANDLE_VALUE) return st;
    if (::GetFileType(h) != FILE_TYPE_DISK) st = status_from_error(ERROR_INVALID_PARAMETER);
    else st = ok_or_last(::FlushFileBuffers(h));
    ::CloseHandle(h);
    return st;
  }

  // The cache manager writes behind on its own; nothing to start.
  void fs_start_writeback(File, std::int64_t, std::int64_t) noexcept override {}

  void fs_close(File f) noexcept override {
    if (f.valid()) ::CloseHandle(handle_of(f));
  }

  AppendResult fs_append(const std::string& path, std::string_view data,
                         bool line_start) noexcept override {
    AppendResult result;
    // Appends of this process go one at a time: Wine interleaves the writes of threads on
    // append handles, so whole lines of two sessions could overlap.
    static NoDestructor<std::mutex> append_lock;
    std::lock_guard<std::mutex> hold(*append_lock);
    // Append-only access puts every write at the current end, even with other appenders.
    // Read access is only asked for when the last byte has to be looked at.
    DWORD access = FILE_APPEND_DATA | (line_start ? FILE_READ_DATA : 0);
    HANDLE h =
        open_path(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS, result.open);
    if (h == INVALID_HANDLE_VALUE) return result;
    // Only a disk file is appended to: a pipe or a device under the name is refused.
    if (::GetFileType(h) != FILE_TYPE_DISK) {
      ::CloseHandle(h);
      result.open = status_from_error(ERROR_INVALID_PARAMETER);
      return result;
    }

    bool add_lf = false;
    LARGE_INTEGER size;
    if (line_start && ::GetFileSizeEx(h, &size) && size.QuadPart > 0) {
      OVERLAPPED at{};
      std::uint64_t last = static_cast<std::uint64_t>(size.QuadPart - 1);
      at.Offset = static_cast<DWORD>(last & 0xFFFFFFFFu);
      at.OffsetHigh = static_cast<DWORD>(last >> 32);
      char c = 0;
      DWORD got = 0;
      add_lf = ::ReadFile(h, &c, 1, &got, &at) && got == 1 && c != '\n';
    }

    // One write, so the LF and the data land together even when another process appends.
    std::string joined;
    std::string_view out = data;
    if (add_lf) {
      joined.reserve(data.size() + 1);
      joined += '\n';
      joined += data;
      out = joined;
    }
    DWORD put = 0;
    ::WriteFile(h, out.data(), clamp_dword(out.size()), &put, nullptr);
    ::CloseHandle(h);
    std::size_t stored = put;
    if (add_lf) stored = stored > 0 ? stored - 1 : 0;
    result.written = stored;
    return result;
  }

  Status fs_make_dir(const std::string& path) noexcept override {
    std::optional<std::wstring> w = os_path(path);
    if (!w) return bad_text();
    return ok_or_last(::CreateDirectoryW(w->c_str(), nullptr));
  }

  Status fs_remove(const std::string& path) noexcept override {
    std::optional<std::wstring> w = os_path(path);
    if (!w) return bad_text();
    return ok_or_last(::DeleteFileW(w->c_str()));
  }

  Status fs_rename_noreplace(const std::string& src, const std::string& dst) noexcept override {
    // No MOVEFILE_REPLACE_EXISTING: a name that is taken must fail, never be overwritten.
    // No MOVEFILE_COPY_ALLOWED: across volumes it fails rather than copying.
    // MOVEFILE_WRITE_THROUGH promises in writing only that a move made as a copy and a
    // delete is flushed before the call returns, which never happens here; for a rename on
    // one volume nothing is said (and Wine ignores the flag), so the new name is made
    // durable by flushing its folder (here, or by the caller of fs_move_noreplace).
    const Status st = fs_move_noreplace(src, dst);
    return st.ok() ? flush_folder(parent_folder(dst)) : st;
  }

  Status fs_move_noreplace(const std::string& src, const std::string& dst) noexcept override {
    std::optional<std::wstring> from = os_path(src);
    std::optional<std::wstring> to = os_path(dst);
    if (!from || !to) return bad_text();
    if (!::MoveFileExW(from->c_str(), to->c_str(), MOVEFILE_WRITE_THROUGH)) return last_status();
    return {};
  }

  Status fs_replace(const std::string& src, const std::string& dst) noexcept override {
    std::optional<std::wstring> from = os_path(src);
    std::optional<std::wstring> to = os_path(dst);
    if (!from || !to) return bad_text();
    Status st = copy_dacl(*to, *from);
    if (!st.ok()) return st;
    // A rename over the old name: atomic on one volume, and a failure leaves dst as it was
    // (it fails while a reader holds dst without delete sharing).
    // Durable as the move above: the folder is flushed after it.
    if (!::MoveFileExW(from->c_str(), to->c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return last_status();
    return flush_folder(parent_folder(dst));
  }

  // The ACL inherited from the folder decides; the installer locks the configuration folder.
  Status fs_make_private(const std::string&) noexcept override { return {}; }

  bool fs_exists(const std::string& path) noexcept override {
    std::optional<std::wstring> w = os_path(path);
    return w && ::GetFileAttributesW(w->c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  std::optional<std::vector<DirEntry>> fs_list_dir(const std::string& dir) noexcept override {
    std::optional<std::wstring> w = widen(dir);
    if (!w || w->empty()) return std::nullopt;
    if (w->back() != L'\\' && w->back() != L'/') *w += L'\\';
    const std::wstring dir_prefix = *w;
    *w += L'*';
    WIN32_FIND_DATAW fd;
    HANDLE h = ::FindFirstFileW(long_path(std::move(*w)).c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::optional<std::vector<DirEntry>> out;
    try {
      out.emplace();
      do {
        const std::wstring_view name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        DirEntry e;
        e.name = narrow(name);
        const bool reparse = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        e.is_link = reparse && is_link_tag(fd.dwReserved0);
        e.is_dir = !e.is_link && (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        e.is_file = !e.is_dir && !e.is_link;
        e.mtime = unix_seconds_of(fd.ftLastWriteTime);
        e.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(fd.nFileSizeHigh) << 32) |
                                           fd.nFileSizeLow);
        e.touched = touched_seconds(dir_prefix + std::wstring(name), fd);
        out->push_back(std::move(e));
      } while (::FindNextFileW(h, &fd));
    } catch (const std::bad_alloc&) {
      out.reset();
    }
    ::FindClose(h);
    return out;
  }

  // NTFS, exFAT and FAT with long names all stop at 255 UTF-16 units per component.
  NameLimit fs_name_limit(const std::string&) noexcept override { return {255, true}; }

  std::optional<std::int64_t> fs_free_space(const std::string& dir) noexcept override {
    std::optional<std::wstring> w = os_path(dir);
    if (!w || w->empty()) return std::nullopt;
    // A UNC share is only accepted with its trailing backslash; any directory takes one.
    if (w->back() != L'\\' && w->back() != L'/') *w += L'\\';
    ULARGE_INTEGER avail;
    if (!::GetDiskFreeSpaceExW(w->c_str(), &avail, nullptr, nullptr)) return std::nullopt;
    constexpr std::uint64_t kMax =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(avail.QuadPart > kMax ? kMax : avail.QuadPart);
  }

  std::optional<EntryInfo> fs_stat(const std::string& path) noexcept override {
    std::optional<std::wstring> w = os_path(path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!w || w->empty() || !::GetFileAttributesExW(w->c_str(), GetFileExInfoStandard, &data))
      return std::nullopt;
    EntryInfo info;
    // The attributes are the link's own: a reparse point is never looked through.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && is_link(*w))
      info.kind = EntryKind::link;
    else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) info.kind = EntryKind::directory;
    else info.kind = EntryKind::file;
    info.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                          data.nFileSizeLow);
    info.mtime = unix_seconds_of(data.ftLastWriteTime);
    info.mtime_ns = unix_nanoseconds_of(data.ftLastWriteTime);
    // The change time (which a write moves, as it does the last-write time) only a handle
    // tells.
    FILE_BASIC_INFO basic;
    if (basic_info(*w, basic)) {
      info.mtime_ns = unix_nanoseconds_of_ticks(basic.LastWriteTime.QuadPart);
      info.ctime_ns = unix_nanoseconds_of_ticks(basic.ChangeTime.QuadPart);
    }
    info.others_may_read = info.kind == EntryKind::file && broadly_readable(*w);
    return info;
  }

  std::optional<std::string> fs_full_path(const std::string& path) noexcept override {
    // Not in \\?\ form: that would come back unresolved.
    std::optional<std::wstring> w = widen(path);
    if (!w || w->empty()) return std::nullopt;
    constexpr DWORD kCap = 1024;
    wchar_t buf[kCap];
    DWORD n = ::GetFullPathNameW(w->c_str(), kCap, buf, nullptr);
    if (n == 0 || n >= kCap) return std::nullopt;  // >= kCap: the size it would need
    return narrow(std::wstring_view(buf, n));
  }

  std::optional<std::string> fs_real_path(const std::string& path,
                                          Status& status) noexcept override {
    std::optional<std::wstring> w = os_path(path);
    if (!w) {
      status = bad_text();
      return std::nullopt;
    }
    // No access asked: the handle only names the file reached through every link.
    HANDLE h = ::CreateFileW(w->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      status = last_status();
      return std::nullopt;
    }
    std::wstring buf(MAX_PATH, L'\0');
    DWORD n = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
      n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (n < buf.size()) break;
      buf.resize(n);  // too small: n is the size it needs
    }
    if (n == 0) status = last_status();
    else if (n >= buf.size()) status = status_from_error(ERROR_FILENAME_EXCED_RANGE);
    else status = {};
    ::CloseHandle(h);
    if (!status.ok()) return std::nullopt;
    buf.resize(n);
    // The answer is in \\?\ form; the plain one names the same file, and every call adds
    // the prefix again where the length needs it.
    constexpr std::wstring_view kUnc = L"\\\\?\\UNC\\";
    constexpr std::wstring_view kLocal = L"\\\\?\\";
    if (buf.starts_with(kUnc)) buf.replace(0, kUnc.size(), L"\\\\");
    else if (buf.starts_with(kLocal)) buf.erase(0, kLocal.size());
    return narrow(buf);
  }

  std::uint32_t fs_condition_code(FsCondition c) noexcept override {
    switch (c) {
      case FsCondition::exists: return ERROR_ALREADY_EXISTS;
      case FsCondition::name_too_long: return ERROR_FILENAME_EXCED_RANGE;
    }
    return ERROR_INVALID_PARAMETER;
  }
};

}  // namespace

Fs& fs() noexcept {
  static NoDestructor<Win32Fs> instance;
  return *instance;
}

}  // namespace qn::win32
