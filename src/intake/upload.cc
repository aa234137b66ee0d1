#include "intake/upload.h"
namespace qn {
void make_dirs(const std::string&) {}
bool receive_upload(Session&, const FileOffer&) { return false; }
}  // namespace qn
