// The interrupt flag and its handler.
#include "driver/interrupt.hpp"

#include <signal.h>

#include "io/process_cleanup.hpp"

namespace nimparts {

namespace {

volatile sig_atomic_t arrived = 0;

extern "C" void note_signal(int signal_number) { arrived = signal_number; }

// Whatever SIGTERM does now (note it for the sweep, or remove unfinished files
// and end the process), the first SIGUSR1 does too.
volatile sig_atomic_t forwarded = 0;
// Under MPI, SIGUSR1 is the forwarded stop, taken as SIGTERM (its status is
// 143 whichever signal the launcher was sent); elsewhere it is a stop of its own.
bool usr1_is_forwarded = false;

extern "C" void as_terminate(int) {
    if (forwarded) return;
    forwarded = 1;
    raise(SIGTERM);
}

}  // namespace

void catch_interrupts() {
    for (int signal_number : stop_signals) {
        if (signal_number != SIGUSR1 || !usr1_is_forwarded) install_unless_ignored(note_signal, {signal_number});
    }
}

void release_interrupts() {
    install_output_cleanup();
    if (usr1_is_forwarded) install_unless_ignored(as_terminate, {SIGUSR1});
}

int interrupt_signal() { return arrived; }

void stop_on_forwarded_signal() {
    usr1_is_forwarded = true;
    install_unless_ignored(as_terminate, {SIGUSR1});
}

}  // namespace nimparts
