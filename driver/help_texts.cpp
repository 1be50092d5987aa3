// The documentation of nimparts, nimparts-mpi and nimparts-mpirun: the texts
// of --help and of the manual pages, with the options taken from the command
// line's own table so that the two cannot drift apart.
#include <string>

#include "driver/command_line.hpp"
#include "driver/help_page.hpp"

namespace nimparts {

// The page is built on the first call and shared by later ones: a function-local static is
// initialised once, even with several threads calling, and the reference stays good until the
// program ends. The initialiser calls option_table(), so building that table must not call back
// into help_page().
const HelpPage& help_page() {
    static const HelpPage page = [] {
        HelpPage p;
        p.name = "nimparts";
        p.summary = "count partitions whose parts have nim-sum zero, modulo a prime";
        p.usage = {usage_line};
        // man_page() puts the command name in bold before each entry, whereas help_text() prints
        // the usage lines as they stand; a name repeated here would show twice on the manual page.
        p.synopsis = {"[OPTION]... N PRIME OUT [RSTART REND]", "--exact [OPTION]... N OUT [RSTART REND]"};
        // The text starts right after the parenthesis and ends with a newline because help_text()
        // adds just one more newline before the next heading: without the final one, the blank
        // line above "Operands:" would be lost.
        p.description = R"(Counts, for every even total 2k <= N, the partitions of 2k whose parts have
nim-sum (bitwise xor) zero, modulo PRIME, and writes one line "k value" per
k = 0 .. N/2 to OUT.
)";
        // Continuation lines stay at the margin, since add_items() indents them itself and
        // roff_text() would take leading spaces for a list item. With the column at 10, "  PRIME"
        // (7 characters plus 2) shares a line with its text, while "  RSTART REND" (13) gets a
        // line of its own. For N = 10, M is 8 and the full range is [0, 4).
        p.operands = {
            {"N", "the bound on the totals, 2 <= N < 2^30"},
            {"PRIME", "an odd prime below 2^31; every value is a residue modulo PRIME"},
            {"OUT", "the result file; it is replaced only when the run has succeeded"},
            {"RSTART REND", R"(optional range [RSTART, REND) of representations, clamped to
[0, M/2) where M is the largest power of two not above N. A range
short of the whole writes undivided partial sums: files of disjoint
ranges covering [0, M/2) add up, line by line modulo PRIME, to M/2
times the full result.)"},
        };
        p.options = option_items(option_table());
        p.notes = R"(Threads follow OpenMP's controls, e.g. OMP_NUM_THREADS=8; more than the system
lets a process start are refused (status 2).
A summary line "N=.. M=.. reps=[RSTART,REND) elapsed=SECONDS" goes to standard error.
)";
        // These rows are written by hand, unlike the options, so a change to an exit status has to
        // be repeated here. The signal numbers in brackets are Linux's, e.g. SIGUSR1 is 10, giving
        // 138.
        p.statuses = {
            {"0", "success"},
            {"1", "internal error (please report it)"},
            {"2", R"(bad usage or operands, a checkpoint of another run or damaged, files of
the run that are the same file, or OUT or the checkpoint held by another
run (or a link or other non-file where its lock goes); nothing computed,
nothing written)"},
            {"3", R"(not enough memory for the run (the machine's available memory, a
cgroup's limit, ulimit -v of each process))"},
            {"4", R"(OUT, OUT.json or the checkpoint cannot be written (checked before
computing and again when writing: a full disk, a file-size limit, a lock
left by another user), or an
interrupted run's checkpoint could not be saved. If OUT fails at the
end, the checkpoint keeps the finished sweep, and the line says whether
it could)"},
            {"75", R"(stopped by --time-limit, with the work saved in the checkpoint: run
the same command again to resume)"},
            {"128 + signal", R"(stopped by SIGINT (130), SIGTERM (143), SIGHUP (129), SIGUSR1
(138), SIGUSR2 (140) or SIGALRM (142); with --checkpoint, after saving
what is complete. A signal that comes once OUT is written is ignored:
the status is 0)"},
        };
        // The manual page sets these names without bold, so ".OUT.lock" would begin a roff line
        // with a dot and be read as a request; roff_escaped() puts \& before it.
        p.files = {
            {"OUT.json", R"(the manifest beside a regular OUT: N, PRIME, the representations,
whether the values are normalized, a digest of OUT and how it was
made; nimparts-combine trusts OUT only through it)"},
            {".OUT.lock", "held while the run writes OUT; removed at the end"},
            {"FILE, .FILE.lock", R"(the checkpoint of --checkpoint FILE and its lock; under MPI each
process keeps FILE.rank-K-of-R)"},
            {"FILE.prime-P, FILE.prime-P.json", R"(each prime the run has finished, a result file of its own (the
run's lines modulo P); removed with the checkpoint when the run succeeds)"},
        };
        // The first example can be checked by hand: N = 10 gives k = 0 .. 5, six lines, and as the
        // counts are below 101 the residues are the counts themselves.
        p.examples = {
            {"nimparts 10 101 out.txt", "writes the lines 0 1, 1 1, 2 2, 3 4, 4 6, 5 10"},
            {"nimparts --checkpoint run.ckpt 1048576 2147483647 out.txt",
             "a long run that can be stopped and resumed by running it again"},
            {"nimparts --exact 4096 table.txt", "the exact counts up to 4096, from enough primes"},
        };
        // Each entry needs its section in brackets: man_page() splits at the "(", and substr()
        // throws std::out_of_range when there is none.
        p.see_also = {"nimparts-combine(1)", "nimparts-mpi(1)"};
        return p;
    }();
    return page;
}

