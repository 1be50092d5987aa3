// The interrupt flag and its handler.
#include "driver/interrupt.hpp"

#include <signal.h>

#include "driver/process_cleanup.hpp"

namespace nimparts {

namespace {

volatile sig_atomic_t arrived = 0;

extern "C" void note_signal(int signal_number) { arrived = signal_number; }

// Whatever SIGTERM does now (note it for the sweep, or remove unfinished files
// and end the process), the first SIGUSR1 does too.
volatile sig_atomic_t forwarded = 0;

extern "C" void as_terminate(int) {
    if (forwarded) return;
    forwarded = 1;
    raise(SIGTERM);
}

}  // namespace

void catch_interrupts() {
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous {};
        sigaction(signal_number, nullptr, &previous);
        if (previous.sa_handler != SIG_IGN) sigaction(signal_number, &action, nullptr);
    }
}

void release_interrupts() { install_output_cleanup(); }

int interrupt_signal() { return arrived; }

void stop_on_forwarded_signal() {
    struct sigaction action {};
    action.sa_handler = as_terminate;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    sigaction(SIGUSR1, nullptr, &previous);
    if (previous.sa_handler != SIG_IGN) sigaction(SIGUSR1, &action, nullptr);
}

}  // namespace nimparts
