#include "session/handshake.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "base/event_log.h"
#include "base/log_lines.h"
#include "board/board.h"
#include "config/config.h"
#include "intake/received_list.h"
#include "platform/platform.h"
#include "session/admission.h"
#include "session/app_download.h"
#include "session/command_loop.h"
#include "session/peer_lines.h"
#include "session/session.h"
#include "wire/digest.h"
#include "wire/line_transport.h"
#include "wire/protocol.h"
#include "wire/replies.h"

namespace qn {
namespace {

// The configured texts are taken as C texts, up to a NUL if one slipped in.
std::string_view c_text(const std::string& s) { return std::string_view(s.c_str()); }

// The last entry with this id and a non-empty key, or null.
const PhoneEntry* find_phone(const ServerConfig& cfg, const char* id) {
  const PhoneEntry* found = nullptr;
  int count = cfg.phone_count < kMaxPhones ? cfg.phone_count : kMaxPhones;
  for (int i = 0; i < count; ++i) {
    const PhoneEntry& e = cfg.phones[static_cast<std::size_t>(i)];
    if (c_text(e.id) == id && !c_text(e.key).empty()) found = &e;
  }
  return found;
}

// HELLO, NONCE, AUTH and OK. True when the phone proved its key and was sent OK: sess then
// holds its phone, its session key, its board slot and its received list, ready for the
// command loop; false when the connection is to end (its replies and lines are written).
bool run_handshake(Session& sess) {
  LineReader& in = *sess.in;
  Admission& gate = *sess.gate;
  Board& board = *sess.board;
  Sys& sys = *platform().sys;
  std::string line;
  if (!recv_line(in, line, kLineCapacity)) return false;
  char id[kPhoneIdMax + 1];
  char client_nonce[2 * kNonceBytes + 1];
  // The pattern's widths are these limits, written out as scanf needs them.
  static_assert(kPhoneIdMax == 63 && 2 * kNonceBytes == 32);
  if (std::sscanf(line.c_str(), "HELLO %63[0-9a-z] %32[0-9a-f]", id, client_nonce) != 2) {
    status_note_refusal(board, sess.peer, "malformed hello");
    return false;
  }
  switch (gate.key_guessing(sess.peer, sys.sys_tick_ms())) {
    case KeyGuessing::open: break;
    case KeyGuessing::throttled_now:
      log_peer_event(peer_lines::throttled, sess.peer,
                     "refused %s: more than %d wrong keys in a minute, its connections are "
                     "closed until the minute has passed",
                     sess.peer.c_str(), kWrongProofsPerWindow);
      status_note_refusal(board, sess.peer, "throttled");
      return false;
    case KeyGuessing::throttled: status_note_refusal(board, sess.peer, "throttled"); return false;
  }

  std::uint8_t random[kNonceBytes];
  if (!platform().crypto->crypto_random(random, sizeof random)) return false;
  const std::string server_nonce = to_hex(random, sizeof random);
  const std::string nonce = nonce_line(server_nonce);
  if (!send_all(sess.sock, nonce.data(), nonce.size())) return false;

  if (!recv_line(in, line, kLineCapacity)) return false;
  char proof[65];
  if (std::sscanf(line.c_str(), "AUTH %64s", proof) != 1) {
    status_note_refusal(board, sess.peer, "malformed auth");
    return false;
  }

  // Read afresh for every phone, so an edit to the file counts from the next AUTH on.
  sess.cfg.reset(new (std::nothrow) ServerConfig());
  if (!sess.cfg) return false;
  load_config(*sess.cfg, ConfigFindings::quiet);
  const PhoneEntry* phone = find_phone(*sess.cfg, id);
  if (!phone) {
    log_peer_event(peer_lines::unknown_phone, sess.peer,
                   "refused %s: phone id %s is not in quill_nest.cfg", sess.peer.c_str(), id);
    status_note_refusal(board, sess.peer, "unknown phone");
    send_reply(sess.sock, Refusal::unknown_phone);
    return false;
  }

  // The phone's key signs three texts: it is scheduled once for all of them.
  const std::string_view key = c_text(phone->key);
  KeyedDigest phone_key(key.data(), key.size());
  const HandshakeValues values{id, server_nonce, client_nonce};
  SignedText text;
  char expected[65];
  phone_key.hex(text.client_proof(values), expected);
  if (!hex64_equal(proof, expected)) {
    // Beyond the answered guesses of the minute, the connection just ends.
    if (!gate.note_wrong_proof(sess.peer, sys.sys_tick_ms())) return false;
    log_peer_event(peer_lines::wrong_key, sess.peer, "refused %s: wrong key for %s (id %s)",
                   sess.peer.c_str(), phone->name.c_str(), id);
    status_note_refusal(board, sess.peer, "wrong key", phone->name);
    send_reply(sess.sock, Refusal::wrong_key);
    return false;
  }
  // From OK on the session keeps its slot and the 60-s time-outs alone bound it.
  if (!gate.trust(sess.slot)) return false;
  in.set_guard(nullptr);
  char server_proof[65];
  phone_key.hex(text.server_proof(values), server_proof);
  const std::string ok = ok_line(std::string_view(server_proof, 64));
  if (!send_all(sess.sock, ok.data(), ok.size())) return false;
  gate.authenticated(sess.peer, sys.sys_tick_ms());
  gate.named(sess.slot, phone->name);
  log_event("%s", connected_message(phone->name, sess.peer).c_str());
  sess.status.open(board, phone->name, sess.peer);

  sess.key = phone_key.digest(text.session_key(values));
  sess.phone = phone;
  sess.received = load_received_list(phone->name);
  return true;
}

}  // namespace

int session_main(const SessionStart& start) {
  const Platform& p = platform();
  Net& net = *p.net;
  const Socket s = start.sock;
  Admission& gate = *start.gate;
  const std::shared_ptr<Slot>& slot = start.slot;
  Board& board = *start.board;
  net.net_set_timeouts(s, kSessionTimeoutMs);
  try {
    Session sess;
    sess.sock = s;
    sess.slot = slot;
    sess.gate = &gate;
    sess.board = start.board;
    sess.placement = start.placement;
    if (std::optional<std::string> ip = net.net_peer_ip(s)) sess.peer = *ip;
    // Until OK has been sent every receive ends at the deadline, however the bytes trickle.
    const std::uint64_t since = slot ? slot->accepted_ms : p.sys->sys_tick_ms();
    StrangerGuard guard(slot, since + gate.timing().stranger_deadline_ms);
    LineReader in(s);
    in.set_guard(&guard);
    sess.in = &in;
    // Peek only: the download and the handshake both read from the first byte on.
    unsigned char first[4];
    const long peeked = guard.before_receive(s) ? net.net_recv(s, first, sizeof first, true) : -1;
    if (peeked > 0 && first[0] == 'G') {
      if (serve_app_download(in, gate, slot, board) == DownloadEnd::stalled) {
        note_deadline_close(gate, board, sess.peer, "download made no progress for 10 s");
        status_note_refusal(board, sess.peer, "deadline");
      }
    } else if (guard.end() == StrangerGuard::End::none && run_handshake(sess)) {
      run_command_loop(sess);
      end_received_list(sess.received);
      // Before the close, so a phone that sees the connection end finds the line written.
      log_event("%s", session_ended_message(sess.phone->name).c_str());
    }
    if (guard.end() == StrangerGuard::End::deadline) {
      note_deadline_close(gate, board, sess.peer, "no handshake within 10 s");
      status_note_refusal(board, sess.peer, "deadline");
    }
  } catch (const std::bad_alloc&) {
    // Only memory running out can get here (a text that could not grow). It ends this
    // session alone, not the service; what is on disk is complete as far as it goes.
  }
  net.net_shutdown_send(s);
  net.net_close(s);
  leave_session(gate, board, slot);
  return 0;
}

}  // namespace qn
