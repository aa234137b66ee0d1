// POSIX-only: argv is already what the program was given, byte for byte, so the arguments
// after the program name come back untouched, whatever their encoding.
#include <string>
#include <vector>

#include "platform/contract.h"

namespace qn::test {
namespace {

std::vector<std::string> arguments_of(std::vector<std::string> argv) {
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  return platform().sys->sys_arguments(static_cast<int>(argv.size()), raw.data());
}

TEST(PosixArguments, ComeBackAsGivenAfterTheProgramName) {
  using Args = std::vector<std::string>;
  struct Row {
    Args argv, want;
  } rows[] = {
      {{}, {}},
      {{"quill_nest"}, {}},
      {{"quill_nest", "console", "/srv/Grüße ✓/quill_nest.cfg"},
       {"console", "/srv/Grüße ✓/quill_nest.cfg"}},
      {{"quill_nest", "", "a b", "\"quoted\"", "back\\slash"},
       {"", "a b", "\"quoted\"", "back\\slash"}},
      // Not UTF-8 at all: a file name on Linux may be any bytes but '/' and NUL.
      {{"quill_nest", "console", "/srv/\xff\xfe.cfg"}, {"console", "/srv/\xff\xfe.cfg"}},
  };
  for (const Row& r : rows)
    EXPECT_EQ(arguments_of(r.argv), r.want) << ::testing::PrintToString(r.argv);
}

}  // namespace
}  // namespace qn::test
