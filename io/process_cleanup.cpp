// The registry of files to remove on a fatal signal, and the handler that
// removes them.
#include "io/process_cleanup.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace nimparts {

namespace {

// Files to remove if the process is told to stop, kept where the signal handler
// may read them safely: the temporary files of a replacement that is being
// written, and a run's lock files (one for each checkpoint a run takes over, so
// as many as the earlier run had processes). Slots come in blocks that never
// move or go away; a block is added only inside a guarded step, which a handler
// never runs alongside (see below).
constexpr int cleanup_block_slots = 16;
struct CleanupBlock {
    char paths[cleanup_block_slots][cleanup_path_capacity];
    volatile sig_atomic_t armed[cleanup_block_slots];
    CleanupBlock* next;
};
CleanupBlock first_cleanup_block;

// Descriptors 0, 1, 2 that were closed when the process started (bit d).
int closed_descriptors = 0;

// Blocking signals covers only the thread that blocks them: a signal sent to
// the process may be taken by a worker thread while the main thread is between
// making a temporary file and recording it. So a guarded step is also counted,
// and a handler that finds one under way leaves the cleanup to its end.
std::atomic<int> guarded_steps{0};
std::atomic<int> deferred_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);
// Set once the result is committed (ignore_stops): read before acting on any
// signal, so that one whose handler was already running changes nothing either.
std::atomic<bool> stops_ignored{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void remove_pending_and_die_now(int signal_number) {
    for (const CleanupBlock* block = &first_cleanup_block; block != nullptr; block = block->next) {
        for (int slot = 0; slot < cleanup_block_slots; ++slot) {
            if (block->armed[slot]) unlink(block->paths[slot]);
        }
    }
    signal(signal_number, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal_number);
}

void die_of_deferred_signal() {
    const int signal_number = deferred_signal.load();
    if (signal_number != 0 && !stops_ignored.load()) remove_pending_and_die_now(signal_number);
}

extern "C" void remove_pending_and_die(int signal_number) {
    if (stops_ignored.load()) return;
    // The order matters: a guarded step that begins after this store sees the
    // signal and ends the process before making anything.
    deferred_signal.store(signal_number);
    if (guarded_steps.load() == 0) remove_pending_and_die_now(signal_number);
}

}  // namespace

CleanupSignalsBlocked::CleanupSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : stop_signals) sigaddset(&set, signal_number);
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
    guarded_steps.fetch_add(1);
    die_of_deferred_signal();
}

CleanupSignalsBlocked::~CleanupSignalsBlocked() {
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    if (guarded_steps.fetch_sub(1) == 1) die_of_deferred_signal();
}

void ignore_stops() {
    stops_ignored.store(true);
    for (int signal_number : stop_signals) signal(signal_number, SIG_IGN);
}

// With the cleanup signals blocked: a free slot holding path (numbered across
// the blocks, a block added when all are taken), or -1 for a path too long.
int arm_cleanup(const std::string& path) {
    if (path.size() >= cleanup_path_capacity) return -1;
    int number = 0;
    for (CleanupBlock* block = &first_cleanup_block;; block = block->next) {
        for (int slot = 0; slot < cleanup_block_slots; ++slot, ++number) {
            if (!block->armed[slot]) {
                std::memcpy(block->paths[slot], path.c_str(), path.size() + 1);
                block->armed[slot] = 1;
                return number;
            }
        }
        if (block->next == nullptr) block->next = new CleanupBlock{};
    }
}

void disarm_cleanup(int& slot) {
    if (slot >= 0) {
        CleanupBlock* block = &first_cleanup_block;
        for (int skip = slot / cleanup_block_slots; skip > 0; --skip) block = block->next;
        block->armed[slot % cleanup_block_slots] = 0;
    }
    slot = -1;
}

void install_unless_ignored(void (*handler)(int), std::span<const int> signals) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (int signal_number : signals) {
        struct sigaction previous {};
        sigaction(signal_number, nullptr, &previous);
        if (previous.sa_handler != SIG_IGN) sigaction(signal_number, &action, nullptr);
    }
}

void install_output_cleanup() { install_unless_ignored(remove_pending_and_die, stop_signals); }

void prepare_process() {
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) == -1 && errno == EBADF) {
            closed_descriptors |= 1 << descriptor;
            // The lowest free number, so this one: nothing of ours can take it later.
            open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY);
        }
    }
    signal(SIGPIPE, SIG_IGN);
    // A file-size limit (ulimit -f) is a write that fails with EFBIG, reported
    // like a full disk, the finished sweep kept where it fits: not a death that
    // leaves temporary files and loses the sweep.
    signal(SIGXFSZ, SIG_IGN);
    install_output_cleanup();
}

bool closed_at_start(int descriptor) {
    return descriptor >= 0 && descriptor <= 2 && (closed_descriptors & (1 << descriptor)) != 0;
}

}  // namespace nimparts
