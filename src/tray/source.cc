/*
 * Finds which port the status page is on and fetches its JSON from there. The port comes from the
 * number the service published or from a configuration file, in an order that depends on whether
 * the user named the file. The fetch sends one request, reads until the page closes the
 * connection, and passes the bytes on only if they form a whole 200 answer. Failures come back as
 * an empty optional or a default, so a caller can simply try again at its next poll.
 */
#include "tray/source.h"

#include <cstdint>

#include "config/config.h"
#include "platform/platform.h"
#include "tray/status.h"

namespace qn {

std::optional<int> config_file_status_port(const std::string& config_path) noexcept {
  // Quiet: the tray has no event log of the service's to write a finding to.
  ServerConfig cfg;
  if (!load_config_file(config_path, cfg, ConfigFindings::quiet)) return std::nullopt;
  return status_port_of(cfg);
}

int configured_status_port(const std::string& config_path) noexcept {
  return config_file_status_port(config_path).value_or(status_port_from_config(""));
}

int tray_status_port(const std::string& config_path, bool named) noexcept {
  const auto published = []() -> std::optional<int> {
    const std::optional<std::uint32_t> v = platform().svc->svc_published_status_port();
    if (!v || *v > 0xFFFF) return std::nullopt;
    return static_cast<int>(*v);
  };
  // With both sources readable, say 9001 published and 9002 in the file, an unnamed configuration
  // gives 9001 and a named one 9002. The other source is used only when the first gives nothing.
  if (!named) {
    if (const std::optional<int> p = published()) return *p;
  }
  if (const std::optional<int> c = config_file_status_port(config_path)) return *c;
  if (named) {
    if (const std::optional<int> p = published()) return *p;
  }
  return status_port_from_config("");
}

std::string tray_config_path(const std::optional<std::string>& named, const std::string& fallback) {
  if (named) return *named;
  std::optional<std::string> installed = platform().svc->svc_installed_config_path();
  // An empty recorded path counts as none, so fallback is used.
  if (installed && !installed->empty()) return std::move(*installed);
  return fallback;
}

std::optional<std::string> http_ok_body(std::string_view answer) {
  const std::size_t line_end = answer.find("\r\n");
  if (line_end == std::string_view::npos) return std::nullopt;
  const std::string_view line = answer.substr(0, line_end);
  // "HTTP/1.x 200" and maybe a reason after it.
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line.substr(8, 4) != " 200" ||
      (line.size() > 12 && line[12] != ' ')) {
    // The character after the code must be a space if there is one, so "HTTP/1.1 200" passes and
    // "HTTP/1.1 2000" ends here.
    return std::nullopt;
  }
  const std::size_t head_end = answer.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  const std::string_view body = answer.substr(head_end + 4);
  // An answer cut short (the page gave up sending) is no status.
  const std::string_view head = answer.substr(0, head_end + 2);
  // The leading CR LF ties the match to the start of a header line. Without this header the body
  // is taken as it is, with no length to check it against.
  const std::size_t length_at = head.find("\r\nContent-Length:");
  if (length_at != std::string_view::npos) {
    // 17 is the length of the text searched for, CR LF and colon included.
    std::size_t i = length_at + 17;
    while (i < head.size() && head[i] == ' ') ++i;
    std::size_t n = 0;
    bool digits = false;
    for (; i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i) {
      n = n * 10 + static_cast<std::size_t>(head[i] - '0');
      digits = true;
      // Checked at each digit, so n is at most 4 MiB before it is multiplied by ten and a long run
      // of digits can't overflow it.
      if (n > kStatusAnswerMax) return std::nullopt;
    }
    if (!digits || n != body.size()) return std::nullopt;
  }
  return std::string(body);
}

std::optional<std::string> HttpStatusSource::fetch() noexcept {
  Net& net = *platform().net;
  Socket s = net.net_socket(SockKind::stream);
  if (!s.valid()) return std::nullopt;
  net.net_set_timeouts(s, timeout_ms_);
  std::optional<std::string> body;
  if (net.net_connect(s, "127.0.0.1", port_).ok()) {
    const std::string request =
        "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::size_t sent = 0;
    // One send may take only part of the request, so the loop goes on from the bytes already sent.
    while (sent < request.size()) {
      const long n = net.net_send(s, request.data() + sent, request.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (sent == request.size()) {
      // The page closes after its answer, so the answer is everything up to the close.
      std::string answer;
      char buf[16384];
      bool whole = false;
      // The limit is tested before each read, so answer can pass it by up to one buffer. The loop
      // then ends with whole still false and the answer is dropped, as it is after a failed read.
      while (answer.size() <= kStatusAnswerMax) {
        const long n = net.net_recv(s, buf, sizeof buf, false);
        if (n < 0) break;
        if (n == 0) {
          whole = true;
          break;
        }
        answer.append(buf, static_cast<std::size_t>(n));
      }
      if (whole) body = http_ok_body(answer);
    }
  }
  // Failed connects, sends and reads all come through here, so the socket is closed on each of
  // those paths.
  net.net_close(s);
  return body;
}

}  // namespace qn
