// The app download on any request: whatever the browser sends, it gets the one response,
// whole, and the package's bytes exactly (or the 404 when there is no package).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "fuzz_world.h"
#include "session/handshake.h"

// Turns the input into a package choice, receive sizes and a request, plays them to one session
// through the in-memory world, and compares all that was sent with a response built here. The
// session is called directly, so the checks after it see its end state. The expected response
// depends on the package alone, never on the request.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qn::fuzz;
  FuzzedDataProvider in(data, size);
  World& w = world();
  w.clear();
  const bool has_package = in.ConsumeBool();
  const std::size_t package_size = in.ConsumeIntegralInRange<std::size_t>(0, 40000);
  w.net.chunk_sizes = chunk_sizes_from(in.ConsumeRandomLengthString(8), 600);
  // A browser's request starts with G; the rest is whatever it sends.
  const std::string request = "G" + in.ConsumeRemainingBytesAsString();

  // Built once and cut to length each run. The values repeat only every 256 bytes (3, 10, 17,
  // ...), so a block sent twice or out of place shows up unless it shifts by a multiple of 256.
  static const std::string all_bytes = [] {
    std::string b;
    for (std::size_t i = 0; i < 40000; ++i) b.push_back(static_cast<char>(i * 7 + 3));
    return b;
  }();
  const std::string package = all_bytes.substr(0, package_size);
  if (has_package) w.fs.files["/qn/sendling.apk"] = package;

  bool served = false;
  w.net.refill = [&](std::string& next) {
    // The second call reports the peer's end, so a session that reads on past the request meets a
    // close.
    if (served) return false;
    served = true;
    next = request;
    return true;
  };
  const auto gate = std::make_shared<qn::Admission>();
  // Counts this session in beforehand; the check for 0 below relies on session_main taking that
  // one off.
  gate->counter().fetch_add(1);
  qn::session_main({ScriptNet::kConn, gate, nullptr, std::make_shared<qn::Board>(),
                    std::make_shared<std::mutex>()});
  check(gate->counter().load() == 0, "the session counter is lowered");
  check(w.net.send_shut && w.net.closed, "the socket is shut down and closed");

  // An empty package still counts as present: size 0 expects the 200 with "Content-Length: 0" and
  // no body, not the 404.
  const std::string want =
      has_package ? "HTTP/1.0 200 OK\r\nContent-Type: application/vnd.android.package-archive\r\n"
                    "Content-Disposition: attachment; filename=\"sendling.apk\"\r\n"
                    "Content-Length: " +
                        std::to_string(package_size) + "\r\nConnection: close\r\n\r\n" + package
                  : "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  check(w.net.sent == want, "the one response, whatever the request", request);
  check(w.fs.written_paths.empty() && w.log_lines().empty(), "a download writes nothing");
  return 0;
}
