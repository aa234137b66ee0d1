#include "sender/options.h"

#include <charconv>
#include <string_view>

#include "base/config_line.h"
#include "platform/platform.h"
#include "sender/report.h"

namespace qn {

// The limits and defaults in this text are written out by hand. When kMaxJobs, kConnectTimeoutS or
// kDefaultPort changes, the figures here must follow.
const char kSendUsage[] =
    "usage: quill_send (--to HOST[:PORT] | --discover[=ADDR] [--port P]) --id ID\n"
    "                  --key-file FILE [OPTION...] PATH...\n"
    "       quill_send --help | --version\n"
    "Sends files to quill_nest on a PC as a paired phone does: a file the PC holds already is\n"
    "only asked about, and one cut off midway goes on from where the PC stopped receiving it.\n"
    "  --to HOST[:PORT]           the PC running quill_nest (port 8737 unless given)\n"
    "  --discover[=ADDR]          find it with a UDP probe, broadcast or sent to ADDR\n"
    "  --port P                   the PC's port for --discover (default 8737)\n"
    "  --id ID                    this sender's phone id in the PC's quill_nest.cfg\n"
    "  --key-file FILE            file whose first line is the phone's key ('-': standard input)\n"
    "  -r, --recursive            send the files in folders and their sub-folders\n"
    "  -n, --dry-run              only report what would be sent\n"
    "  -j, --jobs N               N sessions at once (1 to 16, default 1)\n"
    "  --connect-timeout SECONDS  the longest wait for the PC to take a connection (default 10)\n"
    "  --timeout SECONDS          the longest wait for the handshake and each answer (default 30)\n"
    "  -q, --quiet                no progress and no summary: only files not sent and why\n"
    "  --json                     a JSON object per file and one for the summary, on stdout\n"
    "  -h, --help                 this text\n"
    "  --version                  the program's name and version\n"
    "Exit status: 0 every file is on the PC; 1 some are not, or the PC cannot be reached;\n"
    "2 a usage error or no key; 3 the PC refused this phone or is not your quill_nest;\n"
    "130 interrupted (Ctrl+C), 143 terminated. The next run resumes an interrupted one.\n";

const char kSendHelpHint[] = "quill_send --help lists the options";

namespace {

// The whole text must be one decimal number from lo to hi. from_chars stops at the first character
// that does not fit, so "80x" fails because end is not at the end of the text; a leading blank or
// "+" gives an error at once, and a number too large for int comes back in ec. "-5" parses and
// then fails on lo.
std::optional<int> parse_int(std::string_view text, int lo, int hi) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi)
    return std::nullopt;
  return v;
}

