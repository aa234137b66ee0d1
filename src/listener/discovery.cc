#include "listener/discovery.h"
namespace qn {
void serve_discovery(Socket) {}
}  // namespace qn
