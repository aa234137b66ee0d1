// The status page's HTTP: the request head a local browser sends, which page it asks
// for, and the reply around a body. GET only, HTTP/1.x, one request per connection.
#pragma once

#include <cstddef>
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

enum class StatusPage { index, json, favicon, not_found, not_allowed, bad_host };

// Which reply a request gets. Only a Host naming this machine's loopback by address or as
// localhost (with or without port) is served, so a page elsewhere cannot read the data
// through a name that was made to point at 127.0.0.1.
StatusPage route_request(const HttpRequest& req, int port);

// A complete HTTP/1.1 reply with Connection: close and no caching.
std::string http_reply(int code, std::string_view reason, std::string_view content_type,
                       std::string_view body);

}  // namespace qn