// What the PC's HELLO pattern takes: 1 to 63 of 0-9 and a-z.
bool valid_id(const std::string& id) {
  // The bound is kPhoneIdMax, while the message in parse_send_args says 63 in words: change both
  // together. The ranges below do not depend on the locale, and upper-case letters fail.
  if (id.empty() || id.size() > kPhoneIdMax) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

struct OptionKind {
  std::string_view name;  // the long form, which every check below goes by
  char letter;            // the short form, or 0
  // Whether the next argument may be used up as the value. It is false for --discover, whose
  // optional value scan_args admits by name, and only behind "=".
  bool takes_value;
};

// A new option needs a row here and a branch in parse_send_args; without the branch it would be
// accepted and have no effect.
constexpr OptionKind kOptions[] = {
    {"--to", 0, true},         {"--discover", 0, false},  // its value only after '='
    {"--port", 0, true},       {"--id", 0, true},
    {"--key-file", 0, true},   {"--recursive", 'r', false},
    {"--dry-run", 'n', false}, {"--jobs", 'j', true},
    {"--timeout", 0, true},    {"--connect-timeout", 0, true},
    {"--quiet", 'q', false},   {"--json", 0, false},
    {"--help", 'h', false},    {"--version", 0, false},
};

// Names must match in full: "--rec" is not taken for --recursive.
const OptionKind* find_long(std::string_view name) {
  for (const OptionKind& o : kOptions)
    if (o.name == name) return &o;
  return nullptr;
}

const OptionKind* find_short(char letter) {
  for (const OptionKind& o : kOptions)
    if (o.letter == letter) return &o;
  return nullptr;
}

// One option as given: its kind, how it was spelled, and its value.
struct Given {
  // Points into kOptions, which lives as long as the program, so a Given can be moved and copied
  // freely.
  const OptionKind* kind;
  std::string spelled;
  std::string value;
  // Tells "--discover=" from plain "--discover", since value is empty for both. The first is an
  // error, the second asks for a broadcast.
  bool has_value = false;
};

// Splits the arguments into options and paths; the first problem found is kept in error,
// while the scan goes on so that --help and --version anywhere still count.
struct Scan {
  std::vector<Given> options;
  std::vector<std::string> paths;
  bool help = false, version = false;
  std::string error;

  // Later problems are dropped, so the user is told of the leftmost one.
  void fail(std::string why) {
    if (error.empty()) error = std::move(why);
  }
};

// One pass from left to right. Options and paths may be mixed until "--", after which everything
// is a path. i also moves on inside the loop when an option uses up the argument after it.
Scan scan_args(const std::vector<std::string>& args) {
  Scan scan;
  bool options_end = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" and an empty argument are too short to be options, so they end up as paths.
    if (options_end || a.size() < 2 || a[0] != '-') {
      scan.paths.push_back(a);
      continue;
    }
    if (a == "--") {
      options_end = true;
      continue;
    }
    // The one place where an option is recorded, so help and version are noticed in their long and
    // short forms alike. A form refused before this point, such as "--help=x", sets neither.
    auto add = [&](const OptionKind* kind, std::string spelled, std::string value, bool has_value) {
      if (kind->name == "--help") scan.help = true;
      if (kind->name == "--version") scan.version = true;
      scan.options.push_back({kind, std::move(spelled), std::move(value), has_value});
    };
    if (a[1] == '-') {
      // Only the first "=" splits, so a value may hold more of them: "--key-file=a=b" gives the
      // value "a=b". Without one, eq is npos and substr takes the whole argument as the name.
      const std::size_t eq = a.find('=');
      const std::string name = a.substr(0, eq);
      const OptionKind* kind = find_long(name);
      if (!kind) {
        scan.fail("unknown option " + name);
        continue;
      }
      if (eq != std::string::npos) {
        if (!kind->takes_value && kind->name != "--discover") scan.fail(name + " takes no value");
        else add(kind, name, a.substr(eq + 1), true);
      } else if (!kind->takes_value) {
        add(kind, name, {}, false);
      } else if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like: in "--id --help" the text "--help" is
        // the id's value and does not ask for help.
        add(kind, name, args[++i], true);
      } else {
        scan.fail(name + " needs a value");
      }
      continue;
    }
    // Letters grouped: flags first, then at most one that takes the rest or the next argument.
    for (std::size_t k = 1; k < a.size(); ++k) {
      const std::string spelled = std::string("-").append(1, a[k]);
      const OptionKind* kind = find_short(a[k]);
      if (!kind) {
        scan.fail("unknown option " + spelled);
        break;
      }
      if (!kind->takes_value) {
        add(kind, spelled, {}, false);
        continue;
      }
      // "-rj4" sets r as a flag, then j takes the rest, "4"; "-rj 4" takes the next argument
      // instead. Since j swallows what follows it, "-jr" gives the value "r", which the number
      // check later refuses. The break below is needed because the remaining letters were the
      // value.
      if (k + 1 < a.size()) add(kind, spelled, a.substr(k + 1), true);
      else if (i + 1 < args.size()) add(kind, spelled, args[++i], true);
      else scan.fail(spelled + " needs a value");
      break;
    }
  }
  return scan;
}

ParsedArgs usage_error(std::string why) {
  ParsedArgs r;
  r.error = std::move(why);
  return r;
}

}  // namespace

