/*
 * Walks a phone's folder on disk and works out which of its files can be given a received-list
 * key. list_stored_files gathers the files, stored_file_key judges each one by its name, and
 * files_without_list joins the two into a count, but only after finding the received list missing
 * or empty. no_list_hint turns such a count into a line of text.
 */
#include "intake/stored_files.h"

#include <cstdio>

#include "base/layout.h"
#include "base/utf.h"
#include "intake/file_name.h"
#include "intake/placement.h"
#include "intake/received_list.h"
#include "platform/platform.h"
#include "wire/digest.h"
#include "wire/file_key.h"

namespace qn {
namespace {

void add_files(const std::string& dir, const std::vector<DirEntry>& entries,
               std::vector<StoredFile>& out) {
  for (const DirEntry& e : entries) {
    if (e.is_file && !e.is_link) out.push_back({dir, e.name, e.size, e.mtime});
  }
}

// True when s ends with " (n)", n from 2 to kMaxNumberedName written without a leading 0.
bool ends_with_number(std::string_view s) {
  if (s.size() < 4 || s.back() != ')') return false;
  std::size_t i = s.size() - 1;
  std::size_t digits = 0;
  int n = 0;
  // Stops after a fifth digit, so n cannot overflow: "(12345)" leaves digits at 5 and is refused
  // below.
  while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9' && digits < 5) {
    --i;
    ++digits;
  }
  // For "a (12)" the scan ends with i at 3, the '1', so s[2] must be '(' and s[1] the space. The i
  // < 2 test comes first because it keeps both reads inside s.
  if (digits == 0 || digits > 4 || s[i] == '0' || i < 2 || s[i - 1] != '(' || s[i - 2] != ' ') {
    return false;
  }
  for (std::size_t k = i; k < s.size() - 1; ++k) n = n * 10 + (s[k] - '0');
  return n >= 2 && n <= kMaxNumberedName;
}

}  // namespace

std::optional<std::vector<StoredFile>> list_stored_files(const std::string& folder,
                                                         const std::string& phone_name) {
  Fs& fs = *platform().fs;
  const std::string phone_dir = phone_folder(folder, phone_name);
  const std::optional<std::vector<DirEntry>> top = fs.fs_list_dir(phone_dir);
  if (!top) return std::nullopt;
  const char sep = platform().sys->sys_path_separator();
  std::vector<StoredFile> out;
  add_files(phone_dir, *top, out);
  // Every layout's month folders, whichever the setting names now: a folder filed under an
  // earlier setting holds files of the phone all the same.
  for (const DirEntry& e : *top) {
    // Linked folders are skipped, as linked files are in add_files, so the walk does not follow a
    // link out of the phone folder.
    if (!e.is_dir || e.is_link) continue;
    const std::string dir = phone_dir + sep + e.name;
    if (is_month_folder_name(e.name)) {
      if (std::optional<std::vector<DirEntry>> files = fs.fs_list_dir(dir)) {
        add_files(dir, *files, out);
      }
      continue;
    }
    if (!is_year_folder_name(e.name)) continue;
    const std::optional<std::vector<DirEntry>> months = fs.fs_list_dir(dir);
    if (!months) continue;
    for (const DirEntry& m : *months) {
      if (!m.is_dir || m.is_link || !is_month_in_year_name(e.name, m.name)) continue;
      const std::string month_dir = dir + sep + m.name;
      if (std::optional<std::vector<DirEntry>> files = fs.fs_list_dir(month_dir)) {
        add_files(month_dir, *files, out);
      }
    }
  }
  return out;
}

bool is_numbered_copy(std::string_view name) {
  // As placement numbers a name: before the extension (split_name's last dot), or at the
  // end of a name shortened whole. Only ASCII decides, and no byte of a longer UTF-8
  // sequence is ASCII.
  const std::size_t dot = name.rfind('.');
  // "IMG (2).jpg" is caught here; "IMG (2)" and "a.b (2)", whose last dot stands before the
  // number, need the test of the whole name.
  if (dot != std::string_view::npos && ends_with_number(name.substr(0, dot))) return true;
  return ends_with_number(name);
}

StoredKey stored_file_key(const StoredFile& f, std::string& key) {
  if (!utf8_well_formed(f.name)) return StoredKey::not_own_name;
  if (is_numbered_copy(f.name)) return StoredKey::numbered_copy;
  const std::string name_hex =
      to_hex(reinterpret_cast<const std::uint8_t*>(f.name.data()), f.name.size());
  const std::optional<std::string> cleaned = clean_file_name(name_hex);
  // A name that cleaning would change cannot have been offered in this form, so a key built from
  // it would match no offer.
  if (!cleaned || *cleaned != f.name) return StoredKey::not_own_name;
  key.clear();
  // Size and mtime are those on disk now, so a file edited since its upload gets a different key
  // from the one it was offered under.
  FileKey{std::to_string(f.size), std::to_string(f.mtime), name_hex}.append_to(key);
  return StoredKey::keyed;
}

int files_without_list(const std::string& folder, const std::string& phone_name) {
  if (folder.empty()) return 0;
  Fs& fs = *platform().fs;
  const std::string list = received_list_path(phone_name);
  if (list.empty()) return 0;
  if (const File f = fs.fs_open_read(list); f.valid()) {
    const std::optional<std::int64_t> size = fs.fs_size(f);
    fs.fs_close(f);
    // A list whose size cannot be read counts as holding something, whereas one that cannot be
    // opened counts as missing.
    if (!size || *size > 0) return 0;
  }
  const std::optional<std::vector<StoredFile>> files = list_stored_files(folder, phone_name);
  if (!files) return 0;
  int keyed = 0;
  std::string key;
  for (const StoredFile& f : *files) {
    if (stored_file_key(f, key) == StoredKey::keyed) ++keyed;
  }
  return keyed;
}

std::string no_list_hint(const std::string& phone_name, int files) {
  const char* name = phone_name.c_str();
  // This first call only measures. The second needs the same format and arguments, and its size()
  // + 1 lets the terminator land on the string's own.
  const int n = std::snprintf(nullptr, 0,
                              "%s: no received list, but %d files in its folder; "
                              "'quill_nest rebuild-list %s' avoids receiving them again",
                              name, files, name);
  std::string text(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  std::snprintf(text.data(), text.size() + 1,
                "%s: no received list, but %d files in its folder; "
                "'quill_nest rebuild-list %s' avoids receiving them again",
                name, files, name);
  return text;
}

}  // namespace qn
