#include "session/command_loop.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/event_log.h"
#include "board/board.h"
#include "intake/context.h"
#include "intake/file_name.h"
#include "intake/received_list.h"
#include "intake/upload.h"
#include "platform/platform.h"
#include "session/admission.h"
#include "session/session.h"
#include "wire/command_scan.h"
#include "wire/digest.h"
#include "wire/line_transport.h"
#include "wire/protocol.h"
#include "wire/replies.h"

namespace qn {
namespace {

// Room for the file key: the three fields at the widths the scanner bounds them to.
constexpr std::size_t kFileKeyMax = kNumberDigitsMax + 1 + kNumberDigitsMax + 1 + kNameHexScanMax;

// A text put together in place from a command's fields, which the scanner bounds.
class TextBuf {
 public:
  TextBuf& put(std::string_view t) noexcept {
    std::memcpy(buf_ + n_, t.data(), t.size());
    n_ += t.size();
    return *this;
  }
  TextBuf& put(char c) noexcept {
    buf_[n_++] = c;
    return *this;
  }
  TextBuf& clear() noexcept {
    n_ = 0;
    return *this;
  }
  std::string_view view() const noexcept { return {buf_, n_}; }

 private:
  char buf_[kFileKeyMax];
  std::size_t n_ = 0;
};

// The file key, "size mtime name_hex": the line's own text when single blanks part the
// three fields there, else put together in buf.
std::string_view file_key_of(const CommandFields& c, TextBuf& buf) noexcept {
  const char* size_end = c.size.data() + c.size.size();
  const char* mtime_end = c.mtime.data() + c.mtime.size();
  if (*size_end == ' ' && c.mtime.data() == size_end + 1 && *mtime_end == ' ' &&
      c.name_hex.data() == mtime_end + 1) {
    return {c.size.data(),
            static_cast<std::size_t>(c.name_hex.data() + c.name_hex.size() - c.size.data())};
  }
  return buf.clear().put(c.size).put(' ').put(c.mtime).put(' ').put(c.name_hex).view();
}

// The FILE command's values as receive_upload takes them.
FileOffer make_offer(const CommandFields& c, std::string_view file_key, std::string cleaned) {
  FileOffer offer;
  offer.request = c.request;
  offer.size_text = c.size;
  offer.mtime_text = c.mtime;
  offer.name_hex = c.name_hex;
  offer.file_key = file_key;
  offer.cleaned = std::move(cleaned);
  offer.size = std::strtoll(offer.size_text.c_str(), nullptr, 10);
  offer.mtime = std::strtoll(offer.mtime_text.c_str(), nullptr, 10);
  return offer;
}

// A refused file's ERR, sent on its own right after the replies still queued. False when a
// send failed.
bool send_refusal(ReplyQueue& replies, ErrReason why) {
  return replies.flush() && send_reply(replies.socket(), why);
}

}  // namespace

// An answered command costs the two digests, the scan, the name check, one lookup and the
// reply appended to the queue: the line is viewed where it was received, the texts are put
// together in buffers kept for the loop, and nothing is allocated.
void run_command_loop(Session& s) {
  LineReader& in = *s.in;
  SessionDirs dirs;
  IntakeContext intake{in,
                       s.key,
                       s.phone->name,
                       s.received,
                       {s.cfg->folder, s.cfg->split_month, s.cfg->month_from, s.cfg->month_layout},
                       dirs,
                       *s.board,
                       *s.placement,
                       s.status.slot(),
                       s.phone->id};
  SessionSlot* const status = s.status.slot();
  // Only while it waits for a command may the session be asked to give its slot up.
  IdleGuard idle(s.slot);
  ReplyQueue replies(s.sock);
  // The session key is scheduled once for every command of the session.
  KeyedDigest signer(s.key.data(), s.key.size());
  std::string spill;  // a line that cannot be viewed in the reader's buffer
  std::string_view line;
  TextBuf key_text;
  SignedText text;
  char digest[65];
  CommandFields c;
  for (;;) {
    if (!take_buffered_line(in, line, kLineCapacity)) {
      // Every reply owed goes out before a receive that may wait for the phone.
      if (!replies.flush()) return;
      if (s.slot) {
        s.gate->waiting(s.slot, platform().sys->sys_tick_ms());
        in.set_guard(&idle);
      }
      const bool received = recv_line_view(in, spill, line, kLineCapacity);
      if (s.slot) in.set_guard(nullptr);
      if (!received) break;
    }
    if (!scan_command(line, c)) {
      status_note_refusal(*s.board, s.peer, "malformed command", s.phone->name);
      break;
    }

    // The list's slot is fetched while the signature is checked.
    const std::string_view file_key = file_key_of(c, key_text);
    const KeySet::Lookup lookup = start_received_lookup(s.received, file_key);
    signer.hex(text.request(c.request, c.size, c.mtime, c.name_hex), digest);
    if (!hex64_equal(c.signature, std::string_view(digest, 64))) {
      if (replies.flush()) log_event("%s: bad signature, connection closed", s.phone->name.c_str());
      status_note_refusal(*s.board, s.peer, "bad signature", s.phone->name);
      return;
    }
    if (status) status->command_answered();
    if (!file_name_accepted(c.name_hex)) {
      if (!send_refusal(replies, ErrReason::bad_file_name)) return;
      continue;
    }

    if (is_received(s.received, file_key, lookup)) {
      append_have_line(replies.text(), signer, c.request);
      if (!replies.flush_if_full()) return;
      continue;
    }
    if (!c.is_file) {
      replies.text().append(kMissingLine);
      if (!replies.flush_if_full()) return;
      continue;
    }

    if (!replies.flush()) return;
    std::optional<std::string> cleaned = clean_file_name(c.name_hex);
    if (!cleaned) {
      if (!send_refusal(replies, ErrReason::bad_file_name)) return;
      continue;
    }
    // Given away just before: the phone offers the file again on another session.
    if (s.slot && !s.gate->upload_begins(s.slot)) return;
    const UploadOutcome upload =
        receive_upload(intake, make_offer(c, file_key, std::move(*cleaned)));
    if (upload.refusal && !send_refusal(replies, *upload.refusal)) return;
    if (upload.end == UploadEnd::end_session) return;
  }
  replies.flush();
}

}  // namespace qn
