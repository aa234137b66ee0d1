// The configuration parser on any file: it always finishes, and the record it leaves keeps
// every limit the rest of the server relies on, whatever the file holds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/utf.h"
#include "config/config.h"
#include "fuzz_world.h"

namespace qn::fuzz {
namespace {

// Compares against explicit ASCII ranges, so neither the locale nor the sign of char affects the
// verdict. An empty string passes, so the caller has to test for emptiness itself.
bool name_chars_only(const std::string& s) {
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Walks the whole phones array rather than stopping at phone_count, so a value left in an unused
// entry makes two records differ.
bool same(const qn::ServerConfig& a, const qn::ServerConfig& b) {
  if (a.listen_ip != b.listen_ip || a.port != b.port || a.split_month != b.split_month ||
      a.phone_count != b.phone_count || a.folder != b.folder)
    return false;
  for (std::size_t i = 0; i < a.phones.size(); ++i) {
    if (a.phones[i].name != b.phones[i].name || a.phones[i].id != b.phones[i].id ||
        a.phones[i].key != b.phones[i].key)
      return false;
  }
  return true;
}

}  // namespace
}  // namespace qn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qn::fuzz;
  World& w = world();
  w.clear();
  const std::string text(reinterpret_cast<const char*>(data), size);
  w.fs.files[kConfigPath] = text;

  qn::ServerConfig cfg;
  check(qn::load_config(cfg), "a readable file loads", text);
  check(cfg.listen_ip.size() <= qn::kListenIpMax, "listen_ip within 63 bytes", cfg.listen_ip);
  check(cfg.split_month == 0 || cfg.split_month == 1, "split_month is 0 or 1");
  check(cfg.phone_count >= 0 && cfg.phone_count <= qn::kMaxPhones, "at most 32 phones");
  const std::optional<std::u16string> folder = qn::utf8_to_utf16_strict(cfg.folder);
  // check() aborts on failure, so folder can be dereferenced from here on.
  check(folder.has_value(), "the folder is well-formed UTF-8", cfg.folder);
  check(folder->size() <= qn::kFolderMaxUnits, "the folder within 511 units", cfg.folder);
  // A drive root such as "C:\" is three units long and ends in its separator, so only longer
  // folders are held to this rule.
  if (folder->size() > 3) {
    check(folder->back() != u'\\' && folder->back() != u'/', "no trailing separator", cfg.folder);
  }
  for (int i = 0; i < qn::kMaxPhones; ++i) {
    const qn::PhoneEntry& e = cfg.phones[static_cast<std::size_t>(i)];
    if (i >= cfg.phone_count) {
      // With phone_count 2, entries 2 to 31 have to be blank.
      check(e.name.empty() && e.id.empty() && e.key.empty(), "unused entries stay empty");
      continue;
    }
    check(!e.name.empty() && e.name.size() <= qn::kPhoneNameMax && name_chars_only(e.name),
          "a phone name is 1..63 name characters", e.name);
    check(e.id.size() <= qn::kPhoneIdMax, "an id within 63 bytes", e.id);
    check(e.key.size() <= qn::kPhoneKeyMax, "a key within 127 bytes", e.key);
  }
  for (const std::string& line : w.log_lines()) {
    // rfind with position 0 matches at the start of the line only. The time stamp is already
    // stripped by log_lines().
    check(line.rfind("cfg: ignored section ", 0) == 0, "only ignored sections are logged", line);
  }

  // Loading is a function of the file alone: the same bytes give the same record.
  qn::ServerConfig again;
  // Dirties the record before the second load: a field that load_config left untouched would keep
  // this text and differ from cfg. Entry 3 lies past phone_count for any file with fewer than four
  // phones.
  again.listen_ip = "garbage";
  again.phones[3].key = "left over";
  qn::load_config(again);
  check(same(cfg, again), "the same file loads the same record", text);
  return 0;
}
