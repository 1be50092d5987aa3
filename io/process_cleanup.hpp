// The process's own safety before and while it writes files: descriptors 0-2
// that were closed at start, SIGPIPE, and the removal of unfinished files (the
// temporary files of a replacement, a run's lock files) when a stop signal ends
// the process, which then dies of the signal as usual.
#pragma once

#include <limits.h>
#include <signal.h>

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>

namespace nimparts {

// The signals that stop a run: SIGINT, SIGTERM, SIGHUP (a dropped ssh session),
// and SIGUSR1, SIGUSR2 and SIGALRM, which batch systems send ahead of a job's
// end (Slurm's --signal, often USR1) and which would otherwise kill the process
// with nothing saved and its locks left behind.
inline constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM};

// Makes the process safe to run before anything else: descriptors 0, 1 and 2
// that are closed are opened on /dev/null (so that no file of ours takes their
// number), SIGPIPE and SIGXFSZ are ignored (a closed pipe or a file-size limit is
// a write error, reported), and the cleanup of unfinished files on the stop
// signals is installed.
void prepare_process();
// True for 0, 1 or 2 when prepare_process found it closed: writing there is an
// error to report, not output for /dev/null.
bool closed_at_start(int descriptor);

// Removes unfinished temporary files when the process is told to stop.
void install_output_cleanup();

// handler for each of the signals, except one the caller chose to ignore
// (nohup), which stays ignored.
void install_unless_ignored(void (*handler)(int), std::span<const int> signals);
inline void install_unless_ignored(void (*handler)(int), std::initializer_list<int> signals) {
    install_unless_ignored(handler, std::span<const int>(signals.begin(), signals.size()));
}

// The longest path the cleanup can hold.
inline constexpr std::size_t cleanup_path_capacity = PATH_MAX + 64;

// Holds off the cleanup signals for its lifetime, so that creating or renaming
// a file and recording it for the handler happen as one step.
class CleanupSignalsBlocked {
public:
    CleanupSignalsBlocked();
    ~CleanupSignalsBlocked();
    CleanupSignalsBlocked(const CleanupSignalsBlocked&) = delete;
    CleanupSignalsBlocked& operator=(const CleanupSignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

// The run's result is committed: a stop that comes from now on has nothing left
// to save or remove, and must not turn the success into 128 + signal (a job
// script would run it all again). The stop signals are ignored until the
// process ends, and one taken during the guarded step under way is dropped.
void ignore_stops();

// With the cleanup signals blocked: a free slot holding path, or -1.
int arm_cleanup(const std::string& path);
// The slot's file is finished or gone: no longer removed; slot becomes -1.
void disarm_cleanup(int& slot);

}  // namespace nimparts
