// The kinds of line the handshake and the admission table write about peers, each limited
// apart by base/peer_log and summed up under its own words once lines are held back.
#pragma once

#include "base/peer_log.h"

namespace qn::peer_lines {

// "refused %s: phone id %s is not in quill_nest.cfg"
inline constexpr PeerLineKind unknown_phone{"refused: phone id not in quill_nest.cfg"};
// "refused %s: wrong key for %s (id %s)"
inline constexpr PeerLineKind wrong_key{"refused: wrong key"};
// A stranger closed at its deadline, or a download that stalled.
inline constexpr PeerLineKind deadline{"closed: no handshake in time"};
// A stranger's slot given to a new connection.
inline constexpr PeerLineKind evicted{"closed: slot given to a new connection"};
// An address closed after HELLO for too many wrong keys.
inline constexpr PeerLineKind throttled{"closed: too many wrong keys"};
// An address whose new connections are closed at accept for a while.
inline constexpr PeerLineKind penalty{"penalty: connections closed at accept"};

}  // namespace qn::peer_lines
