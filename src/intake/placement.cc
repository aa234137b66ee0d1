#include "intake/placement.h"
namespace qn {
std::mutex& placement_lock() noexcept { static std::mutex m; return m; }
NameSplit split_name(const std::u16string&) { return {}; }
bool place_file(Session&, const FileOffer&, const std::string&, const std::string&) { return false; }
}  // namespace qn
