#include <string>
#include <vector>

#include "platform/win32/text.h"
#include "sender/send_main.h"

// -municode: the C runtime hands us the command line as UTF-16, so names in any script
// arrive intact and are passed on as UTF-8.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(qn::win32::narrow(argv[i]));
  return qn::send_main(args);
}
