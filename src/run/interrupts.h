// The interrupts of a run: SIGINT, SIGTERM, SIGHUP and the other signals that would end the
// process (SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, ...) ask it to stop; the run looks at
// them between its steps and in every wait, holds them back while it puts its results in place,
// and dies of the signal once it has cleaned up.
#pragma once

#include <csignal>

namespace pcebg {

// Catches the interrupts, so that they only note the signal. A signal that the process was
// started with ignored (nohup) stays ignored, and one that already has a handler keeps it. A
// write over a file size limit fails with EFBIG ("Disk full") instead of killing the run.
void InstallSignalHandlers();

// The number of the interrupt that has arrived, or 0.
int PendingInterrupt();

// The same, as the key prompt watches it.
const volatile int& InterruptSeen();

// The interrupts that the run catches.
sigset_t InterruptSet();

// Holds the interrupts back until it is destroyed; a held one then runs its handler.
// HeldInterrupt gives the number of one that arrived while held, or 0.
class InterruptHold {
 public:
  InterruptHold();
  ~InterruptHold();
  InterruptHold(const InterruptHold&) = delete;
  InterruptHold& operator=(const InterruptHold&) = delete;
  int HeldInterrupt() const;
  // The signal mask from before the hold, for a wait that must wake up on an interrupt.
  const sigset_t& Unheld() const { return previous_; }

 private:
  sigset_t previous_;
};

// Ends the process by the interrupt that stopped the run, if one did.
void RaisePendingInterrupt();

}  // namespace pcebg
