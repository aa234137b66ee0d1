/*
 * Lists, removes and rekeys the phone sections of the configuration from the command line.
 * SectionWatch follows the server's own reader and records which lines each section covers; the
 * text functions turn those line numbers into byte offsets and splice there, so the bytes outside
 * an edit pass through unchanged. The two changing verbs take the configuration's lock, read the
 * text, build the new text in memory, replace the file, and only then log and print. list-phones
 * writes nothing: it joins the configuration with the tail of the log and the number of lines in
 * each phone's received list.
 */
#include "host/phones.h"

#include <algorithm>
#include <cstdio>

#include "base/dirs.h"
#include "base/event_log.h"
#include "base/layout.h"
#include "base/log_lines.h"
#include "base/text.h"
#include "config/config.h"
#include "host/cfg_file.h"
#include "host/verbs.h"
#include "intake/list_lines.h"
#include "intake/received_list.h"
#include "platform/platform.h"

namespace qn {
namespace {

// Finds the phone sections through the server's own reading of the text.
class SectionWatch : public ConfigWatch {
 public:
  // A section grows as its lines arrive: last moves on to each line that is not blank, and a later
  // key line overwrites what was recorded for an earlier one.
  void seen(const ConfigLine& l) override {
    if (l.kind == ConfigLine::Kind::blank) return;
    if (l.kind == ConfigLine::Kind::header) {
      // Reset before the taken test, so that settings under a header the reader did not take are
      // not counted to the section before it.
      current_ = -1;
      if (!l.taken) return;
      PhoneSectionLines s;
      s.name = l.name;
      s.header = s.last = l.line;
      sections.push_back(std::move(s));
      // Pushed together with the section, so one index serves both lists even when the section has
      // no key line.
      value_at.push_back(Span{});
      current_ = static_cast<int>(sections.size()) - 1;
      return;
    }
    if (current_ < 0) return;
    PhoneSectionLines& s = sections[static_cast<std::size_t>(current_)];
    s.last = l.line;
    if (l.kind == ConfigLine::Kind::setting && l.key == "key") {
      s.key_line = l.line;
      s.key_line_whole = !l.continued && !l.cut_at_limit;
      // In a whole line the value points into raw, so the distance between the two is its offset:
      // 6 in "key = old", with size 3. Rekeying uses this span only when key_line_whole is true.
      value_at[static_cast<std::size_t>(current_)] = {
          static_cast<std::size_t>(l.value.data() - l.raw.data()), l.value.size()};
    }
  }

  // Where the used key's value lies within its line.
  struct Span {
    std::size_t at = 0;
    std::size_t size = 0;
  };
  std::vector<PhoneSectionLines> sections;
  std::vector<Span> value_at;

