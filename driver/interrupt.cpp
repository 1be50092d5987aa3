// The interrupt flag and its handler.
#include "driver/interrupt.hpp"

#include <signal.h>

#include "driver/process_cleanup.hpp"

namespace nimparts {

namespace {

volatile sig_atomic_t arrived = 0;

extern "C" void note_signal(int signal_number) { arrived = signal_number; }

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

}  // namespace nimparts
