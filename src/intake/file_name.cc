#include "intake/file_name.h"
namespace qn {
std::optional<std::u16string> clean_file_name(std::string_view) { return std::nullopt; }
NameOutcome decode_file_name(Socket, std::string_view, std::u16string&) { return NameOutcome::rejected_send_failed; }
}  // namespace qn
