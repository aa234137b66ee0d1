#include "config/config.h"

#include <climits>
#include <cstring>

#include "base/config_line.h"
#include "base/dirs.h"
#include "base/event_log.h"
#include "base/text.h"
#include "base/utf.h"
#include "platform/platform.h"

namespace qn {
namespace {

constexpr std::size_t kReadChunk = 4096;

// Hands out the file in fgets-sized pieces: up to and including the next LF, or
// kConfigPieceMax bytes, whichever comes first.
class PieceReader {
 public:
  explicit PieceReader(File f) : f_(f) {}
  // The same pieces out of a text already read.
  explicit PieceReader(std::string_view text) : buf_(text), eof_(true) {}

  // False at end of file or after a read error. A piece that a read error cut short is
  // dropped, as fgets drops it.
  bool next(std::string& piece) {
    for (;;) {
      std::size_t avail = buf_.size() - pos_;
      std::size_t lf = buf_.find('\n', pos_);
      if (lf != std::string::npos && lf - pos_ < kConfigPieceMax) return take(lf + 1 - pos_, piece);
      if (avail >= kConfigPieceMax) return take(kConfigPieceMax, piece);
      if (failed_) return false;
      if (eof_) return avail > 0 && take(avail, piece);
      if (!f_.valid()) return false;
      buf_.erase(0, pos_);
      pos_ = 0;
      char chunk[kReadChunk];
      IoResult r = platform().fs->fs_read(f_, chunk, sizeof chunk);
      if (!r.status.ok()) failed_ = true;
      else if (r.bytes == 0) eof_ = true;
      else buf_.append(chunk, r.bytes);
    }
  }

 private:
  bool take(std::size_t n, std::string& piece) {
    piece.assign(buf_, pos_, n);
    pos_ += n;
    return true;
  }

