// The line reader against a byte-at-a-time model, with the peer's stream split wherever
// the input says and raw reads (as an upload makes them) between the lines.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_world.h"
#include "wire/line_transport.h"

namespace qn::fuzz {
namespace {

// recv_line as the transport promises it, one byte at a time from pos.
bool model_line(const std::string& stream, std::size_t& pos, std::size_t limit, std::string& line) {
  line.clear();
  while (pos < stream.size()) {
    const char c = stream[pos++];
    if (c == '\n') return true;
    if (line.size() >= limit) return false;  // the byte that arrives at the limit is taken
    if (c != '\r') line.push_back(c);
  }
  return false;
}

}  // namespace
}  // namespace qn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qn::fuzz;
  FuzzedDataProvider in(data, size);
  World& w = world();
  w.clear();
  const std::string chunks = in.ConsumeRandomLengthString(16);
  const std::string ops = in.ConsumeRandomLengthString(32);
  // Stretch the stream now and then so the 2047-byte limit is reached from short inputs.
  const unsigned repeat = in.ConsumeIntegralInRange<unsigned>(1, 6);
  const std::string piece = in.ConsumeRemainingBytesAsString();
  std::string stream;
  for (unsigned i = 0; i < repeat; ++i) stream += piece;

  w.net.chunk_sizes = chunk_sizes_from(chunks, 3000);
  bool served = false;
  w.net.refill = [&](std::string& next) {
    if (served) return false;
    served = true;
    next = stream;
    return true;
  };

  qn::LineReader reader(ScriptNet::kConn);
  std::size_t pos = 0;
  std::string line, want;
  for (std::size_t i = 0; pos < stream.size(); ++i) {
    const unsigned char op = ops.empty() ? 'L' : static_cast<unsigned char>(ops[i % ops.size()]);
    const std::size_t receives_before = w.net.receives;
    const bool had_line = reader.has_line();
    if (op % 4 == 3) {
      // A raw read: the next bytes of the stream, never more than asked for.
      char buf[700];
      const std::size_t n = 1 + op % sizeof buf;
      const long got = reader.read_some(buf, n);
      check(got > 0 && static_cast<std::size_t>(got) <= n, "a raw read returns 1..n bytes");
      check(stream.compare(pos, static_cast<std::size_t>(got), buf,
                           static_cast<std::size_t>(got)) == 0,
            "a raw read returns the next bytes");
      pos += static_cast<std::size_t>(got);
      continue;
    }
    const int capacity = op % 4 == 2 ? qn::kDigestLineCapacity : qn::kLineCapacity;
    const std::size_t limit = capacity == qn::kDigestLineCapacity ? 127 : 2047;
    // Some lines are taken as views where they lie in the buffer, as the command loop does.
    bool ok;
    if (op % 4 == 1) {
      std::string_view view;
      ok = qn::recv_line_view(reader, line, view, capacity);
      if (ok) line = std::string(view);
    } else {
      ok = qn::recv_line(reader, line, capacity);
    }
    const bool want_ok = model_line(stream, pos, limit, want);
    check(ok == want_ok, "line read ends as the model's does", stream.substr(0, 200));
    if (had_line) check(w.net.receives == receives_before, "a buffered line needs no receive");
    if (ok) {
      check(line == want, "the line the model reads", line);
      check(line.size() <= limit, "a line never exceeds its capacity", line);
      check(line.find_first_of("\r\n") == std::string::npos, "no CR or LF in a line", line);
    }
    // What the reader holds back is exactly the rest of the stream after the model's pos.
    check(reader.buffered() <= stream.size() - pos, "no byte read twice");
  }
  check(!qn::recv_line(reader, line, qn::kLineCapacity), "end of stream ends the read");
  return 0;
}
