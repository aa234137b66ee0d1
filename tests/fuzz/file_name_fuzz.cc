// name_hex decoding and cleaning against a model written out here: accepted exactly when
// the digits are an even count of 2..1534 forming well-formed UTF-8 without NUL, and the
// cleaned name differs from the decoded one only by the replacements, unit by unit.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_world.h"
#include "intake/file_name.h"
#include "wire/line_transport.h"

namespace qn::fuzz {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Well-formed UTF-8 (Unicode Table 3-7) to UTF-16, or nothing.
std::optional<std::u16string> model_utf16(const std::string& b) {
  std::u16string out;
  for (std::size_t i = 0; i < b.size();) {
    const auto c = static_cast<unsigned char>(b[i]);
    std::size_t len;
    std::uint32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return std::nullopt;
    }
    if (i + len > b.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const auto t = static_cast<unsigned char>(b[i + k]);
      if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) return std::nullopt;
      cp = (cp << 6) | (t & 0x3F);
    }
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

bool replaced_anywhere(char16_t u) {
  if (u < 0x20) return true;
  if (u >= 0x80 && u <= 0x9F) return true;                                        // C1 controls
  if ((u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069)) return true;  // bidi
  if (u == 0x2028 || u == 0x2029) return true;                                    // line, paragraph
  for (char16_t c : std::u16string_view(u"\\/:*?\"<>|")) {
    if (u == c) return true;
  }
  return false;
}

char16_t upper(char16_t u) { return u >= 'a' && u <= 'z' ? u - 32 : u; }

bool reserved(const std::u16string& s) {
  auto at = [&](std::size_t i) -> char16_t { return i < s.size() ? s[i] : 0; };
  auto word_end = [](char16_t u) { return u == 0 || u == ' ' || u == '.'; };
  if (s.size() < 3) return false;
  const std::u16string head{upper(s[0]), upper(s[1]), upper(s[2])};
  if (head == u"CON" || head == u"PRN" || head == u"AUX" || head == u"NUL") return word_end(at(3));
  if (head == u"COM" || head == u"LPT") return at(3) >= '0' && at(3) <= '9' && word_end(at(4));
  return false;
}

std::optional<std::u16string> model_clean(const std::string& name_hex) {
  const std::size_t n = name_hex.size();
  if (n % 2 != 0 || n < 2 || n > 1534) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < n; i += 2) {
    const int hi = hex_digit(name_hex[i]), lo = hex_digit(name_hex[i + 1]);
    if (hi < 0 || lo < 0 || hi * 16 + lo == 0) return std::nullopt;
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  std::optional<std::u16string> s = model_utf16(bytes);
  if (!s || s->empty()) return std::nullopt;
  for (char16_t& u : *s) {
    if (replaced_anywhere(u)) u = '_';
  }
  if ((*s)[0] == '.') (*s)[0] = '_';
  for (std::size_t i = s->size(); i > 0 && ((*s)[i - 1] == '.' || (*s)[i - 1] == ' '); --i) {
    (*s)[i - 1] = '_';
  }
  if (reserved(*s)) (*s)[0] = '_';
  return s;
}

std::string to_hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace
}  // namespace qn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qn::fuzz;
  if (size == 0) return 0;
  World& w = world();
  w.clear();
  // The first byte chooses: odd, the rest are the name's bytes (so UTF-8 and cleaning are
  // reached at once); even, the rest is name_hex as a phone could send it.
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string name_hex = (data[0] & 1) ? to_hex(rest) : rest;

  const std::optional<std::string> got = qn::clean_file_name(name_hex);
  const std::optional<std::u16string> want = model_clean(name_hex);
  check(got.has_value() == want.has_value(), "accepted exactly when the model accepts", name_hex);
  check(qn::file_name_accepted(name_hex) == got.has_value(),
        "the allocation-free verdict agrees with cleaning", name_hex);
  if (got) {
    // The name is cleaned as UTF-8; the model cleans UTF-16 units.
    const std::optional<std::u16string> units = model_utf16(*got);
    check(units.has_value(), "cleaned name is well-formed UTF-8", name_hex);
    check(units && *units == *want, "cleaned name as the model cleans it", name_hex);
    check(got->size() <= 767, "cleaned name within 767 bytes", name_hex);
    check(units && units->size() <= 767, "cleaned name within 767 units", name_hex);
    // The log shows it as it is: it must hold no line break or separator.
    check(got->find_first_of("\r\n/\\") == std::string::npos, "no separator or line break",
          name_hex);
  }

  // The bad name's reply is the command loop's: decoding sends nothing.
  check(w.net.sent.empty(), "decoding sends nothing", name_hex);
  check(w.fs.files.empty(), "decoding touches no file and logs nothing", name_hex);
  return 0;
}
