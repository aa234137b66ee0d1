#include "status/json.h"

#include <cmath>
#include <cstdio>

#include "base/utf.h"

namespace qn {
namespace {

class JsonWriter {
 public:
  std::string& out() { return out_; }

  void key(std::string_view k) {
    comma();
    out_ += json_string(k);
    out_ += ':';
    fresh_ = true;
  }
  void open(char c) {
    comma();
    out_ += c;
    fresh_ = true;
  }
  void close(char c) {
    out_ += c;
    fresh_ = false;
  }
  void str(std::string_view v) {
    comma();
    out_ += json_string(v);
  }
  void num(std::int64_t v) {
    comma();
    out_ += std::to_string(v);
  }
  void real(double v) {
    comma();
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", std::isfinite(v) && v > 0 ? v : 0.0);
    out_ += text;
  }
  void boolean(bool v) {
    comma();
    out_ += v ? "true" : "false";
  }
  void null() {
    comma();
    out_ += "null";
  }
  void opt(const std::optional<std::int64_t>& v) {
    if (v) num(*v);
    else null();
  }

 private:
  // A value or key after another one in the same object or array needs a comma; the value
  // right after a key does not.
  void comma() {
    if (!fresh_) out_ += ',';
    fresh_ = false;
  }

  std::string out_;
  bool fresh_ = true;
};

void write_service(JsonWriter& w, const StatusView& v) {
  w.key("service");
  w.open('{');
  w.key("version");
  w.str(v.version);
  w.key("listen_ip");
  w.str(v.listen_ip);
  w.key("port");
  w.num(v.port);
  w.key("status_port");
  w.num(v.status_port);
  w.key("uptime_s");
  w.num(static_cast<std::int64_t>(v.uptime_s));
  w.key("folder");
  w.str(v.folder);
  w.key("free_bytes");
  w.opt(v.free_bytes);
  w.close('}');
}

void write_phones(JsonWriter& w, const StatusView& v) {
  w.key("phones");
  w.open('[');
  for (const StatusPhoneView& p : v.phones) {
    w.open('{');
    w.key("name");
    w.str(p.name);
    w.key("last_connection");
    if (p.last_time.empty()) {
      w.null();
    } else {
      w.open('{');
      w.key("time");
      w.str(p.last_time);
      w.key("address");
      w.str(p.last_peer);
      w.close('}');
    }
    w.key("received_24h");
    w.num(p.received_24h);
    w.key("received_total");
    w.opt(p.received_total);
    w.key("partial_files");
    w.num(p.partial_files);
    w.key("partial_bytes");
    w.num(p.partial_bytes);
    w.close('}');
  }
  w.close(']');
}

void write_uploads(JsonWriter& w, const StatusView& v) {
  w.key("uploads");
  w.open('[');
  for (const StatusUploadView& u : v.uploads) {
    w.open('{');
    w.key("phone");
    w.str(u.phone);
    w.key("file");
    w.str(u.file);
    w.key("received");
    w.num(u.received);
    w.key("size");
    w.num(u.size);
    w.key("resumed_from");
    w.num(u.resumed_from);
    w.key("rate");
    w.real(u.rate);
    w.key("eta_s");
    w.opt(u.eta);
    w.close('}');
  }
  w.close(']');
}

void write_saves(JsonWriter& w, const StatusView& v) {
  w.key("recent");
  w.open('[');
  for (const StatusEvent& e : v.saves) {
    w.open('{');
    w.key("time");
    w.str(e.time);
    w.key("phone");
    w.str(e.phone);
    w.key("name");
    w.str(e.name);
    w.key("size");
    w.num(e.size);
    w.key("duplicate");
    w.boolean(e.duplicate);
    w.close('}');
  }
  w.close(']');
}

void write_refusals(JsonWriter& w, const StatusView& v) {
  w.key("refusals");
  w.open('[');
  for (const StatusEvent& e : v.refusals) {
    w.open('{');
    w.key("time");
    w.str(e.time);
    w.key("address");
    w.str(e.name);
    w.key("reason");
    w.str(e.reason);
    w.close('}');
  }
  w.close(']');
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char16_t u : utf8_to_utf16_lenient(text)) {
    switch (u) {
      case u'"': out += "\\\""; continue;
      case u'\\': out += "\\\\"; continue;
      case u'\n': out += "\\n"; continue;
      case u'\r': out += "\\r"; continue;
      case u'\t': out += "\\t"; continue;
      default: break;
    }
    if (u < 0x20 || u >= 0x7F || u == u'<' || u == u'>' || u == u'&') {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(u));
      out += esc;
    } else {
      out += static_cast<char>(u);
    }
  }
  out += '"';
  return out;
}

std::string status_json(const StatusView& view) {
  JsonWriter w;
  w.open('{');
  write_service(w, view);
  write_phones(w, view);
  write_uploads(w, view);
  write_saves(w, view);
  write_refusals(w, view);
  w.close('}');
  return std::move(w.out());
}

StatusUploadView upload_view(const StatusUploadSample& s) {
  StatusUploadView u;
  u.phone = s.phone;
  u.file = s.file;
  u.received = s.received;
  u.size = s.size;
  u.resumed_from = s.resumed_from;
  const std::int64_t moved = s.received - s.resumed_from;
  if (s.elapsed_ms > 0 && moved > 0) {
    u.rate = static_cast<double>(moved) * 1000.0 / static_cast<double>(s.elapsed_ms);
    const double left = static_cast<double>(s.size > s.received ? s.size - s.received : 0);
    u.eta = static_cast<std::int64_t>(std::ceil(left / u.rate));
  }
  return u;
}

}  // namespace qn
