#include "intake/received_list.h"
namespace qn {
ReceivedList load_received_list(const std::string&) { return {}; }
bool is_received(const ReceivedList&, std::string_view) { return false; }
void mark_received(ReceivedList&, std::string_view, const std::string&) {}
std::string received_list_path(const std::string&) { return {}; }
}  // namespace qn