// Errors come in a fixed order: what the scan found, then each option's own value from left to
// right, then the combinations, then what is missing. The first one returns, so options is filled
// only when everything has passed.
ParsedArgs parse_send_args(const std::vector<std::string>& args) {
  Scan scan = scan_args(args);
  if (scan.help || scan.version) {
    ParsedArgs r;
    r.help = scan.help;
    // With both given, help wins and version stays false.
    r.version = !scan.help;
    return r;
  }
  if (!scan.error.empty()) return usage_error(std::move(scan.error));
  SendOptions o;
  o.paths = std::move(scan.paths);
  bool have_to = false, have_id = false, have_key = false, have_port = false, have_jobs = false,
       have_timeout = false, have_connect_timeout = false, quiet = false, json = false;
  // True on the first call for a flag, and it marks the flag as seen. Options with a value use it
  // so that a second one is an error and does not silently replace the first; repeating a plain
  // flag such as -r does no harm.
  auto once = [](bool& seen) {
    bool first = !seen;
    seen = true;
    return first;
  };
  for (const Given& g : scan.options) {
    const std::string_view name = g.kind->name;
    const std::string& value = g.value;
    if (name == "--recursive") {
      o.recursive = true;
    } else if (name == "--dry-run") {
      o.dry_run = true;
    } else if (name == "--quiet") {
      quiet = true;
    } else if (name == "--json") {
      json = true;
    } else if (name == "--discover") {
      if (o.discover) return usage_error("--discover given twice");
      o.discover = true;
      if (g.has_value) {
        if (value.empty()) return usage_error("--discover= needs an address");
        o.probe_addr = value;
      }
    } else if (name == "--to") {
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
      // The upper limit in this message and in the one for --connect-timeout is a literal, as is
      // the 16 for --jobs; they must match kMaxTimeoutS and kMaxJobs.
      if (!t) return usage_error("--timeout must be a number of seconds from 1 to 86400");
      o.timeout_s = *t;
    } else if (name == "--connect-timeout") {
      if (!once(have_connect_timeout)) return usage_error("--connect-timeout given twice");
      auto t = parse_int(value, 1, kMaxTimeoutS);
      if (!t) return usage_error("--connect-timeout must be a number of seconds from 1 to 86400");
      o.connect_timeout_s = *t;
    } else if (name == "--jobs") {
      if (!once(have_jobs)) return usage_error("--jobs given twice");
      auto j = parse_int(value, 1, kMaxJobs);
      if (!j) return usage_error("--jobs must be a number from 1 to 16");
      o.jobs = *j;
    }
  }
  if (quiet && json) return usage_error("--quiet and --json do not go together");
  o.output = json ? OutputMode::json : quiet ? OutputMode::quiet : OutputMode::normal;
  // Equal means both were given or neither was, and one message serves both cases.
  if (have_to == o.discover) return usage_error("give either --to HOST or --discover");
  if (have_to && have_port) return usage_error("--port goes with --discover; give --to HOST:PORT");
  // Only the form is tested here and the parsed Target is thrown away; o.to keeps the text as it
  // was typed.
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

// Splits at the last colon: "pc:9000" gives host "pc" and port 9000, while "pc" alone gets
// default_port, which is not range-checked here. "pc:" fails because its port is empty.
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
  // A colon left in the host means there were at least two, so a bare IPv6 address is refused:
  // "::1" splits into host ":" and port 1, and stops here.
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
      r.error = "cannot read the key file " + path + ": " + error_in_words(st.code);
      return r;
    }
    for (;;) {
      IoResult io = fs.fs_read(f, buf, sizeof buf);
      if (!io.status.ok()) {
        fs.fs_close(f);
        r.error = "cannot read the key file " + path + ": " + error_in_words(io.status.code);
        return r;
      }
      if (io.bytes == 0) break;
      text.append(buf, io.bytes);
      if (text.find('\n') != std::string::npos || text.size() >= kMaxRead) break;
    }
    fs.fs_close(f);
    if (auto info = fs.fs_stat(path)) r.others_may_read = info->others_may_read;
  }
  // The first line read as the PC reads a line of its configuration, so a key that works there
  // works here; the PC keeps kPhoneKeyMax bytes of a key value.
  const std::string_view first = std::string_view(text).substr(0, text.find('\n'));
  std::string_view key = config_line_text(first).substr(0, kPhoneKeyMax);
  if (key.empty()) {
    r.error = path == "-" ? "no key on standard input" : "the key file " + path + " holds no key";
    return r;
  }
  r.key = std::string(key);
  return r;
}

}  // namespace qn