  File f_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  bool failed_ = false;
};

// The white space of the C locale, as atoi and the scanf white-space directive skip it.
bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// atoi's reading: white space, an optional sign, the leading digits. Out-of-range values
// saturate at the 32-bit limits.
std::int32_t read_int(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && is_c_space(v[i])) ++i;
  bool negative = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  long long n = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    n = n * 10 + (v[i] - '0');
    if (n > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (negative) n = -n;
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<std::int32_t>(n);
}

// The folder as UTF-16 would hold it: ill-formed bytes become U+FFFD, the text is cut to
// kFolderMaxUnits without splitting a surrogate pair, then trailing separators go while
// more than 3 units remain, so a drive root like D:\ stays whole.
std::string clean_folder(std::string_view value) {
  std::u16string w = utf8_to_utf16_lenient(value);
  if (w.size() > kFolderMaxUnits) {
    std::size_t cut = kFolderMaxUnits;
    if (w[cut - 1] >= 0xD800 && w[cut - 1] <= 0xDBFF) --cut;
    w.resize(cut);
  }
  while (w.size() > 3 && (w.back() == u'\\' || w.back() == u'/')) w.pop_back();
  return utf16_to_utf8(w);
}

// Matches "[phone %63[a-zA-Z0-9_-]]" the way sscanf does: "[phone", any run of white
// space, then 1 to 63 name characters. Nothing after the name is looked at.
std::optional<std::string_view> phone_header_name(std::string_view line) {
  constexpr std::string_view kLead = "[phone";
  if (line.substr(0, kLead.size()) != kLead) return std::nullopt;
  std::size_t i = kLead.size();
  while (i < line.size() && is_c_space(line[i])) ++i;
  std::size_t j = i;
  while (j < line.size() && j - i < kPhoneNameMax && is_phone_name_char(line[j])) ++j;
  if (j == i) return std::nullopt;
  return line.substr(i, j - i);
}

}  // namespace

std::int32_t read_config_int(std::string_view value) { return read_int(value); }

std::int32_t default_status_port(std::int32_t port) {
  const std::int32_t low = port & 0xFFFF;
  return low == 0 || low == 0xFFFF ? 0 : low + 1;
}

std::int32_t status_page_port_of(const ServerConfig& cfg) {
  return cfg.status_port >= 1 && cfg.status_port <= 0xFFFF ? cfg.status_port : 0;
}

namespace {

// Reads every piece into cfg (reset first). The one reading of the file: the server's loads,
// the checker and the phone verbs all come through here.
void read_pieces(PieceReader& reader, ServerConfig& cfg, ConfigFindings findings,
                 ConfigWatch* watch) {
  cfg = ServerConfig{};
  PhoneEntry* current = nullptr;
  bool status_port_set = false;
  bool after_ignored = false;  // the last header was not taken
  std::string piece;
  int line_no = 1;
  bool continued = false;
  while (reader.next(piece)) {
    ConfigLine seen;
    seen.line = line_no;
    seen.continued = continued;
    continued = piece.back() != '\n';
    if (continued) {
      seen.cut_at_limit = piece.size() >= kConfigPieceMax;
    } else {
      ++line_no;
    }
    seen.raw = piece;
    const std::size_t nul = seen.raw.find('\0');
    if (watch && nul != std::string_view::npos) {
      seen.text_after_nul = !trim_blanks(seen.raw.substr(nul + 1)).empty();
    }
    const std::string_view line = config_line_text(piece);
    seen.text = line;
    if (line.empty()) {
      if (watch) watch->seen(seen);
      continue;
    }

    if (line.front() == '[') {
      seen.kind = ConfigLine::Kind::header;
      std::optional<std::string_view> name = phone_header_name(line);
      if (name) seen.name = *name;
      if (name && cfg.phone_count < kMaxPhones) {
        seen.taken = true;
        seen.phone = cfg.phone_count;
        current = &cfg.phones[cfg.phone_count++];
        current->name = *name;
        after_ignored = false;
      } else {
        after_ignored = true;
        if (findings == ConfigFindings::logged) {
          std::string shown(line);
          log_event("cfg: ignored section %s (use letters, digits, _ and - in the name)",
                    shown.c_str());
        }
        current = nullptr;
      }
      if (watch) watch->seen(seen);
      continue;
    }

    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      seen.kind = ConfigLine::Kind::other;
      if (watch) watch->seen(seen);
      continue;
    }
    std::string_view key = trim_blanks(line.substr(0, eq));
    std::string_view value = trim_blanks(line.substr(eq + 1));
    seen.kind = ConfigLine::Kind::setting;
    seen.key = key;
    seen.value = value;

    if (current) {
      seen.scope = ConfigLine::Scope::phone;
      seen.phone = static_cast<int>(current - cfg.phones.data());
      if (key == "id") current->id = value.substr(0, kPhoneIdMax);
      else if (key == "key") current->key = value.substr(0, kPhoneKeyMax);
    } else {
      if (after_ignored) seen.scope = ConfigLine::Scope::after_ignored;
      if (key == "listen_ip") {
        cfg.listen_ip = value.substr(0, kListenIpMax);
      } else if (key == "port") {
        cfg.port = read_int(value);
      } else if (key == "split_month") {
        cfg.split_month = equal_ignoring_case(value, "yes") ? 1 : 0;
      } else if (key == "month_from") {
        cfg.month_from =
            equal_ignoring_case(value, "taken") ? MonthFrom::taken : MonthFrom::modified;
      } else if (key == "month_folder") {
        cfg.month_layout = parse_month_layout(value).value_or(MonthLayout::flat);
      } else if (key == "folder") {
        cfg.folder = clean_folder(value);
      } else if (key == "status_port") {
        cfg.status_port = read_int(value);
        status_port_set = true;
      } else if (key == "log_max_mb") {
        cfg.log_max_mb = read_int(value);
      }
    }
    if (watch) watch->seen(seen);
  }
  if (!status_port_set) cfg.status_port = default_status_port(cfg.port);
}

}  // namespace

bool load_config(ServerConfig& cfg, ConfigFindings findings, ConfigWatch* watch) {
  return load_config_file(host_dirs().config_path, cfg, findings, watch);
}

bool load_config_file(const std::string& path, ServerConfig& cfg, ConfigFindings findings,
                      ConfigWatch* watch) {
  cfg = ServerConfig{};
  const Platform& p = platform();
  File f = p.fs->fs_open_read(path);
  if (!f.valid()) return false;
  PieceReader reader(f);
  read_pieces(reader, cfg, findings, watch);
  p.fs->fs_close(f);
  return true;
}

void read_config_text(std::string_view text, ServerConfig& cfg, ConfigWatch* watch) {
  PieceReader reader(text);
  read_pieces(reader, cfg, ConfigFindings::quiet, watch);
}

}  // namespace qn
