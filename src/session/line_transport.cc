/*
 * The reader keeps the socket it is given. The calls return fixed results: 0 from next_byte, -1
 * from read_some, false from the rest.
 */
#include "session/line_transport.h"
namespace qn {
LineReader::LineReader(Socket s) : sock_(s) {}
int LineReader::next_byte(unsigned char&) noexcept { return 0; }
long LineReader::read_some(void*, std::size_t) noexcept { return -1; }
bool LineReader::fill() noexcept { return false; }
bool recv_line(LineReader&, std::string&, int) { return false; }
bool send_all(Socket, const void*, std::size_t) { return false; }
bool send_fmt(Socket, const char*, ...) { return false; }
}  // namespace qn
