/*
 * Passes the arguments after the program name to qn::send_main.
 */
#include <string>
#include <vector>

#include "sender/send_main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return qn::send_main(args);
}
