#include "session/command_loop.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/event_log.h"
#include "intake/context.h"
#include "intake/file_name.h"
#include "intake/received_list.h"
#include "intake/upload.h"
#include "session/digest.h"
#include "session/line_transport.h"

namespace qn {
namespace {

struct Command {
  bool is_file = false;
  char request[21];
  char size[19];
  char mtime[19];
  char name_hex[1537];
  char signature[65];
};

// False for a line that is neither FILE nor HAS with all five fields.
bool scan_command(const std::string& line, Command& c) {
  const char* text = line.c_str();
  const char* fields;
  if (std::strncmp(text, "FILE ", 5) == 0) {
    c.is_file = true;
    fields = text + 4;  // the fields are scanned from the blank after the verb
  } else if (std::strncmp(text, "HAS ", 4) == 0) {
    c.is_file = false;
    fields = text + 3;
  } else {
    return false;
  }
  return std::sscanf(fields, " %20[0-9] %18[0-9] %18[0-9] %1536[0-9a-f] %64s", c.request, c.size,
                     c.mtime, c.name_hex, c.signature) == 5;
}

// The FILE command's values as receive_upload takes them.
FileOffer make_offer(const Command& c, const std::string& file_key, std::u16string cleaned) {
  FileOffer offer;
  offer.request = c.request;
  offer.size_text = c.size;
  offer.mtime_text = c.mtime;
  offer.name_hex = c.name_hex;
  offer.file_key = file_key;
  offer.cleaned = std::move(cleaned);
  offer.size = std::strtoll(c.size, nullptr, 10);
  offer.mtime = std::strtoll(c.mtime, nullptr, 10);
  return offer;
}

}  // namespace

void run_command_loop(Session& s) {
  LineReader& in = *s.in;
  IntakeContext intake{in, s.key, s.phone->name, s.received, {s.cfg->folder, s.cfg->split_month}};
  ReplyQueue replies(s.sock);
  // The session key is scheduled once for every command of the session.
  KeyedDigest signer(s.key.data(), s.key.size());
  std::string line;
  std::string text;
  std::string file_key;
  char digest[65];
  Command c;
  for (;;) {
    if (!in.has_line() && !replies.flush()) return;
    if (!recv_line(in, line, kLineCapacity) || !scan_command(line, c)) break;

    text.assign("file|").append(c.request).append(1, '|').append(c.size).append(1, '|');
    text.append(c.mtime).append(1, '|').append(c.name_hex);
    signer.hex(text, digest);
    if (!hex64_equal(c.signature, digest)) {
      if (replies.flush())
        log_event("%s: bad signature, connection closed", s.phone->name.c_str());
      return;
    }
    std::u16string cleaned;
    const NameOutcome outcome = decode_file_name(replies, c.name_hex, cleaned);
    if (outcome == NameOutcome::rejected_send_failed) return;
    if (outcome == NameOutcome::rejected_replied) continue;

    file_key.assign(c.size).append(1, ' ').append(c.mtime).append(1, ' ').append(c.name_hex);
    if (is_received(s.received, file_key)) {
      text.assign("have|").append(c.request);
      signer.hex(text, digest);
      append_fmt(replies.text(), "HAVE %s\n", digest);
      if (!replies.flush_if_full()) return;
      continue;
    }
    if (!c.is_file) {
      append_fmt(replies.text(), "MISSING\n");
      if (!replies.flush_if_full()) return;
      continue;
    }

    if (!replies.flush()) return;
    if (!receive_upload(intake, make_offer(c, file_key, std::move(cleaned)))) return;
  }
  replies.flush();
}

}  // namespace qn
