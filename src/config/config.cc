#include "config/config.h"
namespace qn {
bool load_config(ServerConfig& cfg) { cfg = ServerConfig{}; return false; }
std::string_view trim_blanks(std::string_view t) { return t; }
}  // namespace qn
