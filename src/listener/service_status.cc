/*
 * Composes the listener's status lines and hands a line to the service layer only when it differs
 * from the one sent before.
 */
#include "listener/service_status.h"

#include "platform/platform.h"

namespace qn {
namespace {

// Only n == 1 takes the singular, so 0 gives "0 uploads".
void append_count(std::string& out, int n, const char* one, const char* many) {
  out += std::to_string(n);
  out += ' ';
  out += n == 1 ? one : many;
}

void append_address(std::string& out, const std::string& ip, int port) {
  out += ip;
  out += ':';
  out += std::to_string(port);
}

}  // namespace

std::string listening_status(const std::string& ip, int port, const StatusCounts& counts) {
  std::string out = "listening on ";
  append_address(out, ip, port);
  out += ", ";
  append_count(out, counts.phones, "phone connected", "phones connected");
  out += ", ";
  append_count(out, counts.uploads, "upload", "uploads");
  return out;
}

std::string retrying_status(const std::string& ip, int port) {
  std::string out = "cannot listen on ";
  append_address(out, ip, port);
  out += ", retrying";
  return out;
}

std::string waiting_status(const std::string& config_path) {
  std::string out = "waiting for the configuration ";
  out += config_path;
  return out;
}

void ServiceStatus::look(const std::string& text, std::uint64_t now_ms) {
  // Set before the comparison, so an unchanged text also restarts the interval that due()
  // measures.
  last_look_ = now_ms;
  // An empty sent_ means nothing was reported yet, so the first text goes out.
  if (sent_ && *sent_ == text) return;
  sent_ = text;
  platform().svc->svc_report_status(text);
}

}  // namespace qn
