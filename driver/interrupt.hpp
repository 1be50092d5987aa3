// The stop signals (SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM) during a
// checkpointed sweep: instead of dying at once, the run notes the signal,
// finishes the representations in flight, saves what is complete and exits with
// 128 + the signal number.
#pragma once

namespace nimparts {

// From now on the stop signals only set the flag read by interrupt_signal().
void catch_interrupts();
// Back to removing an unfinished result file and dying of the signal.
void release_interrupts();
// The signal that arrived since catch_interrupts(), or 0.
int interrupt_signal();

// nimparts-mpi: SIGUSR1, which mpirun forwards to every process of the job
// (where it would end the job with its own status 1 if sent SIGTERM itself),
// stops the run as SIGTERM does: saved with --checkpoint, status 143 passed
// through mpirun. Only the first counts: nimparts-mpirun sends it again until
// mpirun ends (mpirun drops what comes before it has started the processes),
// and a repeat must not cut short the save the first one started.
void stop_on_forwarded_signal();

}  // namespace nimparts
