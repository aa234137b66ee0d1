// The command line of quill_send and the phone's key.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sender/report.h"
#include "wire/protocol.h"

namespace qn {

constexpr int kMaxJobs = kMaxSessions;  // the PC serves no more sessions in all
constexpr int kMaxTimeoutS = 86400;     // --timeout and --connect-timeout: a day at most
constexpr int kConnectTimeoutS = 10;    // --connect-timeout unless given

extern const char kSendUsage[];
// The end of every usage error's line: where the whole text is.
extern const char kSendHelpHint[];

struct SendOptions {
  std::string to;          // --to HOST[:PORT]; empty with --discover
  bool discover = false;   // --discover
  std::string probe_addr;  // --discover=ADDR; empty: the broadcast address
  int port = 0;            // --port; 0: the default port
  std::string id;
  std::string key_file;  // a path, or "-" for standard input
  bool recursive = false;
  bool dry_run = false;
  int jobs = 1;
  int timeout_s = 0;  // --timeout SECONDS for the handshake and each reply; 0: the default
  int connect_timeout_s = kConnectTimeoutS;  // --connect-timeout SECONDS for each connection
  OutputMode output = OutputMode::normal;    // --quiet, --json
  std::vector<std::string> paths;
};

struct ParsedArgs {
  std::optional<SendOptions> options;  // nothing on a usage error, --help or --version
  bool help = false;
  bool version = false;
  std::string error;  // the usage error, one line without its end
};

// args excludes the program name. Short options may be grouped ("-rn", "-j4", "-rj 4");
// -h/--help and --version anywhere before "--" win over everything else.
ParsedArgs parse_send_args(const std::vector<std::string>& args);

struct Target {
  std::string host;
  int port = 0;
};

// "HOST" or "HOST:PORT" with PORT 1 to 65535; nothing when malformed.
std::optional<Target> parse_target(const std::string& text, int default_port);

struct KeyRead {
  std::optional<std::string> key;  // nothing when it cannot be had; error says why
  std::string error;
  bool others_may_read = false;  // the file can be read by other users
};

// The key is the first line of the file (or of standard input for "-"), read as the PC reads
// the key value of its configuration file.
KeyRead read_key(const std::string& path);

}  // namespace qn
