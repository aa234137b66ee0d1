// The received list on any file: the lookups answer exactly for the complete lines before
// the first NUL, and an append makes its key (and an unterminated last line) complete.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz_world.h"
#include "intake/received_list.h"

namespace qn::fuzz {
namespace {

constexpr const char* kPhone = "P1";
constexpr const char* kListPath = "/qn/state/P1.txt";

struct Model {
  std::set<std::string> lines;
  std::string tail;  // an unterminated last line, when no NUL came first
};

Model model_of(const std::string& file) {
  Model m;
  const std::size_t nul = file.find('\0');
  const std::string text = file.substr(0, nul);
  std::size_t start = 0;
  for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    m.lines.insert(text.substr(start, lf - start));
  }
  if (nul == std::string::npos) m.tail = text.substr(start);
  return m;
}

void check_lookups(const qn::ReceivedList& list, const Model& m, const std::string& file,
                   const std::set<std::string>& probes) {
  for (const std::string& line : m.lines) {
    check(qn::is_received(list, line), "every complete line is found", line);
  }
  for (const std::string& p : probes) {
    check(qn::is_received(list, p) == (m.lines.count(p) > 0),
          "a probe is found exactly when listed", p);
  }
  if (!m.tail.empty()) {
    check(qn::is_received(list, m.tail) == (m.lines.count(m.tail) > 0),
          "an unterminated last line is not yet listed", file);
  }
}

}  // namespace
}  // namespace qn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qn::fuzz;
  FuzzedDataProvider in(data, size);
  World& w = world();
  w.clear();
  std::string key = in.ConsumeRandomLengthString(80);
  std::erase(key, '\n');
  const bool present = in.ConsumeBool();
  const std::string file = in.ConsumeRemainingBytesAsString();
  if (present) w.fs.files[kListPath] = file;
  const Model m = model_of(present ? file : std::string());

  // Probes: pieces of the file around its separators, and the lines with a byte more or less.
  std::set<std::string> probes{"", key};
  for (const std::string& l : m.lines) {
    probes.insert(l + "x");
    if (!l.empty()) probes.insert(l.substr(0, l.size() - 1));
    probes.insert(l + "\r");
  }
  probes.insert(m.tail);

  qn::ReceivedList list = qn::load_received_list(kPhone);
  check_lookups(list, m, file, probes);

  qn::mark_received(list, key, kPhone);
  const std::string after = w.fs.files[kListPath];
  const std::string before = present ? file : std::string();
  const bool needs_lf = !before.empty() && before.back() != '\n';
  check(after == before + (needs_lf ? "\n" : "") + key + "\n", "one line appended, whole", after);
  check(qn::is_received(list, key), "the appended key is found");
  Model grown = m;
  grown.lines.insert(key);
  if (!m.tail.empty()) grown.lines.insert(m.tail);  // its LF went first
  check_lookups(list, grown, after, probes);

  // A fresh load agrees with the model of the grown file (a key written after a NUL is
  // found only by the session that wrote it).
  qn::ReceivedList reloaded = qn::load_received_list(kPhone);
  check_lookups(reloaded, model_of(after), after, probes);
  for (const std::string& line : w.log_lines()) {
    check(false, "a list that can be written logs nothing", line);
  }
  return 0;
}
