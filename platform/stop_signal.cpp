#include "platform/stop_signal.hpp"

#include <atomic>
#include <csignal>

namespace platform {
namespace {

std::atomic<bool> stopFlag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

struct sigaction previousInt {};
struct sigaction previousTerm {};
struct sigaction previousPipe {};

extern "C" void onStopSignal(int) {
  stopFlag.store(true);
}

}  // namespace

StopSignals::StopSignals() {
  stopFlag.store(false);
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // Back to the default after the first signal, so a second Ctrl-C still
  // ends a program that does not reach its next key wait.
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  sigaction(SIGINT, &action, &previousInt);
  sigaction(SIGTERM, &action, &previousTerm);
  // A reader of standard output that goes away (`waymark --teach | head -1`)
  // ends the console output, not the run: writes then fail with EPIPE and the
  // stream stops writing.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &previousPipe);
}

StopSignals::~StopSignals() {
  sigaction(SIGINT, &previousInt, nullptr);
  sigaction(SIGTERM, &previousTerm, nullptr);
  sigaction(SIGPIPE, &previousPipe, nullptr);
}

bool StopSignals::requested() {
  return stopFlag.load();
}

}  // namespace platform