// Starts from a copy of the nimparts page and overwrites what differs. Operands, options, notes,
// statuses and files carry over untouched, so an edit to those in help_page() shows up here too
// and must hold for both tools.
HelpPage mpi_help_page() {
    HelpPage p = help_page();
    p.name = "nimparts-mpi";
    p.summary = "the nimparts count over the processes of an MPI job";
    p.usage = {"usage: mpirun [MPI OPTIONS] nimparts-mpi [OPTION]... N PRIME OUT [RSTART REND]"};
    p.synopsis = {"[OPTION]... N PRIME OUT [RSTART REND]", "--exact [OPTION]... N OUT [RSTART REND]"};
    // The empty line inside this text becomes .PP, a new paragraph, on the manual page and stays a
    // blank line in --help.
    p.description = R"(The run of nimparts(1), started by mpirun: the processes claim the work
items (groups, pairs, representations) one at a time from a counter shared
through MPI as they finish earlier ones, each on its own OpenMP threads, and
the first process writes OUT, byte for byte the file nimparts writes. Options,
operands and files are those of nimparts; a checkpoint is kept per process,
with the items it finished, and resumes on any number of processes (or one
plain nimparts run), which take the earlier files over.
The memory of the processes that share a machine is checked together.

Started through nimparts-mpirun (mpirun's options, then --, then nimparts'),
SIGTERM, SIGINT or SIGHUP to the job reaches every process (as SIGUSR1, which
mpirun forwards and nimparts-mpi takes as SIGTERM), and the job's status is the
run's own: 128 + that signal once every process has saved. mpirun sent SIGTERM
itself ends with its own status 1.
)";
    p.examples = {{"mpirun -n 4 nimparts-mpi --checkpoint run.ckpt 1048576 2147483647 out.txt",
                   "four processes, each with its own checkpoint run.ckpt.rank-K-of-4"},
                  {"nimparts-mpirun -n 4 -- --checkpoint run.ckpt 1048576 2147483647 out.txt",
                   "the same, with the run's own status for the job script"}};
    p.see_also = {"nimparts(1)", "nimparts-mpirun(1)", "nimparts-combine(1)", "mpirun(1)"};
    return p;
}

