#include "session/command_loop.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "host/event_log.h"
#include "intake/file_name.h"
#include "intake/received_list.h"
#include "intake/upload.h"
#include "session/digest.h"
#include "session/line_transport.h"

namespace qn {
namespace {

// Replies wait here while more commands are already buffered, so a phone that pipelines
// gets them in one send instead of one per command. The bytes and their order are those of
// sending each reply at once: the queue is emptied before anything that would wait for the
// phone, before any other code sends on the socket, and before anything is logged.
constexpr std::size_t kReplyQueueMax = 32 * 1024;

class ReplyQueue {
 public:
  explicit ReplyQueue(Socket s) : sock_(s) {}
  std::string& text() { return pending_; }
  // False when a queued reply could not be sent; the loop then ends, as it would have
  // right after that reply.
  bool flush() {
    if (pending_.empty()) return true;
    bool ok = send_all(sock_, pending_.data(), pending_.size());
    pending_.clear();
    return ok;
  }
  bool flush_if_full() { return pending_.size() < kReplyQueueMax || flush(); }

 private:
  Socket sock_;
  std::string pending_;
};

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

// The signed texts and the file key are built in buffers kept for the whole loop, so an
// answered command allocates nothing.
void sign(const Session& s, const std::string& text, char (&out)[65]) {
  hmac_hex(s.key.data(), s.key.size(), text, out);
}

}  // namespace

void run_command_loop(Session& s) {
  LineReader& in = *s.in;
  ReplyQueue replies(s.sock);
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
    sign(s, text, digest);
    if (!hex64_equal(c.signature, digest)) {
      if (replies.flush())
        log_event("%s: bad signature, connection closed", s.phone->name.c_str());
      return;
    }
    const std::int64_t size = std::strtoll(c.size, nullptr, 10);
    const std::int64_t mtime = std::strtoll(c.mtime, nullptr, 10);

    std::optional<std::u16string> cleaned = clean_file_name(c.name_hex);
    if (!cleaned) {
      // The rejection reply belongs to decode_file_name; it sends it itself.
      if (!replies.flush()) return;
      std::u16string name;
      NameOutcome outcome = decode_file_name(s.sock, c.name_hex, name);
      if (outcome == NameOutcome::rejected_send_failed) return;
      if (outcome == NameOutcome::rejected_replied) continue;
      cleaned = std::move(name);
    }

    file_key.assign(c.size).append(1, ' ').append(c.mtime).append(1, ' ').append(c.name_hex);
    if (is_received(s.received, file_key)) {
      text.assign("have|").append(c.request);
      sign(s, text, digest);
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
    FileOffer offer;
    offer.request = c.request;
    offer.size_text = c.size;
    offer.mtime_text = c.mtime;
    offer.name_hex = c.name_hex;
    offer.file_key = file_key;
    offer.cleaned = std::move(*cleaned);
    offer.size = size;
    offer.mtime = mtime;
    if (!receive_upload(s, offer)) return;
  }
  replies.flush();
}

}  // namespace qn
