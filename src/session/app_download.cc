#include "session/app_download.h"
namespace qn {
void serve_app_download(LineReader&) {}
}  // namespace qn
