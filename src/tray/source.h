// Where the tray's status comes from: the status page on 127.0.0.1, or a test's stand-in.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qn {

class StatusSource {
 public:
  virtual ~StatusSource() = default;
  // The status JSON as the page serves it now; nothing when the page does not answer.
  // Called from the tray's poll thread.
  virtual std::optional<std::string> fetch() noexcept = 0;
};

// GET /status.json from 127.0.0.1:port through the platform's sockets, each step within
// timeout_ms.
class HttpStatusSource : public StatusSource {
 public:
  explicit HttpStatusSource(int port, int timeout_ms = 2000)
      : port_(port), timeout_ms_(timeout_ms) {}
  std::optional<std::string> fetch() noexcept override;

 private:
  int port_;
  int timeout_ms_;
};

// The largest answer taken: far above any status the page can list.
constexpr std::size_t kStatusAnswerMax = 4u << 20;

// The status port the configuration file at config_path gives (status_port_from_config);
// nothing when the file cannot be read (the service's folder is closed to users).
std::optional<int> config_file_status_port(const std::string& config_path) noexcept;
// The same, with the default when the file cannot be read.
int configured_status_port(const std::string& config_path) noexcept;

// The port the tray asks: the one install-service published for every user, else the
// configuration's when it can be read, else the default. A configuration named on the tray's
// command line (named) comes before the published port: it may be another service's than the
// installed one. A published number that is no port is passed over.
int tray_status_port(const std::string& config_path, bool named) noexcept;

// The configuration the tray reads: the one named on its command line, else the one the
// installed service runs with (recorded by install-service), else fallback, the tray's own
// default. The verbs look the same way.
std::string tray_config_path(const std::optional<std::string>& named, const std::string& fallback);

// The body of a whole HTTP answer with status 200; nothing for any other answer.
std::optional<std::string> http_ok_body(std::string_view answer);

}  // namespace qn
