#include "sender/options.h"

#include <charconv>
#include <string_view>

#include "base/text.h"
#include "platform/platform.h"

namespace qn {

const char kSendUsage[] =
    "usage: quill_send (--to HOST[:PORT] | --discover[=ADDR] [--port P]) --id ID\n"
    "                  --key-file FILE [--recursive] [--dry-run] [--jobs N]\n"
    "                  [--timeout SECONDS] PATH...\n"
    "  --to HOST[:PORT]   the PC running quill_nest (port 8737 unless given)\n"
    "  --discover[=ADDR]  find it with a UDP probe, broadcast or sent to ADDR\n"
    "  --port P           the PC's port for --discover (default 8737)\n"
    "  --id ID            this sender's phone id in the PC's quill_nest.cfg\n"
    "  --key-file FILE    file whose first line is the phone's key ('-': standard input)\n"
    "  --recursive        send the files in folders and their sub-folders\n"
    "  --dry-run          only report what would be sent\n"
    "  --jobs N           N sessions at once (1 to 16, default 1)\n"
    "  --timeout SECONDS  the longest wait for each answer of the PC (default 30)\n";

namespace {

std::optional<int> parse_int(std::string_view text, int lo, int hi) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi)
    return std::nullopt;
  return v;
}

// What the PC's HELLO pattern takes: 1 to 63 of 0-9 and a-z.
bool valid_id(const std::string& id) {
  if (id.empty() || id.size() > kPhoneIdMax) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

ParsedArgs usage_error(std::string why) {
  ParsedArgs r;
  r.error = std::move(why);
  return r;
}

}  // namespace

ParsedArgs parse_send_args(const std::vector<std::string>& args) {
  SendOptions o;
  bool have_to = false, have_id = false, have_key = false, have_port = false, have_jobs = false,
       have_timeout = false;
  bool options_end = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options_end || a.size() < 2 || a[0] != '-' || a == "-") {
      o.paths.push_back(a);
      continue;
    }
    if (a == "--") {
      options_end = true;
      continue;
    }
    if (a == "-h" || a == "--help") {
      ParsedArgs r;
      r.help = true;
      return r;
    }
    std::string name = a, value;
    bool inline_value = false;
    if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inline_value = true;
    }
    if (name == "--recursive" || name == "--dry-run") {
      if (inline_value) return usage_error(name + " takes no value");
      (name == "--recursive" ? o.recursive : o.dry_run) = true;
      continue;
    }
    if (name == "--discover") {
      if (o.discover) return usage_error("--discover given twice");
      o.discover = true;
      if (inline_value) {
        if (value.empty()) return usage_error("--discover= needs an address");
        o.probe_addr = value;
      }
      continue;
    }
    if (name != "--to" && name != "--id" && name != "--key-file" && name != "--port" &&
        name != "--jobs" && name != "--timeout")
      return usage_error("unknown option " + name);
    if (!inline_value) {
      if (i + 1 >= args.size()) return usage_error(name + " needs a value");
      value = args[++i];
    }
    auto once = [&](bool& seen) {
      bool first = !seen;
      seen = true;
      return first;
    };
    if (name == "--to") {
      if (!once(have_to)) return usage_error("--to given twice");
      if (value.empty()) return usage_error("--to needs a host");
      o.to = value;
    } else if (name == "--id") {
      if (!once(have_id)) return usage_error("--id given twice");
      if (!valid_id(value))
        return usage_error("the phone id must be 1 to 63 lower-case letters and digits");
      o.id = value;
    } else if (name == "--key-file") {
      if (!once(have_key)) return usage_error("--key-file given twice");
      if (value.empty()) return usage_error("--key-file needs a file name");
      o.key_file = value;
    } else if (name == "--port") {
      if (!once(have_port)) return usage_error("--port given twice");
      auto p = parse_int(value, 1, 65535);
      if (!p) return usage_error("--port must be a number from 1 to 65535");
      o.port = *p;
    } else if (name == "--timeout") {
      if (!once(have_timeout)) return usage_error("--timeout given twice");
      auto t = parse_int(value, 1, kMaxTimeoutS);
      if (!t) return usage_error("--timeout must be a number of seconds from 1 to 86400");
      o.timeout_s = *t;
    } else {
      if (!once(have_jobs)) return usage_error("--jobs given twice");
      auto j = parse_int(value, 1, kMaxJobs);
      if (!j) return usage_error("--jobs must be a number from 1 to 16");
      o.jobs = *j;
    }
  }
  if (have_to == o.discover) return usage_error("give either --to HOST or --discover");
  if (have_to && have_port) return usage_error("--port goes with --discover; give --to HOST:PORT");
  if (have_to && !parse_target(o.to, kDefaultPort))
    return usage_error("--to wants HOST or HOST:PORT");
  if (!have_id) return usage_error("--id is missing");
  if (!have_key)
    return usage_error("--key-file is missing (the key is never given on the command line)");
  if (o.paths.empty()) return usage_error("no files or folders to send");
  ParsedArgs r;
  r.options = std::move(o);
  return r;
}

std::optional<Target> parse_target(const std::string& text, int default_port) {
  Target t;
  auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    t.host = text;
    t.port = default_port;
  } else {
    auto port = parse_int(std::string_view(text).substr(colon + 1), 1, 65535);
    if (!port) return std::nullopt;
    t.host = text.substr(0, colon);
    t.port = *port;
  }
  if (t.host.empty() || t.host.find(':') != std::string::npos) return std::nullopt;
  return t;
}

KeyRead read_key(const std::string& path) {
  KeyRead r;
  std::string text;
  constexpr std::size_t kMaxRead = 64 * 1024;  // a key file is one short line
  char buf[4096];
  if (path == "-") {
    for (;;) {
      long n = platform().sys->sys_read_stdin(buf, sizeof buf);
      if (n < 0) {
        r.error = "cannot read the key from standard input";
        return r;
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      if (text.find('\n') != std::string::npos || text.size() >= kMaxRead) break;
    }
  } else {
    Fs& fs = *platform().fs;
    Status st;
    File f = fs.fs_open_read(path, &st);
    if (!f.valid()) {
      r.error =
          "cannot read the key file " + path + " (" + platform().sys->sys_error_text(st.code) + ")";
      return r;
    }
    for (;;) {
      IoResult io = fs.fs_read(f, buf, sizeof buf);
      if (!io.status.ok()) {
        fs.fs_close(f);
        r.error = "cannot read the key file " + path + " (" +
                  platform().sys->sys_error_text(io.status.code) + ")";
        return r;
      }
      if (io.bytes == 0) break;
      text.append(buf, io.bytes);
      if (text.find('\n') != std::string::npos || text.size() >= kMaxRead) break;
    }
    fs.fs_close(f);
    if (auto info = fs.fs_stat(path)) r.others_may_read = info->others_may_read;
  }
  // Read as the PC reads its key value, so a key that works there works here: a byte-order
  // mark skipped, the line ended by LF, NUL or ";", blanks trimmed, at most kPhoneKeyMax bytes.
  std::string_view line = text;
  if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
  line = line.substr(0, line.find_first_of(std::string_view("\n;\0", 3)));
  std::string_view key = trim_blanks(line).substr(0, kPhoneKeyMax);
  if (key.empty()) {
    r.error = path == "-" ? "no key on standard input" : "the key file " + path + " holds no key";
    return r;
  }
  r.key = std::string(key);
  return r;
}

}  // namespace qn
