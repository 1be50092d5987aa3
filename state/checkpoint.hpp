// Checkpoints of a long run: what one process has finished of the prime in
// progress (its undivided sums and which representations those are), the run's
// parameters and a digest over all of it. A run given --checkpoint FILE saves
// one now and then and when told to stop, writes each prime it finishes as a
// result file of its own (FILE.prime-P), and a run that finds them resumes,
// computing only what is missing.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <variant>
#include <vector>

#include "work/rep_ranges.hpp"
#include "work/run_types.hpp"
#include "io/failure.hpp"
#include "io/output_lock.hpp"

namespace nimparts {

inline constexpr const char* checkpoint_format = "nimparts-checkpoint";
// Versions 1 to 3 were written by earlier releases (1 and 2 kept finished
// primes inside the checkpoint, 3 one prime in progress at a time): refused,
// never resumed.
inline constexpr int checkpoint_format_version = 4;
inline constexpr const char* checkpoint_of_an_earlier_release =
    "was written by an earlier release and cannot be resumed by this one";

// What one process holds of the run. Every run is a list of primes (one for a
// run modulo PRIME), swept as one stream; each finished prime is a result file
// of its own beside the checkpoint (prime_file_path), so a checkpoint holds
// only the primes in progress (and a finished one whose file could not be
// written, complete).
struct Checkpoint {
    std::int32_t n = 0;
    std::int32_t m = 1;
    RepSet set;                          // the run's representations
    std::vector<std::uint32_t> primes;   // the run's, in order
    // An exact run by classes: each prime's tier of classes (a prime appears
    // once for each tier it carries); empty: every prime sweeps the whole set.
    std::vector<int> tiers;
    // Tier t's classes as [low bits, residue], at t - 1.
    std::vector<std::vector<std::pair<int, std::int64_t>>> tier_classes;
    // Every prime before this one was finished when the checkpoint was saved:
    // in its file, or held complete here.
    std::int64_t finished_before = 0;
    std::vector<PrimeHeld> held;  // in the order of the primes, each at most once
    // The checkpoints (file name and digest) this one took over when the run was
    // resumed: any of them still on disk is already counted here.
    std::vector<std::pair<std::string, std::string>> absorbed;
    std::string digest;  // as read (checkpoint_text makes it anew)
};

// The representations a checkpoint holds, over all its primes.
inline std::int64_t held_representations(const Checkpoint& checkpoint) {
    std::int64_t total = 0;
    for (const PrimeHeld& prime : checkpoint.held) total += representation_total_of(prime.finished);
    return total;
}

// For the line a stopped run ends with, what a saved checkpoint holds: "K of T
// representations" of the first prime it does not hold whole ("... of prime I
// of P" where name_primes), or "every representation of all P primes". A
// prime held whole counts as done, like one in its file: a stop agreed at a
// prime's end keeps that prime, complete, in the checkpoint.
std::string saved_progress(const Checkpoint& saved, bool name_primes);

// Where job `index` of a run stands, for those lines: " of prime I of P", or
// by tiers " of tier T of prime I of P" (P the distinct primes); and how the
// jobs before it are named ("primes", or "(prime, tier) pairs").
std::string job_place(const std::vector<std::uint32_t>& primes, const std::vector<int>& tiers, std::size_t index);
std::string jobs_before(const std::vector<int>& tiers, std::size_t count);

// digest: where to put the digest it carries, if wanted.
std::string checkpoint_text(const Checkpoint& checkpoint, std::string* digest = nullptr);
// The checkpoint, or why the text is not an intact one of this release.
// A checkpoint of an earlier release is a failure of kind earlier_release.
Result<Checkpoint> parse_checkpoint(const std::string& text);
// What differs between the checkpoint and this run over params.set with
// `primes`, or nothing if it belongs to it.
Step checkpoint_mismatch(const Checkpoint& checkpoint, const RunParams& params,
                         const std::vector<std::uint32_t>& primes, const std::vector<int>& tiers = {},
                         const std::vector<std::vector<std::pair<int, std::int64_t>>>& tier_classes = {});

// Each process of an MPI job keeps its own checkpoint, FILE.rank-K-of-R; a
// single process (also nimparts-mpi -n 1) keeps FILE itself.
std::string checkpoint_path_for(const std::string& file, int rank, int ranks);

// A checkpoint file found for FILE: FILE itself (one process) or FILE.rank-K-of-R.
struct CheckpointName {
    int count = 1;  // the processes of the run that wrote it
    int rank = 0;
    std::string path;
};
// Every checkpoint file of FILE, in the order of (R, K), so that a run on the
// same number of processes finds its own in its rank's place.
std::vector<CheckpointName> checkpoint_files(const std::string& file);

// A finished prime of the run of --checkpoint FILE: FILE.prime-P, a result file
// of the tool (with its manifest) holding the run's lines modulo P.
// Tier t of an exact run by classes: FILE.prime-P.tier-T, the undivided sums of
// that tier's representations modulo P.
std::string prime_file_path(const std::string& file, std::uint32_t prime, int tier = 0);

// What runs killed outright (SIGKILL, a lost node) may leave of the set of
// --checkpoint FILE, which no later run would otherwise remove: the temporary
// files of its saves and of its primes' files, and the lock files of processes
// whose checkpoints were taken over since. For a run that succeeded, holding
// the set's lock, so that no other run of the set can be writing them; a lock
// some process still holds (another of this job's, about to release it) is
// left to it.
void remove_set_leftovers(const std::string& file);

// A checkpoint of the run over params.set with `primes` that holds nothing yet.
Checkpoint empty_checkpoint(const RunParams& params, const std::vector<std::uint32_t>& primes, const std::vector<int>& tiers = {},
                            const std::vector<std::vector<std::pair<int, std::int64_t>>>& tier_classes = {});

// One process's checkpoint file: locked for the whole run, read once to resume,
// saved now and then; it knows what the file on disk holds, for the messages.
class CheckpointFile {
public:
    explicit CheckpointFile(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }

