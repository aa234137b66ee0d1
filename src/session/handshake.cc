#include "session/handshake.h"
namespace qn {
int session_main(Socket) { return 0; }
}  // namespace qn
