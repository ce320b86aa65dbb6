// The interrupts of a run: SIGINT, SIGTERM and SIGHUP ask it to stop; the run looks at them
// between its steps, holds them back while it puts its results in place, and dies of the signal
// once it has cleaned up.
#pragma once

#include <csignal>

namespace pcebg {

// Catches the interrupts, so that they only note the signal; a write over a file size limit
// fails with EFBIG ("Disk full") instead of killing the run, and a closed standard output only
// loses the console lines.
void InstallSignalHandlers();

// The number of the interrupt that has arrived, or 0.
int PendingInterrupt();

// The same, as the key prompt watches it.
const volatile int& InterruptSeen();

// Holds the interrupts back until the matching ReleaseInterrupts; a held one then runs its
// handler. HeldInterrupt gives the number of one that arrived while held, or 0.
class InterruptHold {
 public:
  InterruptHold();
  ~InterruptHold();
  InterruptHold(const InterruptHold&) = delete;
  InterruptHold& operator=(const InterruptHold&) = delete;
  int HeldInterrupt() const;

 private:
  sigset_t previous_;
};

// Ends the process by the interrupt that stopped the run, if one did.
void RaisePendingInterrupt();

}  // namespace pcebg
