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

#include "engine/rep_ranges.hpp"
#include "engine/run_types.hpp"
#include "engine/sweep.hpp"
#include "io/failure.hpp"
#include "io/output_lock.hpp"

namespace nimparts {

inline constexpr const char* checkpoint_format = "nimparts-checkpoint";
// Versions 1 and 2 were written by earlier releases, whose runs kept finished
// primes inside the checkpoint: refused, never resumed.
inline constexpr int checkpoint_format_version = 3;
inline constexpr const char* checkpoint_of_an_earlier_release =
    "was written by an earlier release and cannot be resumed by this one";

// What one process has of the prime in progress. Every run is a list of primes
// (one for a run modulo PRIME); each finished prime is a result file of its own
// beside the checkpoint (prime_file_path), so a checkpoint holds only this.
struct Checkpoint {
    std::int32_t n = 0;
    std::int32_t m = 1;
    std::vector<RepRange> ranges;        // the run's representations
    std::vector<std::uint32_t> primes;   // the run's, in order
    std::int64_t prime_index = 0;        // the prime in progress
    std::vector<RepRange> done;          // sorted, disjoint, within ranges
    std::vector<std::uint32_t> sums;     // n/2 + 1 residues: the undivided sums of `done`
    // The checkpoints (file name and digest) this one took over when the run was
    // resumed: any of them still on disk is already counted here.
    std::vector<std::pair<std::string, std::string>> absorbed;
    std::string digest;  // as read (checkpoint_text makes it anew)

    std::uint32_t prime() const { return primes[static_cast<std::size_t>(prime_index)]; }
};

// digest: where to put the digest it carries, if wanted.
std::string checkpoint_text(const Checkpoint& checkpoint, std::string* digest = nullptr);
// The checkpoint, or why the text is not an intact one of this release.
std::variant<Checkpoint, std::string> parse_checkpoint(const std::string& text);
// What differs between the checkpoint and this run over `set` with `primes`, or
// nullopt if it belongs to it.
std::optional<std::string> checkpoint_mismatch(const Checkpoint& checkpoint, const RunParams& params,
                                               const std::vector<RepRange>& set,
                                               const std::vector<std::uint32_t>& primes);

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
std::string prime_file_path(const std::string& file, std::uint32_t prime);

// A checkpoint of the run over `set` with `primes`, at prime_index: the rows'
// column sums reduced modulo that prime, and the finished ranges.
Checkpoint snapshot(const RunParams& params, const std::vector<RepRange>& set, const std::vector<std::uint32_t>& primes,
                    std::size_t prime_index, const ThreadSums& sums, std::vector<RepRange> done);

// One process's checkpoint file: locked for the whole run, read once to resume,
// saved now and then; it knows what the file on disk holds, for the messages.
class CheckpointFile {
public:
    explicit CheckpointFile(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }

    // Writable and locked, without reading (the caller gathers what to resume).
    Step lock();
    // What the file on disk holds until the next save, when it was gathered.
    void resumed_from(const Checkpoint& checkpoint) {
        digest_ = checkpoint.digest;
        on_disk_ = true;
        saved_ = representation_total_of(checkpoint.done);
        saved_prime_index_ = static_cast<std::size_t>(checkpoint.prime_index);
    }
    // Saves; nullopt or why it failed (the file on disk then holds the last save).
    std::optional<std::string> save(const Checkpoint& checkpoint);
    const std::optional<std::string>& save_error() const { return save_error_; }
    // The digest of what the file on disk holds (empty: nothing of this run).
    const std::string& digest() const { return digest_; }
    // After a failed save: what the file on disk still holds, of `total`
    // representations per prime and `primes` primes (0 for a plain run).
    std::string held(std::int64_t total, std::size_t primes) const;
    // The run is written: the checkpoint goes (the file itself, not a link to it).
    void remove() const;

private:
    std::string path_, target_path_;
    OutputLock lock_;
    std::optional<std::string> save_error_;
    std::string digest_;
    bool locked_ = false;
    bool on_disk_ = false;              // a checkpoint of this run is on disk
    std::int64_t saved_ = 0;            // its representations of the prime below
    std::size_t saved_prime_index_ = 0;  // an exact run: the prime it is in
};

}  // namespace nimparts
