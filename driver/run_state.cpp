// The resume stage of a run: every file an earlier run left (checkpoints of any
// number of processes, finished primes' files) read by the process the names
// give it to, summarized for all, reconciled alike everywhere, and added up;
// then, where the files are not simply this job's own, every process saves at
// once and only then are the others removed.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "io/json_fields.hpp"
#include "io/output_file.hpp"
#include "io/result_inputs.hpp"
#include "state/resume.hpp"
#include "driver/run_stages.hpp"
#include "io/text.hpp"
#include "engine/arith/modular.hpp"
#include "work/rep_ranges.hpp"

namespace nimparts {

namespace {

// A finished prime's file, read whole and checked against the run: its lines,
// nullopt when there is none (or it has no manifest yet: its writing was cut
// short, and the prime is not finished), or a refusal.
Result<std::optional<std::vector<std::uint32_t>>> read_prime_file(const RunPlan& plan, const Share& share,
                                                                 std::size_t k) {
    using Lines = std::optional<std::vector<std::uint32_t>>;
    const std::uint32_t prime = plan.jobs[k].prime;
    const int tier = plan.jobs[k].tier;
    const std::string path = job_file_path(plan, k);
    if (access(manifest_path_for(path).c_str(), F_OK) != 0) return Lines();
    auto loaded = load_result(path);
    if (const auto* failure = std::get_if<Failure>(&loaded)) {
        return refusal("the finished prime's file " + printable(path) + " is damaged: " + failure->message +
                       "; it was left as it is");
    }
    const ResultFile& file = std::get<ResultFile>(loaded);
    const Manifest& m = file.manifest;
    if (m.exact || m.n != share.params.n || m.prime != prime || m.m != share.params.m || m.ranges != share.params.set ||
        m.normalized != (tier == 0 && is_full_run(share.params)) || m.tier != tier) {
        return refusal("the finished prime's file " + printable(path) + " belongs to another run; it was left as it is");
    }
    return Lines(file.values);
}

// One checkpoint file this process reads: locked (unless it is its own, locked
// already), read and checked against the run.
Result<Checkpoint> read_checkpoint(const RunPlan& plan, const Share& share, const std::string& path, bool own,
                                   std::vector<std::unique_ptr<OutputLock>>& locks) {
    const std::string shown = printable(path);
    if (!own) {
        const auto target = prepare_output(path);
        if (const auto* failure = std::get_if<Failure>(&target)) {
            return refusal("cannot use checkpoint " + shown + ": " + failure->message);
        }
        auto lock = std::make_unique<OutputLock>();
        if (auto refused = lock->acquire(std::get<OutputTarget>(target), "checkpoint")) {
            return refused->kind == FailureKind::lock_held ? refusal("cannot use checkpoint " + shown + ": " + refused->message)
                                                          : cannot_write(path, refused->message);
        }
        locks.push_back(std::move(lock));
    }
    auto read = read_regular_file(path);
    if (const auto* failed = std::get_if<Failure>(&read)) return refusal("cannot read checkpoint " + shown + ": " + failed->message);
    auto parsed = parse_checkpoint(std::get<std::string>(read));
    if (const auto* failure = std::get_if<Failure>(&parsed)) {
        if (failure->kind == FailureKind::earlier_release) {
            return refusal("checkpoint " + shown + " " + failure->message + "; it was left as it is");
        }
        return refusal("checkpoint " + shown + " is damaged: " + failure->message + "; it was left as it is");
    }
    Checkpoint& checkpoint = std::get<Checkpoint>(parsed);
    if (auto differs = checkpoint_mismatch(checkpoint, share.params, job_primes(plan), job_tiers(plan), tier_classes(plan))) {
        return refusal("checkpoint " + shown + " belongs to another run: " + differs->message + "; it was left as it is");
    }
    return std::move(checkpoint);
}

nlohmann::json pairs_json(const std::vector<std::pair<std::string, std::string>>& pairs) {
    // Starting from an array gives [] for no pairs, and each push then adds a two-element entry
    // [name, digest].
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [name, digest] : pairs) list.push_back({name, digest});
    return list;
}

}  // namespace