// Built from an empty page, not a copy, since the script has its own options and statuses.
// Operands stay empty, and both renderers then leave that section out.
HelpPage launcher_help_page() {
    HelpPage p;
    p.name = "nimparts-mpirun";
    p.summary = "start nimparts-mpi under mpirun with the run's own exit status";
    p.usage = {"usage: nimparts-mpirun [MPIRUN OPTION]... -- [NIMPARTS OPTION]... N PRIME OUT [RSTART REND]"};
    p.synopsis = {"[MPIRUN OPTION]... -- [NIMPARTS OPTION]... N PRIME OUT [RSTART REND]",
                  "[MPIRUN OPTION]... -- --exact [NIMPARTS OPTION]... N OUT [RSTART REND]",
                  "--help"};
    // The repeated stop does not disturb a save in progress because as_terminate() acts on the
    // first SIGUSR1 and ignores the rest. The processes take that signal as SIGTERM whatever the
    // script received: on SIGINT they stop as for 143, while the status described here is 130.
    p.description = R"(Starts nimparts-mpi(1) under mpirun: mpirun's options before --, the
options and operands of nimparts(1) after it. A job script then sees the run's
own exit status, which mpirun alone does not give when it is signalled (mpirun
sent SIGTERM ends with its own status 1, even after every process has saved).

mpirun runs in a session of its own. A signal sent to nimparts-mpirun (by a
scheduler, or Ctrl-C) reaches every process as SIGUSR1, which mpirun forwards
and nimparts-mpi takes as SIGTERM: with --checkpoint every process saves what
is complete, and the status is 128 + the signal received. Every signal that
would end the script does so (SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2,
SIGALRM, SIGXCPU and the others); SIGPIPE is ignored. The stop is sent again
every second until mpirun ends, since mpirun drops a signal that comes before
it has started the processes. Killed outright (SIGKILL), the script takes
mpirun down with it (mpirun gets SIGTERM), so that no process is left holding
its checkpoint.
)";
    p.options = {{"--help", "the usage, the environment and the statuses (only as the first argument)"}};
    p.notes = R"(Environment: NIMPARTS_MPI names the nimparts-mpi to start (default: the one
beside the script, else the one on PATH); a value that is not an executable
file is refused. MPIRUN names the mpirun (default: the one on PATH).
)";
    // 141 is 128 + 13, SIGPIPE, and would fit the last row's pattern; it has its own row because
    // the script ignores that signal, so here it tells of mpirun's death and not of a requested
    // stop.
    p.statuses = {
        {"0", "the run finished and wrote OUT (also when a stop came after that)"},
        {"2", R"(bad usage; NIMPARTS_MPI or MPIRUN not an executable file, or no
nimparts-mpi or mpirun found; or a refusal of the run, as for nimparts)"},
        {"1, 3, 4, 75", "as for nimparts; 1 also for a fault of mpirun's own"},
        {"141", R"(mpirun itself died of SIGPIPE, a known fault of its PMIx server; the
checkpoints are as the processes left them)"},
        {"128 + signal", "stopped by that signal, every process having saved what is complete"},
    };
    p.files = {{"FILE.rank-K-of-R", "the checkpoint of each process, as for nimparts-mpi"}};
    p.examples = {{"nimparts-mpirun -n 64 -- --checkpoint run.ckpt --exact 4194304 table.txt",
                   "an exact table on 64 processes; resubmitting the same command resumes it"},
                  {"MPIRUN=/opt/openmpi/bin/mpirun nimparts-mpirun -n 4 -- 1048576 2147483647 out.txt",
                   "another mpirun"}};
    p.see_also = {"nimparts-mpi(1)", "nimparts(1)", "mpirun(1)"};
    return p;
}

std::string help_text() { return help_text(help_page()); }

// The left operand is made a std::string first because + cannot join two C strings.
std::string version_text() { return std::string("nimparts ") + NIMPARTS_VERSION + "\n"; }

// Any action but version prints the help, so a caller has to deal with Action::run beforehand, as
// main() does. A failed write comes back as the Step's failure for the caller to report; an empty
// Step means success.
Step print_help_or_version(const CommandLine& line, bool mpi) {
    if (line.action == Action::version) {
        return print_to_standard_output(std::string(mpi ? "nimparts-mpi " : "nimparts ") + NIMPARTS_VERSION + "\n");
    }
    return print_to_standard_output(mpi ? help_text(mpi_help_page()) : help_text());
}

}  // namespace nimparts
