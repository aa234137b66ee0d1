#include "wire/command_scan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

namespace qn {
namespace {

// What the C library's scanner makes of the line, the reference the command loop must match.
struct Reference {
  bool ok = false;
  bool is_file = false;
  std::string request, size, mtime, name_hex, signature;
};

Reference by_sscanf(const std::string& line) {
  Reference r;
  const char* text = line.c_str();
  const char* fields;
  if (line.compare(0, 5, "FILE ") == 0) {
    r.is_file = true;
    fields = text + 4;
  } else if (line.compare(0, 4, "HAS ") == 0) {
    fields = text + 3;
  } else {
    return r;
  }
  char request[21], size[19], mtime[19], name_hex[1537], signature[65];
  r.ok = std::sscanf(fields, " %20[0-9] %18[0-9] %18[0-9] %1536[0-9a-f] %64s", request, size, mtime,
                     name_hex, signature) == 5;
  if (r.ok) {
    r.request = request;
    r.size = size;
    r.mtime = mtime;
    r.name_hex = name_hex;
    r.signature = signature;
  }
  return r;
}

void expect_same(const std::string& line) {
  const Reference want = by_sscanf(line);
  CommandFields got;
  const bool ok = scan_command(line, got);
  ASSERT_EQ(ok, want.ok) << '"' << line << '"';
  if (!ok) return;
  EXPECT_EQ(got.is_file, want.is_file) << line;
  EXPECT_EQ(got.request, want.request) << line;
  EXPECT_EQ(got.size, want.size) << line;
  EXPECT_EQ(got.mtime, want.mtime) << line;
  EXPECT_EQ(got.name_hex, want.name_hex) << line;
  EXPECT_EQ(got.signature, want.signature) << line;
}

const std::string kSig(64, 'c');

TEST(ScanCommand, AgreesWithTheCScannerOnTheEdges) {
  using namespace std::string_literals;
  const std::string cases[] = {
      "HAS 1 2 3 ab " + kSig,
      "FILE 1 2 3 ab " + kSig,
      "FILE 1 2 3 ab " + kSig + " and more after it",
      "HAS 1 2 3 ab",            // four fields
      "HAS 1 2 3 ab ",           // four fields and a blank
      "has 1 2 3 ab " + kSig,    // lower-case verb
      "FILE\t1 2 3 ab " + kSig,  // a tab for the verb's blank
      "HAS\t1 2 3 ab " + kSig,
      "HAS  \t\v\f\r1\t2\n3\r\rab\t" + kSig,       // any white space between fields
      "HAS 123456789012345678901 2 3 ab " + kSig,  // 21 digits: the 21st is the size
      "HAS 12345678901234567890 1234567890123456789 3 ab " + kSig,
      "HAS 1 0007 3 ab " + kSig,
      "HAS 1 2 3 ABCD " + kSig,  // upper-case hex is no name_hex
      "HAS 1 2 3 abg " + kSig,   // the name stops at g, which starts the signature
      "HAS 1 2 3 " + std::string(1537, 'a') + " " + kSig,
      "HAS 1 2 3 " + std::string(1536, 'a') + " " + kSig,
      "HAS 1 2 3 ab " + std::string(65, 'd'),  // a 65th character stays behind
      "HAS 1 2 3 ab x",
      // Long fields that do not end at a single blank, and blanks other than spaces in them.
      "HAS 1 2 3 ab\t" + kSig,
      "HAS 1 2 3 ab " + kSig.substr(0, 30) + "\t" + kSig.substr(0, 20) + " x",
      "HAS 1 2 3 ab " + kSig.substr(0, 30) + "\r" + kSig.substr(0, 20),
      "HAS 1 2 3 a\x01b " + kSig,
      "HAS 1 2 3 ab " + kSig.substr(0, 10) + "\xff\x80" + kSig.substr(0, 10),
      "HAS 1 2 3 ab cc\0dd"s,
      "HAS 1 2 3 " + std::string(1536, 'a') + "b " + kSig,
      "HAS 1 2 3 ab " + std::string(64, 'c') + "d",
      "HAS 1 2 3 ab " + kSig.substr(0, 10) + "\0"s + kSig,  // a NUL ends the text
      "HAS 1 2\0 3 ab "s + kSig,
      "HAS 1 2 3 ab\0"s + kSig,
      "HAS x1 2 3 ab " + kSig,
      "HAS -1 2 3 ab " + kSig,
      "HAS",
      "HAS ",
      "FILE",
      "",
  };
  for (const std::string& line : cases) expect_same(line);
}

// Lines built from pieces that sit at every width and separator the pattern cares about.
TEST(ScanCommand, AgreesWithTheCScannerOnGeneratedLines) {
  std::mt19937 rng(20240429);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const char* verbs[] = {"HAS ", "FILE ", "HAS", "FILE\t", "HAS\r", "HAS  "};
  const char* seps[] = {" ", "", "  ", "\t", "\r", "\v ", "\n", "\x85", "\0"};
  const char alphabet[] = "0123456789abcdefgABF \t-x";
  auto run = [&](std::size_t len, bool digits) {
    std::string s;
    for (std::size_t i = 0; i < len; ++i) {
      if (pick(40) == 0) s += alphabet[pick(sizeof alphabet - 1)];
      else s += digits ? static_cast<char>('0' + pick(10)) : "0123456789abcdef"[pick(16)];
    }
    return s;
  };
  const std::size_t widths[] = {20, 18, 18, 1536, 64};
  for (int n = 0; n < 4000; ++n) {
    std::string line = verbs[pick(std::size(verbs))];
    for (int f = 0; f < 5; ++f) {
      const std::size_t w = widths[f];
      const std::size_t len =
          pick(3) == 0 ? w - 1 + pick(3) : 1 + pick(std::min<std::size_t>(w, 30));
      const char* sep = seps[pick(std::size(seps))];
      line.append(sep, sep[0] == '\0' ? 1 : std::char_traits<char>::length(sep));
      line += f == 4 ? run(len, false) + (pick(2) ? "" : " tail") : run(len, f < 3);
      if (pick(30) == 0) break;  // fewer fields
    }
    SCOPED_TRACE(n);
    expect_same(line);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace qn
