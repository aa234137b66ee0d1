// quill_send: sends files to quill_nest on a PC as a phone does.
#pragma once

#include <string>
#include <vector>

namespace qn {

// Exit statuses.
constexpr int kExitAllThere = 0;  // every file is on the PC
constexpr int kExitSomeFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUntrusted = 3;      // an impostor, or the PC refused this phone
constexpr int kExitInterrupted = 130;  // Ctrl+C: what a shell reports for SIGINT
constexpr int kExitTerminated = 143;   // SIGTERM, or the console closing

// The whole program after the platform entry converted the arguments to UTF-8 (program
// name excluded). Returns the exit status; a stop request ends the process from its own
// thread after the interrupted summary. Called once per process.
int send_main(const std::vector<std::string>& args);

}  // namespace qn