    // Writable and locked, without reading (the caller gathers what to resume).
    // set: the --checkpoint operand, locked too where it is not this file (the
    // first process of several), so that runs of any process counts on one
    // checkpoint exclude each other.
    Step lock(const std::string& set = {});
    // What the file on disk holds until the next save, when it was gathered.
    void resumed_from(const Checkpoint& checkpoint) {
        digest_ = checkpoint.digest;
        on_disk_ = true;
        note_saved(checkpoint);
    }
    // Saves; nothing, or why it failed (the file on disk then holds the last save).
    Step save(const Checkpoint& checkpoint);
    const Step& save_error() const { return save_error_; }
    // The digest of what the file on disk holds (empty: nothing of this run).
    const std::string& digest() const { return digest_; }
    // After a failed save: what the file on disk still holds, of `total`
    // representations per prime and `primes` primes (0 for a plain run).
    std::string held(std::int64_t total, std::size_t primes) const;
    // The same, as "holds ... representations ...", for a file saved (saved()).
    std::string holds(std::int64_t total, std::size_t primes) const;
    bool saved() const { return on_disk_; }
    // The run is written: the checkpoint goes (the file itself, not a link to it).
    void remove() const;

private:
    std::string path_, target_path_;
    OutputLock lock_, set_lock_;
    Step save_error_;
    std::string digest_;
    bool locked_ = false;
    bool on_disk_ = false;              // a checkpoint of this run is on disk
    void note_saved(const Checkpoint& checkpoint);
    Step lock_one(const std::string& path, OutputLock& lock);
    std::string lock_target_;  // what lock_one resolved its path to
    std::int64_t saved_ = 0;            // its representations of the prime below
    std::size_t saved_prime_index_ = 0;  // an exact run: the first prime it holds, or the first not finished
    std::vector<std::uint32_t> saved_primes_;  // the run's primes and tiers (Checkpoint's), for the messages
    std::vector<int> saved_tiers_;
};

}  // namespace nimparts