 private:
  // Index of the section being filled; -1 before the first header and under a header that was not
  // taken.
  int current_ = -1;
};

// Byte offsets of the start of every line, and one past the end.
std::vector<std::size_t> line_starts(std::string_view text) {
  // Line n, counted from 1, runs from at[n - 1] up to at[n], its line end included.
  std::vector<std::size_t> at{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') at.push_back(i + 1);
  }
  // A text that ends in LF already has its end as the last start, and adding it again would make
  // an extra, empty line. With LF ends, "a" and "b" unterminated give 0, 2, 3; "a" alone,
  // terminated, gives 0, 2.
  if (at.back() != text.size()) at.push_back(text.size());
  return at;
}

// The line is passed with its line end, so CR and LF count as blank here.
bool is_blank_line(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// ok stays false and text stays empty, so a caller must test ok before it writes text to the file.
PhoneEdit failed(std::string why) {
  PhoneEdit e;
  e.error = std::move(why);
  return e;
}

// The one line saying there is no such phone, with the name that differs only in case.
std::string no_such_phone(const std::vector<PhoneSectionLines>& sections, std::string_view name) {
  std::string why = "no phone named " + std::string(name);
  // The callers come here after an exact comparison found nothing, so a match now is a different
  // spelling. The first one in the file is named.
  for (const PhoneSectionLines& s : sections) {
    if (same_phone_name(s.name, name)) return why + " (there is " + s.name + ")";
  }
  return why;
}

// Nothing means the reason has already been printed, and the verb only has to return 1. The hint
// about another configuration is added only when the file does not exist.
std::optional<std::string> read_config_or_say(const char* verb, Status& st) {
  const std::string& path = host_dirs().config_path;
  std::optional<std::string> text = read_all(path, st);
  if (!text) {
    std::fprintf(stderr, "quill_nest %s: cannot read %s (%s)%s\n", verb, path.c_str(),
                 platform().sys->sys_error_text(st.code).c_str(),
                 st.err == Err::not_found ? other_config_hint(verb).c_str() : "");
  }
  return text;
}

// The configuration's lock, held from the read to the replace; false after one line saying
// why it cannot be had.
bool lock_config_or_say(const char* verb, ConfigLock& lock) {
  const std::optional<std::string> why = lock_config(host_dirs().config_path, lock);
  if (why) std::fprintf(stderr, "quill_nest %s: %s\n", verb, why->c_str());
  return !why;
}

// The last bytes of the log, where its latest lines are.
std::string log_tail() {
  const Platform& p = platform();
  const std::string path = log_path();
  File f = p.fs->fs_open_read(path);
  if (!f.valid()) return {};
  std::string out;
  const std::int64_t size = p.fs->fs_size(f).value_or(0);
  // A 3 MiB log is read from offset 2 MiB; for a log shorter than kLogTailBytes the difference is
  // negative and becomes 0. The tail can therefore begin in the middle of a line.
  const std::int64_t from =
      std::max<std::int64_t>(0, size - static_cast<std::int64_t>(kLogTailBytes));
  if (p.fs->fs_seek(f, from).ok()) {
    char chunk[4096];
    // Reads until the file ends, so lines logged after the size was taken come along. A failed
    // read keeps what was gathered before it.
    for (;;) {
      const IoResult r = p.fs->fs_read(f, chunk, sizeof chunk);
      if (!r.status.ok() || r.bytes == 0) break;
      out.append(chunk, r.bytes);
    }
  }
  p.fs->fs_close(f);
  return out;
}

// Lines of the phone's received list: one per file; nothing when it cannot be read.
std::optional<std::int64_t> files_received(const std::string& name) {
  const std::string path = received_list_path(name);
  if (path.empty()) return std::nullopt;
  Status st;
  std::optional<std::string> text = read_all(path, st);
  if (!text) {
    // A list that does not exist counts as 0 files; after other failures the number is unknown and
    // list-phones shows "?".
    if (st.err == Err::not_found) return 0;
    return std::nullopt;
  }
  return list_lines_in(*text);
}

}  // namespace

std::vector<PhoneSectionLines> phone_sections(std::string_view text) {
  ServerConfig cfg;
  SectionWatch watch;
  read_config_text(text, cfg, &watch);
  return std::move(watch.sections);
}

PhoneEdit remove_phone_text(std::string_view text, std::string_view name) {
  const std::vector<PhoneSectionLines> sections = phone_sections(text);
  const std::vector<std::size_t> at = line_starts(text);
  auto line = [&](int n) {
    return text.substr(at[static_cast<std::size_t>(n - 1)],
                       at[static_cast<std::size_t>(n)] - at[static_cast<std::size_t>(n - 1)]);
  };
  PhoneEdit e;
  std::size_t kept_to = 0;  // text before this offset is decided
  for (const PhoneSectionLines& s : sections) {
    // Names are compared exactly, and the loop goes on after a match, so several sections of one
    // name are removed in one pass.
    if (s.name != name) continue;
    // The blank line add-phone puts before a section goes with it.
    const int first = s.header > 1 && is_blank_line(line(s.header - 1)) &&
                              at[static_cast<std::size_t>(s.header - 2)] >= kept_to
                          ? s.header - 1
                          : s.header;
    // Take the lines [phone A], id=1, a blank one, [phone B], id=2, with LF ends: they start at 0,
    // 10, 15, 16 and 26, and the text ends at 31. Removing B has header 4 and first 3, so bytes 0
    // to 15 are kept and kept_to becomes 31. Requiring the blank line to start at or after kept_to
    // keeps this unsigned length from wrapping.
    e.text.append(text.substr(kept_to, at[static_cast<std::size_t>(first - 1)] - kept_to));
    kept_to = at[static_cast<std::size_t>(s.last)];
    ++e.removed;
  }
  if (e.removed == 0) return failed(no_such_phone(sections, name));
  e.text.append(text.substr(kept_to));
  e.ok = true;
  return e;
}

// Refuses an unknown name, a name held by several sections, a section without an id and a key line
// that is not in one piece. Settings and line positions come from the same single reading, so they
// describe the same text.
PhoneEdit rekey_phone_text(std::string_view text, std::string_view name, std::string_view key) {
  ServerConfig cfg;
  SectionWatch watch;
  read_config_text(text, cfg, &watch);
  const std::vector<std::size_t> at = line_starts(text);
  int found = -1;
  int count = 0;
  for (std::size_t i = 0; i < watch.sections.size(); ++i) {
    if (watch.sections[i].name != name) continue;
    found = static_cast<int>(i);
    ++count;
  }
  if (found < 0) return failed(no_such_phone(watch.sections, name));
  const std::string shown(name);
  // A new key in one of these sections would leave the others with their old keys. remove-phone
  // takes them all out, so pairing starts from none.
  if (count > 1) {
    return failed(std::to_string(count) + " sections are named " + shown + "; remove-phone " +
                  shown + " and add-phone " + shown + " pair it anew");
  }
  const PhoneSectionLines& s = watch.sections[static_cast<std::size_t>(found)];
  // The section's index is used for cfg.phones too. This needs the reader to store one phone for
  // each header it reports as taken, in file order; a change to the reader must keep the two lists
  // in step.
  if (cfg.phones[static_cast<std::size_t>(found)].id.empty()) {
    return failed("the phone " + shown + " has no id; remove-phone " + shown + " and add-phone " +
                  shown + " pair it anew");
  }
  PhoneEdit e;
  if (s.key_line != 0) {
    // A value continued over lines or cut at the limit has no single span that could be replaced.
    if (!s.key_line_whole) {
      return failed("the key line of " + shown + " (line " + std::to_string(s.key_line) +
                    ") is too long to rewrite; shorten it first");
    }
    const SectionWatch::Span v = watch.value_at[static_cast<std::size_t>(found)];
    // With "key = old" on a line that starts at 40, from is 46 and the copy resumes at 49, so
    // whatever follows the old value on the line stays.
    const std::size_t from = at[static_cast<std::size_t>(s.key_line - 1)] + v.at;
    e.text.append(text.substr(0, from));
    // With no old value, the space sets the new key apart from what stands before it.
    if (v.size == 0) e.text += ' ';
    e.text.append(key);
    e.text.append(text.substr(from + v.size));
  } else {
    // The end of the section's last line that counts: the new key line goes ahead of the blank and
    // comment lines that follow, and so stays inside this section.
    const std::size_t end = at[static_cast<std::size_t>(s.last)];
    const std::string eol = line_end_of(text);
    e.text.append(text.substr(0, end));
    // The last line of a file may have no line end, and the key line would then be joined to it.
    if (e.text.empty() || e.text.back() != '\n') e.text += eol;
    e.text += "key = ";
    e.text.append(key);
    e.text += eol;
    e.text.append(text.substr(end));
  }
  e.ok = true;
  return e;
}

// Searches from the end backwards, so the first match that passes the tests is the latest
// connection. The searched words may also occur inside another message, hence the tests on the
// line's start and on the parsed name.
std::optional<LastConnection> last_connection(std::string_view tail, std::string_view name) {
  constexpr std::size_t kStamp = 19;  // "YYYY-MM-DD hh:mm:ss"
  const std::string mark = "  " + connected_prefix(name);
  // A match before offset 19 has no room for the time in front of it, and earlier matches have
  // even less, so the search ends there. For the same reason pos - 1 cannot wrap.
  for (std::size_t pos = tail.rfind(mark); pos != std::string_view::npos && pos >= kStamp;
       pos = tail.rfind(mark, pos - 1)) {
    const std::size_t start = pos - kStamp;
    // The time must begin its line, or begin the tail itself; otherwise the match lies deeper
    // inside a message.
    if (start != 0 && tail[start - 1] != '\n') continue;
    const std::size_t message = pos + 2;
    const std::size_t end = tail.find_first_of("\r\n", message);
    if (end == std::string_view::npos) continue;  // a line still being written
    const std::optional<ConnectedMessage> m =
        parse_connected_message(tail.substr(message, end - message));
    // The prefix alone does not settle whose line this is, so the name parsed from the message
    // must be equal as well.
    if (!m || m->phone != name) continue;
    return LastConnection{std::string(tail.substr(start, kStamp)), std::string(m->address)};
  }
  return std::nullopt;
}

int list_phones_main(const std::vector<std::string>& args) {
  VerbArgs va;
  if (std::optional<int> done = parse_verb_args(args, va)) return *done;
  if (!enter_verb_dirs("list-phones", va.config_arg)) return 1;
  Status st;
  std::optional<std::string> text = read_config_or_say("list-phones", st);
  if (!text) return 1;
  ServerConfig cfg;
  read_config_text(*text, cfg, nullptr);
  const std::string& path = host_dirs().config_path;
  if (cfg.phone_count == 0) {
    std::printf("No phones in %s\n", path.c_str());
    return 0;
  }
  const std::string tail = log_tail();
  // The headings are a row like the others, so they count for the column widths.
  std::vector<std::array<std::string, 5>> rows{
      {"name", "id", "last connection", "files", "folder"}};
  for (int i = 0; i < cfg.phone_count; ++i) {
    const PhoneEntry& p = cfg.phones[static_cast<std::size_t>(i)];
    std::array<std::string, 5> r;
    r[0] = p.name;
    r[1] = p.id.empty() ? "(none)" : p.id;
    const std::optional<LastConnection> last = last_connection(tail, p.name);
    r[2] = last ? last->time + " from " + last->address : "-";
    const std::optional<std::int64_t> files = files_received(p.name);
    r[3] = files ? std::to_string(*files) : "?";
    r[4] = cfg.folder.empty() ? "(no folder set)" : phone_folder(cfg.folder, p.name);
    // The file and the log may hold any bytes; none reaches the terminal as a control.
    for (std::string& cell : r) cell = shown_text(cell);
    rows.push_back(std::move(r));
  }
  std::array<std::size_t, 5> width{};
  for (const auto& r : rows) {
    for (std::size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], r[c].size());
  }
  for (const auto& r : rows) {
    std::string line;
    for (std::size_t c = 0; c < r.size(); ++c) {
      line += r[c];
      // Two spaces part the columns: "bob" in a column 6 wide is followed by 6 - 3 + 2 = 5 spaces.
      // The last column gets no padding.
      if (c + 1 < r.size()) line.append(width[c] - r[c].size() + 2, ' ');
    }
    std::printf("%s\n", line.c_str());
  }
  std::printf("(last connection: from the log's last %zu MiB, - when it holds none)\n",
              kLogTailBytes >> 20);
  std::fflush(stdout);
  return 0;
}

int remove_phone_main(const std::vector<std::string>& args) {
  VerbArgs va;
  if (std::optional<int> done = parse_verb_args(args, va)) return *done;
  if (!enter_verb_dirs("remove-phone", va.config_arg)) return 1;
  const std::string& path = host_dirs().config_path;
  ConfigLock lock;
  // Locked before the read: a change made by another holder of the lock between read and replace
  // would be lost, since the whole file is written from the text read here.
  if (!lock_config_or_say("remove-phone", lock)) return 1;
  Status st;
  std::optional<std::string> text = read_config_or_say("remove-phone", st);
  if (!text) return 1;
  PhoneEdit e = remove_phone_text(*text, va.name);
  if (!e.ok) {
    std::fprintf(stderr, "quill_nest remove-phone: %s in %s\n", e.error.c_str(), path.c_str());
    return 1;
  }
  if (std::optional<std::string> why = rewrite_config(path, e.text, true)) {
    std::fprintf(stderr, "quill_nest remove-phone: %s\n", why->c_str());
    return 1;
  }
  // Logged only after the file has been replaced, so the log does not report a removal that
  // failed.
  log_event("%s: removed from the configuration by remove-phone", va.name.c_str());
  std::printf("Removed the phone %s from %s%s; its received files and list stay\n", va.name.c_str(),
              path.c_str(),
              e.removed > 1 ? (" (" + std::to_string(e.removed) + " sections)").c_str() : "");
  std::fflush(stdout);
  return 0;
}

// The new key is shown only once the file holds it, so a failure on the way does not hand the user
// a key the configuration lacks.
int rekey_phone_main(const std::vector<std::string>& args) {
  VerbArgs va;
  if (std::optional<int> done = parse_verb_args(args, va)) return *done;
  if (!enter_verb_dirs("rekey-phone", va.config_arg)) return 1;
  const std::string& path = host_dirs().config_path;
  ConfigLock lock;
  if (!lock_config_or_say("rekey-phone", lock)) return 1;
  Status st;
  std::optional<std::string> text = read_config_or_say("rekey-phone", st);
  if (!text) return 1;
  std::optional<std::string> key = random_key();
  if (!key) {
    std::fputs("quill_nest rekey-phone: the system's random generator failed\n", stderr);
    return 1;
  }
  PhoneEdit e = rekey_phone_text(*text, va.name, *key);
  if (!e.ok) {
    std::fprintf(stderr, "quill_nest rekey-phone: %s in %s\n", e.error.c_str(), path.c_str());
    return 1;
  }
  if (std::optional<std::string> why = rewrite_config(path, e.text, true)) {
    std::fprintf(stderr, "quill_nest rekey-phone: %s\n", why->c_str());
    return 1;
  }
  // The key is the user's to type into the phone: printed this once, never logged.
  log_event("%s: new key set by rekey-phone", va.name.c_str());
  ServerConfig cfg;
  // The id is read back from the text just written. rekey_phone_text has already refused a
  // repeated name and an empty id, so one section matches and has an id to print.
  read_config_text(e.text, cfg, nullptr);
  std::string id;
  for (int i = 0; i < cfg.phone_count; ++i) {
    if (cfg.phones[static_cast<std::size_t>(i)].name == va.name)
      id = cfg.phones[static_cast<std::size_t>(i)].id;
  }
  std::printf(
      "Updated %s with a new key for the phone %s; the old key is refused from now on\n"
      "Enter these in the phone's app:\n"
      "  name: %s\n"
      "  id:   %s\n"
      "  key:  %s\n",
      path.c_str(), va.name.c_str(), va.name.c_str(), id.c_str(), key->c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace qn
