// The interrupts of a run: noted by a handler, looked at between the steps.
#include "run/interrupts.h"

namespace pcebg {
namespace {

// Every signal whose default action ends the process and that a program can catch, but for the
// ones the processor raises for a fault of the program itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGTRAP, SIGSYS, SIGABRT): those stay fatal, and the next run in the directory finishes or
// undoes a commit that one of them cut short.
constexpr int kInterrupts[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                               SIGPIPE, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGPWR};

volatile sig_atomic_t interruptSignal = 0;
volatile int interruptSeen = 0;

void OnInterrupt(int signal) {
  interruptSignal = signal;
  interruptSeen = 1;
}

}  // namespace

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kInterrupts) sigaddset(&set, signal);
  return set;
}

void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: a wait for a key or for a pipe wakes up
  for (const int signal : kInterrupts) {
    struct sigaction previous {};
    sigaction(signal, &action, &previous);
    // Ignored since the process started (nohup, a shell's trap ''), or handled by a library
    // loaded first (a profiler): as it was.
    if (previous.sa_handler != SIG_DFL) sigaction(signal, &previous, nullptr);
  }
  std::signal(SIGXFSZ, SIG_IGN);
}

int PendingInterrupt() { return interruptSignal; }

const volatile int& InterruptSeen() { return interruptSeen; }

InterruptHold::InterruptHold() {
  const sigset_t set = InterruptSet();
  sigprocmask(SIG_BLOCK, &set, &previous_);
}

InterruptHold::~InterruptHold() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

int InterruptHold::HeldInterrupt() const {
  sigset_t waiting;
  sigpending(&waiting);
  for (const int signal : kInterrupts) {
    if (sigismember(&waiting, signal) == 1) return signal;
  }
  return 0;
}

void RaisePendingInterrupt() {
  const int signal = interruptSignal;
  if (signal == 0) return;
  std::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(signal);
}

}  // namespace pcebg
