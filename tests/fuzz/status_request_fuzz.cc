// The status page's request parser on any bytes from a local client: it always gives an
// answer, never reads past the cap, and a head judged complete is the same however many of
// its bytes had arrived when it was first seen whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_world.h"
#include "status/http.h"

namespace {

bool same(const qn::HttpRequest& a, const qn::HttpRequest& b) {
  return a.method == b.method && a.path == b.path && a.host == b.host && a.has_host == b.has_host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qn::fuzz::check;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  qn::HttpRequest whole;
  const qn::RequestParse r = qn::parse_request(bytes, whole);

  if (r == qn::RequestParse::incomplete) {
    check(bytes.size() < qn::kRequestMax, "a head at the cap is never still incomplete", bytes);
  }
  if (r == qn::RequestParse::complete) {
    check(!whole.method.empty() && !whole.path.empty() && whole.path.front() == '/',
          "a complete request has a method and an absolute path", bytes);
    for (char c : whole.path) {
      check(c != '?' && static_cast<unsigned char>(c) > 0x20 && c != 0x7F,
            "the path holds no query and no blank or control byte", bytes);
    }
    check(whole.host.empty() || (whole.host.front() != ' ' && whole.host.back() != ' '),
          "the Host value is trimmed", bytes);
  }
  // The server parses after every receive: a prefix is either not yet judged, or already
  // judged the way the whole is (once the blank line is in, later bytes change nothing).
  for (std::size_t cut : {size / 3, size / 2, size - size / 4}) {
    qn::HttpRequest part;
    const qn::RequestParse p = qn::parse_request(std::string_view(bytes).substr(0, cut), part);
    if (p == qn::RequestParse::incomplete) continue;
    check(p == r || (p == qn::RequestParse::too_large && r == qn::RequestParse::too_large),
          "a prefix already judged is judged the same", bytes);
    if (p == qn::RequestParse::complete) check(same(part, whole), "the same request", bytes);
  }
  if (r == qn::RequestParse::complete) {
    const qn::StatusPage page = qn::route_request(whole, 8738);
    check(page != qn::StatusPage::index ||
              ((whole.method == "GET" || whole.method == "HEAD") && whole.path == "/"),
          "only GET or HEAD / is the page", bytes);
    check(page != qn::StatusPage::json ||
              ((whole.method == "GET" || whole.method == "HEAD") && whole.path == "/status.json"),
          "only GET or HEAD /status.json is the data", bytes);
  }
  return 0;
}
