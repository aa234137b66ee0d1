#include "status/json.h"

#include <cmath>
#include <cstdio>

#include "base/utf.h"

namespace qn {
namespace {

// Appends JSON text and places the commas with a single flag, with no record of the nesting. That
// is enough because a container just closed is itself an element of the one around it. For two
// members a and b: open and key a write no comma, the value after the key writes none and clears
// the flag, and key b then writes one. Nothing is checked, so callers must pair each open with its
// close and give a key before a value in an object.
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
    // Even an empty array counts as a value written, so whatever follows it gets its comma.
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
    // JSON has no NaN or infinity, so these become 0, as negative values do; the rest is rounded
    // to a whole number.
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
  // A member of an object: its key, then the value.
  void open(std::string_view k, char c) {
    key(k);
    open(c);
  }
  void str(std::string_view k, std::string_view v) {
    key(k);
    str(v);
  }
  void num(std::string_view k, std::int64_t v) {
    key(k);
    num(v);
  }
  void real(std::string_view k, double v) {
    key(k);
    real(v);
  }
  void boolean(std::string_view k, bool v) {
    key(k);
    boolean(v);
  }
  void opt(std::string_view k, const std::optional<std::int64_t>& v) {
    key(k);
    opt(v);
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
  w.open("service", '{');
  w.str("version", v.version);
  w.str("listen_ip", v.listen_ip);
  w.num("port", v.port);
  w.num("status_port", v.status_port);
  w.num("uptime_s", static_cast<std::int64_t>(v.uptime_s));
  w.str("folder", v.folder);
  w.opt("free_bytes", v.free_bytes);
  // Each only when there is something to say.
  if (!v.addresses.empty()) {
    w.open("addresses", '[');
    for (const std::string& a : v.addresses) w.str(a);
    w.close(']');
  }
  if (!v.reach_hint.empty()) w.str("reach_hint", v.reach_hint);
  if (!v.reach_hints.empty()) {
    w.open("reach_hints", '[');
    for (const ReachHint& h : v.reach_hints) {
      w.open('{');
      w.str("cause", reach_cause_name(h.cause));
      w.str("text", h.text);
      w.close('}');
    }
    w.close(']');
  }
  if (!v.networks.empty()) {
    w.open("networks", '[');
    for (const NetworkCategory& n : v.networks) {
      w.open('{');
      w.str("name", n.name);
      w.str("category", net_category_name(n.category));
      w.close('}');
    }
    w.close(']');
  }
  w.close('}');
}

// Bytes received per ten seconds, oldest first; left out of a view without the series.
void write_chart(JsonWriter& w, const StatusView& v) {
  if (v.bytes_per_10s.empty()) return;
  w.open("chart", '{');
  w.num("bucket_s", 10);
  w.open("bytes", '[');
  for (std::int64_t b : v.bytes_per_10s) w.num(b);
  w.close(']');
  w.close('}');
}

// Only when there is something to say, so a clean configuration reads as it always did.
void write_config(JsonWriter& w, const StatusView& v) {
  if (v.config_findings.empty()) return;
  w.open("config_findings", '[');
  for (const std::string& f : v.config_findings) w.str(f);
  w.close(']');
}

// Only while a phone lacks its list, so the page of a healthy archive reads as it did.
void write_hints(JsonWriter& w, const StatusView& v) {
  if (v.hints.empty()) return;
  w.open("hints", '[');
  for (const std::string& h : v.hints) w.str(h);
  w.close(']');
}

void write_phones(JsonWriter& w, const StatusView& v) {
  w.open("phones", '[');
  for (const StatusPhoneView& p : v.phones) {
    w.open('{');
    w.str("name", p.name);
    // The key goes out alone because its value is either null or an object; the page's script
    // tests for null.
    w.key("last_connection");
    if (p.last_time.empty()) {
      w.null();
    } else {
      w.open('{');
      w.str("time", p.last_time);
      w.str("address", p.last_peer);
      w.close('}');
    }
    w.num("received_24h", p.received_24h);
    w.num("bytes_24h", p.bytes_24h);
    w.opt("received_total", p.received_total);
    w.opt("bytes_total", p.bytes_total);
    w.num("partial_files", p.partial_files);
    w.num("partial_bytes", p.partial_bytes);
    w.close('}');
  }
  w.close(']');
}

void write_uploads(JsonWriter& w, const StatusView& v) {
  w.open("uploads", '[');
  for (const StatusUploadView& u : v.uploads) {
    w.open('{');
    w.str("phone", u.phone);
    w.str("file", u.file);
    w.num("received", u.received);
    w.num("size", u.size);
    w.num("resumed_from", u.resumed_from);
    w.real("rate", u.rate);
    w.opt("eta_s", u.eta);
    w.close('}');
  }
  w.close(']');
}

void write_saves(JsonWriter& w, const StatusView& v) {
  w.open("recent", '[');
  auto path_or_null = [&w](std::string_view k, const std::string& path) {
    w.key(k);
    if (path.empty()) w.null();
    else w.str(path);
  };
  for (std::size_t i = 0; i < v.saves.size(); ++i) {
    const StatusEvent& e = v.saves[i];
    w.open('{');
    w.str("time", e.time);
    w.str("phone", e.phone);
    w.str("name", e.name);
    // Only when it is not the phone's folder itself, so a plain layout reads as it did.
    if (i < v.save_folders.size() && !v.save_folders[i].empty()) {
      w.str("folder", v.save_folders[i]);
    }
    w.num("size", e.size);
    w.boolean("duplicate", e.duplicate);
    if (i < v.pictures.size()) {
      w.str("kind", v.pictures[i].kind);
      path_or_null("thumb", v.pictures[i].thumb);
      path_or_null("image", v.pictures[i].image);
    }
    w.close('}');
  }
  w.close(']');
}

void write_refusals(JsonWriter& w, const StatusView& v) {
  w.open("refusals", '[');
  for (const StatusEvent& e : v.refusals) {
    w.open('{');
    w.str("time", e.time);
    w.str("address", e.name);
    w.str("reason", e.reason);
    if (!e.phone.empty()) w.str("phone", e.phone);
    w.close('}');
  }
  w.close(']');
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char16_t u : utf8_to_utf16_lenient(text)) {
    switch (u) {
      // continue goes on to the next unit; the break in default leaves only the switch and reaches
      // the general test below.
      case u'"': out += "\\\""; continue;
      case u'\\': out += "\\\\"; continue;
      case u'\n': out += "\\n"; continue;
      case u'\r': out += "\\r"; continue;
      case u'\t': out += "\\t"; continue;
      default: break;
    }
    if (u < 0x20 || u >= 0x7F || u == u'<' || u == u'>' || u == u'&') {
      // Four hex digits hold any char16_t, so an escape is 6 characters and its terminator: 7 of
      // the 8 bytes.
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
  write_config(w, view);
  write_phones(w, view);
  write_hints(w, view);
  write_uploads(w, view);
  write_saves(w, view);
  write_refusals(w, view);
  write_chart(w, view);
  w.close('}');
  return std::move(w.out());
}

// Bytes already there when the upload resumed do not count towards the rate. With size 10000,
// resumed from 2000, received 5000 and 2000 ms elapsed, 3000 bytes moved, the rate is 1500 per
// second, and the 5000 left take 3.33 s, rounded up to 4.
StatusUploadView upload_view(const StatusUploadSample& s) {
  StatusUploadView u;
  u.phone = s.phone;
  u.file = s.file;
  u.received = s.received;
  u.size = s.size;
  u.resumed_from = s.resumed_from;
  const std::int64_t moved = s.received - s.resumed_from;
  // Otherwise the rate stays 0 and eta empty, which also keeps the divisions below from dividing
  // by zero.
  if (s.elapsed_ms > 0 && moved > 0) {
    u.rate = static_cast<double>(moved) * 1000.0 / static_cast<double>(s.elapsed_ms);
    const double left = static_cast<double>(s.size > s.received ? s.size - s.received : 0);
    u.eta = static_cast<std::int64_t>(std::ceil(left / u.rate));
  }
  return u;
}

}  // namespace qn
