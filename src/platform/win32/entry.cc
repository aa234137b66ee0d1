#include "platform/win32/win32.h"

#include <clocale>
#include <string>
#include <vector>

#include "host/entry.h"
#include "platform/win32/text.h"

// -municode: the C runtime hands us the command line as UTF-16.
int wmain(int argc, wchar_t** argv) {
  // Fails quietly on msvcrt, which has no UTF-8 locale; nothing below relies on it.
  std::setlocale(LC_ALL, ".UTF8");
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(qn::win32::narrow(argv[i]));
  return qn::host_main(args);
}
