#include "status/http.h"

#include <cstdio>

#include "base/text.h"

namespace qn {
namespace {

// The characters HTTP allows in a method or a header name. Space and colon are not among them, so
// a line such as "Host : x" is refused.
bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '!' || c == '#' || c == '$' || c == '%' || c == '&' ||
         c == '\'' || c == '*' || c == '+' || c == '^' || c == '`' || c == '|' || c == '~';
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The next line of the head (without its CR LF or LF); false when none is complete.
bool next_line(std::string_view bytes, std::size_t& at, std::string_view& line) {
  const std::size_t lf = bytes.find('\n', at);
  // A failed call leaves both at and line as they were, so an unfinished last line is not
  // consumed.
  if (lf == std::string_view::npos) return false;
  line = bytes.substr(at, lf - at);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  at = lf + 1;
  return true;
}

bool parse_request_line(std::string_view line, HttpRequest& out) {
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  // Exactly two spaces are accepted: a doubled space or a trailing one makes a third and fails the
  // line.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return false;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method) || target.empty() || target.front() != '/') return false;
  if (version != "HTTP/1.0" && version != "HTTP/1.1") return false;
  for (char c : target) {
    // Without the cast, a signed char from 0x80 up would be negative and count as a control
    // character.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  out.method = method;
  out.path = target.substr(0, target.find('?'));
  return true;
}

bool host_is_loopback(std::string_view host, int port) {
  char port_text[16];
  std::snprintf(port_text, sizeof port_text, ":%d", port);
  const std::string_view with_port = port_text;
  for (std::string_view name : {std::string_view("127.0.0.1"), std::string_view("localhost")}) {
    if (equal_ignoring_case(host, name)) return true;
    if (host.size() == name.size() + with_port.size() &&
        equal_ignoring_case(host.substr(0, name.size()), name) &&
        host.substr(name.size()) == with_port) {
      return true;
    }
  }
  return false;
}

}  // namespace

RequestParse parse_request(std::string_view bytes, HttpRequest& out) {
  out = HttpRequest{};
  // Find the end of the head first: nothing is judged on a head that has not arrived.
  std::size_t at = 0;
  std::string_view line;
  bool first = true;
  bool ended = false;
  std::size_t end = 0;
  while (next_line(bytes, at, line)) {
    if (line.empty() && !first) {
      ended = true;
      end = at;
      break;
    }
    // Blank lines before the request line are tolerated, as old clients send them.
    if (!line.empty()) first = false;
  }
  if (!ended)
    return bytes.size() >= kRequestMax ? RequestParse::too_large : RequestParse::incomplete;
  if (end > kRequestMax) return RequestParse::too_large;

  at = 0;
  do {
    next_line(bytes, at, line);
  } while (line.empty());
  if (!parse_request_line(line, out)) return RequestParse::bad;
  while (next_line(bytes, at, line) && !line.empty()) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon)))
      return RequestParse::bad;
    if (equal_ignoring_case(line.substr(0, colon), "host")) {
      if (out.has_host) return RequestParse::bad;  // two Host headers: which one is meant?
      out.has_host = true;
      out.host = trim(line.substr(colon + 1));
    }
  }
  return RequestParse::complete;
}

StatusPage route_request(const HttpRequest& req, int port) {
  // Tested before method and path, so a foreign Host gets bad_host whatever it asks for. An empty
  // Host value counts as present and is refused as well.
  if (req.has_host && !host_is_loopback(req.host, port)) return StatusPage::bad_host;
  if (req.method != "GET" && req.method != "HEAD") return StatusPage::not_allowed;
  if (req.path == "/") return StatusPage::index;
  if (req.path.starts_with("/thumb/")) return StatusPage::thumb;
  if (req.path.starts_with("/image/")) return StatusPage::image;
  if (req.path == "/status.json") return StatusPage::json;
  if (req.path == "/favicon.ico") return StatusPage::favicon;
  return StatusPage::not_found;
}

std::optional<std::uint64_t> picture_entry(std::string_view path) {
  for (std::string_view prefix : {std::string_view("/thumb/"), std::string_view("/image/")}) {
    if (!path.starts_with(prefix)) continue;
    const std::string_view n = path.substr(prefix.size());
    // Eighteen digits stay below 10^18, which fits in 64 bits, so v cannot overflow in the loop.
    if (n.empty() || n.size() > 18) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : n) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
  }
  return std::nullopt;
}

std::string http_reply(int code, std::string_view reason, std::string_view content_type,
                       std::string_view body) {
  std::string out = http_head(code, reason, content_type, body.size());
  out += body;
  return out;
}

std::string without_body(std::string reply) {
  // The first blank line ends the head; a later one belongs to the body. The 4 keeps that blank
  // line in the reply.
  const std::size_t end = reply.find("\r\n\r\n");
  if (end != std::string::npos) reply.resize(end + 4);
  return reply;
}

std::string http_head(int code, std::string_view reason, std::string_view content_type,
                      std::size_t body_size) {
  std::string out = "HTTP/1.1 ";
  out += std::to_string(code);
  out += ' ';
  out += reason;
  out += "\r\n";
  if (!content_type.empty()) {
    out += "Content-Type: ";
    out += content_type;
    out += "\r\n";
  }
  out += "Content-Length: ";
  out += std::to_string(body_size);
  out += "\r\n";
  out += "Cache-Control: no-store\r\n";
  out += "X-Content-Type-Options: nosniff\r\n";
  // The page loads nothing from anywhere: only its own inline script and style, and
  // /status.json from itself.
  out +=
      "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; "
      "style-src 'unsafe-inline'; connect-src 'self'; img-src 'self'\r\n";
  out += "Connection: close\r\n\r\n";
  return out;
}

}  // namespace qn
