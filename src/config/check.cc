/*
 * Collects findings about a configuration in two steps. ConfigChecker::seen takes the lines as the
 * reader understood them, reports what is odd about a line by itself and remembers line numbers
 * and lengths; finish then sets these beside the loaded ServerConfig, compares the phones with
 * each other and returns everything sorted by line. Both steps must follow the same read, because
 * sections_ and cfg.phones are matched by index. check_config does this for a text,
 * check_config_file for the configuration load_config reads, adding what check_folder learns by
 * trying the disk.
 */
#include "config/check.h"

#include <algorithm>
#include <cstdint>

#include "base/dirs.h"
#include "base/text.h"
#include "base/utf.h"
#include "config/reach_hints.h"
#include "platform/platform.h"

namespace qn {
namespace {

// The names global_setting goes on to examine. A setting left out here is reported as unknown and
// its value is never checked. The match is exact, letter case included.
bool is_global_key(std::string_view k) {
  return k == "listen_ip" || k == "port" || k == "split_month" || k == "month_from" ||
         k == "month_folder" || k == "folder" || k == "status_port" || k == "log_max_mb";
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// An optional sign and digits, nothing else: a number read as it looks.
bool is_plain_number(std::string_view v) {
  // i skips one sign. A lone "-" gives i == size, as does an empty value, and neither is a number;
  // "+80" is one.
  std::size_t i = v.empty() || (v[0] != '+' && v[0] != '-') ? 0 : 1;
  if (i == v.size()) return false;
  return std::all_of(v.begin() + static_cast<std::ptrdiff_t>(i), v.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Four decimal numbers of 0 to 255 joined by dots.
bool is_dotted_ipv4(std::string_view v) {
  int parts = 0;
  while (true) {
    std::size_t n = 0;
    int value = 0;
    while (n < v.size() && n < 4 && v[n] >= '0' && v[n] <= '9') value = value * 10 + (v[n++] - '0');
    if (n == 0 || n > 3 || value > 255) return false;
    v.remove_prefix(n);
    // The fourth number must end the text, so "1.2.3.4.5" fails here with ".5" left over.
    if (++parts == 4) return v.empty();
    if (v.empty() || v[0] != '.') return false;
    v.remove_prefix(1);
  }
}

// HELLO carries an id of lower-case letters and digits only.
bool hello_can_carry(std::string_view id) {
  // True for an empty id as well; finish tests for that case first.
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

// The header exactly as a phone header looks: "[phone", blanks, the whole name, "]".
bool header_reads_as_written(std::string_view text, std::string_view name) {
  constexpr std::string_view kLead = "[phone";
  // Needs a text of at least six characters, or substr throws; header calls this just for sections
  // the reader took.
  std::string_view rest = text.substr(kLead.size());
  if (rest.empty() || !is_blank(rest[0])) return false;
  while (!rest.empty() && is_blank(rest[0])) rest.remove_prefix(1);
  // A name that was cut short matches here, but its next character is then left in rest, so the
  // final comparison with "]" fails and the difference is reported. "[phone  kim ]" passes for the
  // name kim.
  if (rest.substr(0, name.size()) != name) return false;
  rest.remove_prefix(name.size());
  while (!rest.empty() && is_blank(rest[0])) rest.remove_prefix(1);
  return rest == "]";
}

// Adds the quotes and escapes nothing; finding_line passes the finished line through shown_text.
std::string quoted(std::string_view v) {
  std::string q = "\"";
  q += v;
  q += '"';
  return q;
}

std::string on_line(int line) { return "line " + std::to_string(line); }

}  // namespace

void ConfigChecker::seen(const ConfigLine& l) {
  // A long line arrives as several pieces with the same line number; cut_line_ keeps this to one
  // finding per line.
  if (l.cut_at_limit && cut_line_ != l.line) {
    cut_line_ = l.line;
    add(l.line, "longer than " + std::to_string(kConfigPieceMax) +
                    " bytes: the server reads each further part as a line of its own");
  }
  if (l.text_after_nul)
    add(l.line, "a NUL byte ends this line for the server; the rest is ignored");
  switch (l.kind) {
    case ConfigLine::Kind::blank: return;
    case ConfigLine::Kind::header: return header(l);
    case ConfigLine::Kind::other:
      // A line starting with "#" reads as what it looks like: nothing.
      // Not shown: the line may be a key written without its "=".
      if (l.text.front() != '#') add(l.line, "a line without \"=\" is ignored");
      return;
    case ConfigLine::Kind::setting:
      // A commented-out setting such as "#port = 80" has an "=" and so arrives as a setting.
      // substr, unlike front, also copes with an empty key.
      if (l.key.substr(0, 1) == "#") return;
      if (l.scope == ConfigLine::Scope::phone) return phone_setting(l);
      return global_setting(l);
  }
}

void ConfigChecker::header(const ConfigLine& l) {
  if (!l.taken) {
    // Kept so that settings below can name the header they stand under. No entry is added to
    // sections_, which therefore stays in step with the phones that were taken.
    ignored_header_line_ = l.line;
    // A name is present when the header was well formed but came after the last free place;
    // without one the header itself could not be read.
    if (!l.name.empty()) {
      add(l.line, "a phone section beyond the first " + std::to_string(kMaxPhones) +
                      ": ignored; the settings below it are read as global settings");
    } else {
      add(l.line, "section " + quoted(l.text) +
                      " ignored: only [phone NAME] with A-Z a-z 0-9 _ - in the name is read; "
                      "the settings below it are read as global settings");
    }
    return;
  }
  // Makes the section's index the phone's index, which finish relies on: phone 0 gives one entry,
  // phone 1 two.
  sections_.resize(static_cast<std::size_t>(l.phone) + 1);
  sections_[static_cast<std::size_t>(l.phone)].line = l.line;
  if (!header_reads_as_written(l.text, l.name)) {
    std::string name(l.name);
    add(l.line, quoted(l.text) + " is read as [phone " + name + "]" +
                    (l.name.size() == kPhoneNameMax ? " (a name has at most 63 characters)" : ""));
  }
}

void ConfigChecker::phone_setting(const ConfigLine& l) {
  // The entry exists because header resized sections_ when this phone's header was seen.
  Section& s = sections_[static_cast<std::size_t>(l.phone)];
  const bool is_id = l.key == "id";
  if (is_id || l.key == "key") {
    int& at = is_id ? s.id_line : s.key_line;
    if (at != 0)
      add(at, std::string(l.key) + " is set again on " + on_line(l.line) + ", which wins");
    at = l.line;
    (is_id ? s.id_bytes : s.key_bytes) = l.value.size();
    return;
  }
  if (is_global_key(l.key)) {
    add(l.line, std::string(l.key) +
                    " inside a phone section is ignored: global settings go before the first "
                    "[phone] section");
    return;
  }
  add(l.line, "unknown key " + quoted(l.key) + " (a phone section takes id and key): ignored");
}

void ConfigChecker::global_setting(const ConfigLine& l) {
  const std::string key(l.key);
  // Tested before the unknown-key case, so a misplaced id or key gets its own explanation. The
  // value stays out of the text, as it may be a secret.
  if (key == "id" || key == "key") {
    add(l.line, key +
                    (l.scope == ConfigLine::Scope::after_ignored
                         ? " under the ignored section on " + on_line(ignored_header_line_)
                         : std::string(" outside a phone section")) +
                    " is ignored");
    return;
  }
  if (!is_global_key(key)) {
    add(l.line, "unknown key " + quoted(l.key) + ": ignored");
    return;
  }
  // No return here: the setting does take effect, so its value is still checked below.
  if (l.scope == ConfigLine::Scope::after_ignored) {
    add(l.line, key + " under the ignored section on " + on_line(ignored_header_line_) +
                    " is read as a global setting");
  }
  // try_emplace leaves an existing entry alone and hands it back, so it->second is still the
  // earlier line when the finding is written, and moves on afterwards. Values are checked at each
  // occurrence, including one that a later line overrides.
  auto [it, first] = global_lines_.try_emplace(key, l.line);
  if (!first) {
    add(it->second, key + " is set again on " + on_line(l.line) + ", which wins");
    it->second = l.line;
  }

  const std::string value(l.value);
  if (key == "listen_ip") {
    // Length comes first, so an overlong address gets this one finding and is not also called
    // malformed.
    if (l.value.size() > kListenIpMax) {
      add(l.line, "listen_ip is longer than " + std::to_string(kListenIpMax) +
                      " characters: only its start is used");
    } else if (!is_dotted_ipv4(l.value)) {
      add(l.line, "listen_ip " + quoted(l.value) +
                      " is not an IPv4 address such as 0.0.0.0: the server cannot listen and "
                      "keeps trying");
    } else if (is_loopback_ipv4(l.value)) {
      add(l.line, "listen_ip " + value +
                      " is a loopback address: phones on the network cannot connect (0.0.0.0 "
                      "takes them on every address)");
    }
  } else if (key == "port" || key == "status_port" || key == "log_max_mb") {
    const std::int32_t n = read_config_int(l.value);
    std::string what = key + " " + quoted(l.value);
    // After this finding, what carries the number instead of the quoted text, so a range finding
    // that follows speaks of the value as read.
    if (!is_plain_number(l.value)) {
      add(l.line, what + " is read as " + std::to_string(n));
      what = key + " " + std::to_string(n);
    }
    if (key == "port" && (n < 1 || n > 65535)) {
      // The low 16 bits are the port in use: 70000 becomes 4464, -1 becomes 65535, and both 0 and
      // 65536 become 0, which has its own wording.
      const int used = n & 0xFFFF;
      add(l.line, what + " is outside 1 to 65535: " +
                      (used == 0 ? std::string("port 0 is used, one the system picks anew at every "
                                               "start, which phones cannot know")
                                 : "the server uses port " + std::to_string(used)));
    } else if (key == "status_port" && (n < 0 || n > 65535)) {
      // A plain 0 raises no finding, since it is the ordinary way to turn the page off.
      add(l.line, what + " is outside 1 to 65535: the status page is off");
    } else if (key == "log_max_mb" && n < 0) {
      add(l.line, what + " is below 0: the log has no size limit");
    }
  } else if (key == "split_month") {
    if (!equal_ignoring_case(l.value, "yes") && !equal_ignoring_case(l.value, "no")) {
      add(l.line, "split_month " + quoted(l.value) + " is read as no (only yes or no)");
    }
  } else if (key == "month_from") {
    if (!equal_ignoring_case(l.value, "taken") && !equal_ignoring_case(l.value, "modified")) {
      add(l.line,
          "month_from " + quoted(l.value) + " is read as modified (only modified or taken)");
    }
  } else if (key == "month_folder") {
    // The layout is judged by parse_month_layout itself, so a form added there needs no second
    // list here, just a new wording.
    if (!parse_month_layout(l.value)) {
      add(l.line, "month_folder " + quoted(l.value) +
                      " is read as YYYY_MM (only YYYY_MM, YYYY/MM or YYYY/YYYY-MM)");
    }
  } else if (key == "folder") {
    // Overwritten by each folder line, so the note from check_folder lands on the last one, which
    // wins.
    folder_line_ = l.line;
    // The limit below counts UTF-16 units, not bytes: an "é" takes two bytes in UTF-8 and counts
    // once.
    if (l.value.empty()) {
      add(l.line, "folder is empty: every upload is refused");
    } else if (utf16_units(l.value) > kFolderMaxUnits) {
      add(l.line, "folder is longer than " + std::to_string(kFolderMaxUnits) +
                      " characters: only its start is used");
    }
  }
}

// Call it once, after the last line was seen: it moves the findings out of the checker.
std::vector<ConfigFinding> ConfigChecker::finish(const ServerConfig& cfg,
                                                 std::optional<std::string> folder_note) {
  if (folder_note) add(folder_line_, std::move(*folder_note));
  // The smaller count keeps both indexes in range should cfg and sections_ differ in length.
  const int count = std::min(cfg.phone_count, static_cast<int>(sections_.size()));
  for (int i = 0; i < count; ++i) {
    const PhoneEntry& p = cfg.phones[static_cast<std::size_t>(i)];
    const Section& s = sections_[static_cast<std::size_t>(i)];
    const std::string who = "phone " + p.name;
    // The first of these that applies is the one reported, from no line at all down to a wrong
    // character. Length is taken from id_bytes, what the line held, rather than from the copy in
    // cfg. The key has a chain of its own, so a phone can get one finding for each.
    if (s.id_line == 0) add(s.line, who + " has no id line: it cannot connect");
    else if (p.id.empty()) add(s.id_line, who + " has an empty id: it cannot connect");
    else if (s.id_bytes > kPhoneIdMax) {
      add(s.id_line, "the id of " + who + " is longer than " + std::to_string(kPhoneIdMax) +
                         " characters: it cannot connect");
    } else if (!hello_can_carry(p.id)) {
      add(s.id_line, "the id of " + who +
                         " has characters other than a-z and 0-9, which a phone cannot send: it "
                         "cannot connect");
    }
    if (s.key_line == 0) add(s.line, who + " has no key line: it cannot connect");
    else if (p.key.empty()) add(s.key_line, who + " has an empty key: it cannot connect");
    else if (s.key_bytes > kPhoneKeyMax) {
      add(s.key_line, "the key of " + who + " is longer than " + std::to_string(kPhoneKeyMax) +
                          " characters: only its first " + std::to_string(kPhoneKeyMax) +
                          " are used");
    } else if (p.key.size() < kWeakKeyBelow) {
      add(s.key_line, "the key of " + who + " has " + std::to_string(p.key.size()) +
                          " characters, fewer than " + std::to_string(kWeakKeyBelow) +
                          ": weak, easy to guess (rekey-phone makes a strong one)");
    }
    // Looks at earlier phones only, so a pair is compared once. Three phones with one name give
    // three findings: the second against the first, and the third against both.
    for (int j = 0; j < i; ++j) {
      const PhoneEntry& q = cfg.phones[static_cast<std::size_t>(j)];
      const Section& t = sections_[static_cast<std::size_t>(j)];
      if (equal_ignoring_case(p.name, q.name)) {
        add(s.line, who + " has the name of the phone on " + on_line(t.line) +
                        (p.name == q.name ? "" : " (letter case aside)") +
                        ": the two share a folder and a received list");
      }
      // Of the sections with one id, the server takes the last one that has a key.
      if (!p.id.empty() && p.id == q.id && !p.key.empty() && !q.key.empty()) {
        // Placed on the earlier section, the one that loses. If the later section's key is empty
        // there is no finding here, because the earlier phone is the one taken.
        add(t.id_line, "the id of phone " + q.name + " is the id of phone " + p.name + " on " +
                           on_line(s.line) + ", which the server takes: " + q.name +
                           " cannot connect");
      }
    }
  }
  if (folder_line_ == 0) add(0, "no folder line: every upload is refused");
  // Stable, so findings on one line keep the order in which they were made.
  std::stable_sort(found_.begin(), found_.end(),
                   [](const ConfigFinding& a, const ConfigFinding& b) { return a.line < b.line; });
  return std::move(found_);
}

// Judges the text alone; whether the folder exists on this PC is not looked at.
std::vector<ConfigFinding> check_config(std::string_view text) {
  ServerConfig cfg;
  ConfigChecker checker;
  read_config_text(text, cfg, &checker);
  return checker.finish(cfg);
}

// Nothing means the folder is there and a file could be made in it. A folder that is merely
// missing still gives a text, even when the first upload can create it. folder must not be empty,
// since the probe looks at its last character.
std::optional<std::string> check_folder(const std::string& folder) {
  const Platform& p = platform();
  const char sep = p.sys->sys_path_separator();
  // Whether a new file can be made in dir, and if not, why.
  auto writable = [&](const std::string& dir) -> std::optional<std::string> {
    // Six random bytes become twelve hex digits, which keeps the probe's name from meeting a file
    // already there.
    std::uint8_t r[6] = {};
    p.crypto->crypto_random(r, sizeof r);
    std::string probe = dir;
    if (probe.back() != '/' && probe.back() != '\\') probe += sep;
    probe += ".quill_nest-check-";
    for (std::uint8_t b : r) {
      probe += "0123456789abcdef"[b >> 4];
      probe += "0123456789abcdef"[b & 0xF];
    }
    Status st;
    // Making a file is the test itself, so whatever would stop an upload's file from being
    // created, such as permissions or a read-only disk, shows up with the system's own reason.
    File f = p.fs->fs_create_new(probe, std::string(), st);
    if (!f.valid()) return p.sys->sys_error_text(st.code);
    p.fs->fs_close(f);
    p.fs->fs_remove(probe);
    return std::nullopt;
  };
  std::optional<EntryInfo> info = p.fs->fs_stat(folder);
  // The target decides, not the link. A link whose target cannot be resolved leaves info empty and
  // is handled below as a missing folder.
  if (info && info->kind == EntryKind::link) {
    Status st;
    std::optional<std::string> real = p.fs->fs_real_path(folder, st);
    info = real ? p.fs->fs_stat(*real) : std::nullopt;
  }
  if (info) {
    if (info->kind != EntryKind::directory) return "folder " + folder + " is not a folder";
    if (std::optional<std::string> why = writable(folder)) {
      return "folder " + folder + " cannot be written (" + *why + ")";
    }
    return std::nullopt;
  }
  // The first upload makes the missing levels, so say whether it can.
  std::string parent = folder;
  // Climbs one level at a time to the nearest one that exists. For "/srv/a/b" with just "/srv"
  // present, "/srv/a" is tried and skipped, then "/srv" is probed and named in the text.
  for (;;) {
    const std::size_t cut = parent.find_last_of("/\\");
    if (cut == std::string::npos) return "folder " + folder + " does not exist";
    // A separator at index 0 is kept, so "/x" leads to "/" and not to an empty path. That is also
    // the last level: without the cut != 0 test below, a root that cannot be examined would be
    // tried forever.
    parent.resize(cut == 0 ? 1 : cut);
    std::optional<EntryInfo> up = p.fs->fs_stat(parent);
    if (!up && cut != 0) continue;
    if (up && up->kind == EntryKind::directory && !writable(parent)) {
      return "folder " + folder + " does not exist yet; the first upload makes it in " + parent;
    }
    return "folder " + folder + " does not exist and cannot be made in " + parent;
  }
}

// Nothing means the configuration could not be loaded, which differs from an empty list, where it
// loaded and raised no finding.
std::optional<std::vector<ConfigFinding>> check_config_file() {
  ServerConfig cfg;
  ConfigChecker checker;
  if (!load_config(cfg, ConfigFindings::quiet, &checker)) return std::nullopt;
  // An empty folder skips the disk check, which could not handle it; the empty or absent line
  // already has its finding.
  return checker.finish(cfg, cfg.folder.empty() ? std::nullopt : check_folder(cfg.folder));
}

std::string finding_line(const std::string& path, const ConfigFinding& f) {
  std::string out = path;
  if (f.line > 0) {
    out += ':';
    out += std::to_string(f.line);
  }
  out += ": ";
  out += f.text;
  // A finding quotes the file, which may hold any bytes.
  return shown_text(out);
}

}  // namespace qn
