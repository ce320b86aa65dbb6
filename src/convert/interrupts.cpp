// The interrupts of a run: noted by a handler, looked at between the steps.
#include "interrupts.h"

namespace pcebg {
namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

// Written by the handler at any moment, hence volatile and, for the number, sig_atomic_t.
volatile sig_atomic_t interruptSignal = 0;
volatile int interruptSeen = 0;

void OnInterrupt(int signal) {
  // The number is stored before the flag, so code that sees the flag set finds a number. A later
  // signal overwrites an earlier one.
  interruptSignal = signal;
  interruptSeen = 1;
}

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kInterrupts) sigaddset(&set, signal);
  return set;
}

}  // namespace

void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: a wait for a key wakes up
  for (const int signal : kInterrupts) sigaction(signal, &action, nullptr);
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
}

int PendingInterrupt() { return interruptSignal; }

const volatile int& InterruptSeen() { return interruptSeen; }

InterruptHold::InterruptHold() {
  const sigset_t set = InterruptSet();
  // Keeping the earlier mask lets holds nest: an inner one ends without releasing the outer one's
  // signals.
  sigprocmask(SIG_BLOCK, &set, &previous_);
}

InterruptHold::~InterruptHold() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

int InterruptHold::HeldInterrupt() const {
  sigset_t waiting;
  // A blocked signal has not run its handler, so interruptSignal does not show it yet; the pending
  // set does.
  sigpending(&waiting);
  for (const int signal : kInterrupts) {
    if (sigismember(&waiting, signal) == 1) return signal;
  }
  return 0;
}

void RaisePendingInterrupt() {
  const int signal = interruptSignal;
  if (signal == 0) return;
  // With OnInterrupt still installed, raise would only note the signal again.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace pcebg
