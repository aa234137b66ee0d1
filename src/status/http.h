// The status page's HTTP: the request head a local browser sends, which page it asks
// for, and the reply around a body. GET and HEAD only, HTTP/1.x, one request per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qn {

constexpr std::size_t kRequestMax = 8192;  // bytes of request head; more and it is dropped

enum class RequestParse {
  incomplete,  // no blank line yet: read more (unless the cap or the deadline is reached)
  complete,
  bad,        // not an HTTP/1.x request head
  too_large,  // the head does not end within kRequestMax bytes
};

struct HttpRequest {
  std::string method;
  std::string path;  // the target up to any '?'
  std::string host;  // the Host header's value, empty when absent
  bool has_host = false;
};

// Parses the bytes received so far. Lines end with CR LF or LF; the head ends at the
// first empty line. Header names are matched without regard to case.
RequestParse parse_request(std::string_view bytes, HttpRequest& out);

enum class StatusPage { index, json, favicon, thumb, image, not_found, not_allowed, bad_host };

// The recent-list entry a /thumb/<n> or /image/<n> path names: digits only, nothing else
// (no name, no path, no dots). Nothing for any other path.
std::optional<std::uint64_t> picture_entry(std::string_view path);

// Which reply a request gets. Only a Host naming this machine's loopback by address or as
// localhost (with or without port) is served, so a page elsewhere cannot read the data
// through a name that was made to point at 127.0.0.1.
StatusPage route_request(const HttpRequest& req, int port);

// A complete HTTP/1.1 reply with Connection: close and no caching.
std::string http_reply(int code, std::string_view reason, std::string_view content_type,
                       std::string_view body);
// The same reply's head alone, for a body of body_size bytes that follows it.
std::string http_head(int code, std::string_view reason, std::string_view content_type,
                      std::size_t body_size);
// A HEAD request's answer: reply without its body (Content-Length kept).
std::string without_body(std::string reply);

}  // namespace qn
