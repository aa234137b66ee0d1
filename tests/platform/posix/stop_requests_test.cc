// SIGINT and SIGTERM reach the watcher as plain code on a thread of its own, whichever
// thread the system picks, and the watcher may end the process with a status of its choosing.
// Each case runs in a child process, since the watch lasts as long as the process.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "platform/contract.h"

namespace qn::test {
namespace {

class StopRequests : public LayerTest {};

void exit_with_the_shells_status(Interrupt kind) {
  // What a shell reports for a process that a signal ended: 128 and the signal's number.
  std::_Exit(kind == Interrupt::interrupt ? 128 + SIGINT : 128 + SIGTERM);
}

// Watches, starts a worker that inherits the blocked signals, sends sig to the process, as
// a shell or kill does, and waits for the watcher to end it.
[[noreturn]] void watch_then_signal(int sig) {
  if (!platform().sys->sys_watch_stop_requests(exit_with_the_shells_status)) std::_Exit(1);
  std::thread worker([] {
    for (;;) pause();
  });
  worker.detach();
  kill(getpid(), sig);
  for (;;) pause();
}

TEST_P(StopRequests, EachSignalEndsTheProcessThroughTheWatcher) {
  EXPECT_EXIT(watch_then_signal(SIGINT), ::testing::ExitedWithCode(130), "");
  EXPECT_EXIT(watch_then_signal(SIGTERM), ::testing::ExitedWithCode(143), "");
}

INSTANTIATE_TEST_SUITE_P(Layers, StopRequests, ::testing::ValuesIn(kLayers), layer_name);

}  // namespace
}  // namespace qn::test