Result<Share> resume_share(const RunPlan& plan, const Distribution& distribution) {
    Share share;
    share.params = plan.params;
    share.file_lines.resize(plan.jobs.size());
    share.has_file.assign(plan.jobs.size(), false);
    share.finished_by_all.assign(plan.jobs.size(), {});
    if (plan.line.checkpoint.empty()) return share;
    const std::string& file = plan.line.checkpoint;
    const std::string path = checkpoint_path_for(file, distribution.rank, distribution.ranks);
    share.checkpoint = std::make_unique<CheckpointFile>(path);
    const bool holds_set = distribution.rank == 0;  // the operand's lock, whatever the count
    if (auto failure = agreed(distribution, share.checkpoint->lock(holds_set ? file : std::string()))) return *failure;

    // What this process reads: the finished primes' files (the first process),
    // and the checkpoints the names give it.
    const std::vector<CheckpointName> names = checkpoint_files(file);
    const std::vector<int> readers = readers_of(names, file, distribution.ranks);
    std::vector<std::pair<std::size_t, Checkpoint>> mine;
    std::optional<Failure> refused;
    nlohmann::json described = nlohmann::json::object();
    described["checkpoints"] = nlohmann::json::array();
    if (distribution.rank == 0) {
        std::vector<bool> finished;
        for (std::size_t i = 0; i < plan.jobs.size() && !refused; ++i) {
            auto read = read_prime_file(plan, share, i);
            if (auto* failure = std::get_if<Failure>(&read)) {
                refused = std::move(*failure);
                break;
            }
            auto& lines = std::get<std::optional<std::vector<std::uint32_t>>>(read);
            finished.push_back(lines.has_value());
            if (lines) share.file_lines[i] = std::move(*lines);
        }
        described["finished"] = finished;
    }
    for (std::size_t i = 0; i < names.size() && !refused; ++i) {
        if (readers[i] != distribution.rank) continue;
        // The operand's own file goes to the first process (readers_of), which
        // holds its lock already.
        const bool locked = names[i].path == path || (holds_set && names[i].path == file);
        auto read = read_checkpoint(plan, share, names[i].path, locked, share.locks);
        if (auto* failure = std::get_if<Failure>(&read)) {
            refused = std::move(*failure);
            break;
        }
        Checkpoint& checkpoint = std::get<Checkpoint>(read);
        nlohmann::json held = nlohmann::json::array();
        for (const PrimeHeld& prime : checkpoint.held) {
            held.push_back({prime.prime_index, ranges_json<nlohmann::json>(prime.finished)});
        }
        described["checkpoints"].push_back({{"index", i},
                                            {"digest", checkpoint.digest},
                                            {"finished_before", checkpoint.finished_before},
                                            {"held", held},
                                            {"absorbed", pairs_json(checkpoint.absorbed)}});
        mine.emplace_back(i, std::move(checkpoint));
    }
    const int worst = distribution.agree(refused ? refused->status : exit_success);
    if (refused) return *refused;
    if (worst != exit_success) return silent(worst);

    // What every file holds, the same on every process; then the one verdict.
    ResumeFacts facts;
    facts.file = file;
    facts.set = share.params.set;
    facts.primes = job_primes(plan);
    facts.tiers = job_tiers(plan);
    facts.ranks = distribution.ranks;
    facts.checkpoints.resize(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) facts.checkpoints[i].name = names[i];
    for (const std::string& text : distribution.gather_text(described.dump())) {
        const auto json = nlohmann::json::parse(text);
        if (json.contains("finished")) facts.finished = json["finished"].get<std::vector<bool>>();
        for (const auto& entry : json["checkpoints"]) {
            FoundCheckpoint& found = facts.checkpoints[entry["index"].get<std::size_t>()];
            found.digest = entry["digest"].get<std::string>();
            found.finished_before = entry["finished_before"].get<std::int64_t>();
            for (const auto& held : entry["held"]) {
                nlohmann::json done = {{"done", held[1]}};
                // What the processes wrote themselves: unreadable, it is an internal error.
                auto ranges = std::get<std::vector<RepRange>>(ranges_at(done, "done"));
                found.held.push_back({held[0].get<std::int64_t>(), std::move(ranges), {}});
            }
            for (const auto& pair : entry["absorbed"]) found.absorbed.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
        }
    }
    auto verdict = reconcile(facts);
    if (const auto* refused = std::get_if<Failure>(&verdict)) {
        return distribution.rank == 0 ? *refused : silent(refused->status);
    }
    const ResumePlan& resume = std::get<ResumePlan>(verdict);
    share.has_file = facts.finished;
    share.finished_by_all = resume.finished_by_all;

    // This process's start: the sum of the counted files it read, prime by
    // prime, holding what they absorbed and themselves (but for its own file,
    // which it saves over).
    Checkpoint start = empty_checkpoint(share.params, job_primes(plan), job_tiers(plan), tier_classes(plan));
    std::vector<std::optional<PrimeHeld>> primes(plan.jobs.size());
    for (auto& [index, checkpoint] : mine) {
        if (!resume.counted[index]) continue;
        if (names[index].path == path) share.checkpoint->resumed_from(checkpoint);
        start.finished_before = std::max(start.finished_before, checkpoint.finished_before);
        for (PrimeHeld& held : checkpoint.held) {
            const auto at = static_cast<std::size_t>(held.prime_index);
            if (share.has_file[at]) continue;
            if (!primes[at]) {
                primes[at] = std::move(held);
                continue;
            }
            const std::uint32_t prime = plan.jobs[at].prime;
            for (std::size_t k = 0; k < held.sums.size(); ++k) {
                primes[at]->sums[k] = add_mod(primes[at]->sums[k], held.sums[k], prime);
            }
            primes[at]->finished = merge_ranges(primes[at]->finished, held.finished);
        }
        for (const auto& entry : checkpoint.absorbed) {
            if (std::find(start.absorbed.begin(), start.absorbed.end(), entry) == start.absorbed.end()) {
                start.absorbed.push_back(entry);
            }
        }
        if (names[index].path != path) start.absorbed.emplace_back(file_name_of(names[index].path), checkpoint.digest);
    }
    for (auto& prime : primes) {
        if (prime) start.held.push_back(std::move(*prime));
    }
    share.resumed = std::move(start);
    const bool all_finished = std::all_of(share.has_file.begin(), share.has_file.end(), [](bool f) { return f; });
    if (resume.save_at_once && !all_finished) {
        const auto error = share.checkpoint->save(*share.resumed);
        if (auto failure = agreed(distribution, error ? Step{cannot_write(path, error->message)} : Step{})) return *failure;
    }
    if (distribution.rank == 0) {
        for (const std::string& leftover : resume.leftovers) unlink(leftover.c_str());
    }
    return share;
}

}  // namespace nimparts
