// Gathering an earlier run's checkpoints: every file is read by one process
// (the k-th of them by process k mod R), what each holds is shared, files
// another one took over are set aside, a missing one is refused unless it can
// be shown never to have held anything, and each process adds up its own.
#include "driver/checkpoint_set.hpp"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "driver/json_fields.hpp"
#include "driver/output_file.hpp"
#include "driver/text.hpp"
#include "engine/modular.hpp"
#include "engine/rep_ranges.hpp"

namespace nimparts {

namespace {

namespace fs = std::filesystem;

std::string base_name(const std::string& path) { return fs::path(path).filename().string(); }

// Adds b into a modulo prime, word by word (an empty b: a part handed over).
void add_into(std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b, std::uint32_t prime) {
    if (b.empty()) return;
    for (std::size_t k = 0; k < a.size(); ++k) a[k] = add_mod(a[k], b[k], prime);
}

}  // namespace

Result<GatheredCheckpoints> gather_checkpoints(const std::string& file, const std::string& path,
                                               const RunParams& params, const std::vector<RepRange>& set,
                                               const std::vector<std::uint32_t>& primes,
                                               const Distribution& distribution) {
    GatheredCheckpoints gathered;
    const std::vector<CheckpointName> candidates = checkpoint_files(file);
    const auto ranks = static_cast<std::size_t>(distribution.ranks);
    const auto rank = static_cast<std::size_t>(distribution.rank);

    // This process's files: read, checked, and described for the others.
    std::vector<std::pair<std::size_t, Checkpoint>> mine;
    std::optional<Failure> refused;
    nlohmann::json described = nlohmann::json::array();
    for (std::size_t i = rank; i < candidates.size() && !refused; i += ranks) {
        const std::string shown = printable(candidates[i].path);
        if (candidates[i].path != path) {  // its own file this process has locked already
            const auto target = prepare_output(candidates[i].path);
            if (const auto* why = std::get_if<std::string>(&target)) {
                refused = refusal("cannot use checkpoint " + shown + ": " + *why);
                break;
            }
            auto lock = std::make_unique<OutputLock>();
            if (auto held = lock->acquire(std::get<OutputTarget>(target), "checkpoint")) {
                refused = held->held ? refusal("cannot use checkpoint " + shown + ": " + held->why)
                                     : cannot_write(candidates[i].path, held->why);
                break;
            }
            gathered.locks.push_back(std::move(lock));
        }
        auto read = read_regular_file(candidates[i].path);
        if (const auto* failed = std::get_if<ReadFailure>(&read)) {
            refused = refusal("cannot read checkpoint " + shown + ": " + failed->why);
            break;
        }
        auto parsed = parse_checkpoint(std::get<std::string>(read));
        if (const auto* why = std::get_if<std::string>(&parsed)) {
            refused = refusal("checkpoint " + shown + " is damaged: " + *why + "; it was left as it is");
            break;
        }
        Checkpoint& checkpoint = std::get<Checkpoint>(parsed);
        if (auto why = checkpoint_mismatch(checkpoint, params, set, primes)) {
            refused = refusal("checkpoint " + shown + " belongs to another run: " + *why + "; it was left as it is");
            break;
        }
        if (!primes.empty() && static_cast<std::size_t>(checkpoint.prime_index) >= primes.size()) {
            // Stopped in a prime this run does not take (an earlier release planned
            // more): all of its own are finished, the last with nothing left to do.
            const std::size_t count = primes.size();
            checkpoint.sums = checkpoint.finished[count - 1];
            checkpoint.done = set;
            checkpoint.finished.resize(count - 1);
            checkpoint.prime_index = static_cast<std::int64_t>(count - 1);
        }
        nlohmann::json absorbed = nlohmann::json::array(), covers = nlohmann::json::array();
        for (const auto& [name, digest] : checkpoint.absorbed) absorbed.push_back({name, digest});
        for (const auto& [name, digest] : checkpoint.covers) covers.push_back({name, digest});
        described.push_back({{"index", i}, {"digest", checkpoint.digest}, {"prime_index", checkpoint.prime_index},
                             {"done", ranges_json<nlohmann::json>(checkpoint.done)}, {"absorbed", absorbed},
                             {"covers", covers}});
        mine.emplace_back(i, std::move(checkpoint));
    }
    const int worst = distribution.agree(refused ? refused->status : exit_success);
    // From here on every process decides alike from the same files: the first says it.
    auto said_once = [&distribution](std::string message) {
        return distribution.rank == 0 ? refusal(std::move(message)) : silent(exit_usage);
    };
    if (refused) return *refused;
    if (worst != exit_success) return silent(worst);

    // What every file holds, on every process alike.
    struct Held {
        std::string digest;
        std::int64_t prime_index = 0;
        std::vector<RepRange> done;
        std::vector<std::pair<std::string, std::string>> absorbed, covers;
    };
    std::vector<Held> held(candidates.size());
    for (const std::string& text : distribution.gather_text(described.dump())) {
        for (const auto& entry : nlohmann::json::parse(text)) {
            Held& h = held[entry["index"].get<std::size_t>()];
            h.digest = entry["digest"].get<std::string>();
            h.prime_index = entry["prime_index"].get<std::int64_t>();
            h.done = ranges_at(entry, "done");
            for (const auto& pair : entry["absorbed"]) h.absorbed.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
            for (const auto& pair : entry["covers"]) h.covers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
        }
    }
    if (candidates.empty()) return gathered;

    // A file another present file took over is already counted there.
    std::vector<bool> set_aside(candidates.size(), false);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        for (std::size_t j = 0; j < candidates.size() && !set_aside[i]; ++j) {
            if (j == i) continue;
            for (const auto& [name, digest] : held[j].absorbed) {
                if (name == base_name(candidates[i].path) && digest == held[i].digest) set_aside[i] = true;
            }
        }
    }
    // A file whose parts of the finished primes another present file added up
    // (the first process's, at the end of a prime or a resume) counts only for
    // its prime in progress.
    std::vector<bool> covered(candidates.size(), false);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        for (std::size_t j = 0; j < candidates.size() && !covered[i]; ++j) {
            if (j == i || set_aside[j]) continue;
            for (const auto& [name, digest] : held[j].covers) {
                if (name == base_name(candidates[i].path) && digest == held[i].digest) covered[i] = true;
            }
        }
    }
    // A missing file of a set lost its process's part, unless another present
    // file took it over, or its set was being written when the run stopped (the
    // files that set took over are all still there, so it had nothing of its own).
    auto present = [&](const std::string& name) {
        return std::any_of(candidates.begin(), candidates.end(),
                           [&](const CheckpointName& c) { return base_name(c.path) == name; });
    };
    auto taken_over = [&](const std::string& name) {
        for (std::size_t j = 0; j < candidates.size(); ++j) {
            if (set_aside[j]) continue;
            for (const auto& entry : held[j].absorbed) {
                if (entry.first == name) return true;
            }
        }
        return false;
    };
    for (const CheckpointName& c : candidates) {
        bool transition = false, all_there = true;
        for (std::size_t j = 0; j < candidates.size(); ++j) {
            if (candidates[j].count != c.count || held[j].absorbed.empty()) continue;
            transition = true;
            for (const auto& entry : held[j].absorbed) all_there = all_there && present(entry.first);
        }
        for (int k = 0; k < c.count; ++k) {
            const std::string expected = checkpoint_path_for(file, k, c.count);
            if (present(base_name(expected)) || taken_over(base_name(expected)) || (transition && all_there)) continue;
            return said_once("checkpoint " + printable(expected) + " is missing: it held its process's part of the run (" +
                           std::to_string(c.count) + " processes); restore it, or remove every " + printable(file) +
                           "* to start over");
        }
    }

    // One prime for all: a file one prime behind the latest holds a finished prime.
    std::int64_t latest = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!set_aside[i]) latest = std::max(latest, held[i].prime_index);
    }
    std::vector<RepRange> done_by_all;
    std::int64_t done_total = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (set_aside[i]) continue;
        if (held[i].prime_index + 1 < latest) {
            return said_once("checkpoint " + printable(candidates[i].path) + " is in prime " +
                           std::to_string(held[i].prime_index + 1) + ", another in prime " + std::to_string(latest + 1) +
                           "; they are not of one run");
        }
        if (held[i].prime_index == latest) {
            done_by_all = merge_ranges(done_by_all, held[i].done);
            done_total += representation_total_of(held[i].done);
        }
    }
    if (representation_total_of(done_by_all) != done_total) {
        return said_once("the checkpoints of " + printable(file) + " hold some representations twice; they would be "
                       "counted twice");
    }

    // This process's part: the sum of the files it read that are not set aside.
    Checkpoint total;
    total.n = params.n;
    total.m = params.m;
    total.ranges = set;
    total.primes = primes;
    total.prime_index = latest;
    total.prime = primes.empty() ? params.prime : primes[static_cast<std::size_t>(latest)];
    total.sums.assign(static_cast<std::size_t>(params.n / 2) + 1, 0u);
    total.finished.assign(static_cast<std::size_t>(latest), std::vector<std::uint32_t>(total.sums.size(), 0u));
    for (auto& [index, checkpoint] : mine) {
        if (set_aside[index]) continue;
        if (checkpoint.prime_index + 1 == latest) {  // its prime is finished
            checkpoint.finished.push_back(checkpoint.sums);
            std::fill(checkpoint.sums.begin(), checkpoint.sums.end(), 0u);
            checkpoint.done.clear();
        }
        add_into(total.sums, checkpoint.sums, total.prime);
        for (std::size_t j = 0; j < total.finished.size() && !covered[index]; ++j) {
            add_into(total.finished[j], checkpoint.finished[j], primes[j]);
        }
        total.done = merge_ranges(total.done, checkpoint.done);
        if (candidates[index].path != path) total.absorbed.emplace_back(base_name(candidates[index].path), checkpoint.digest);
    }
    // Processes that claim items hand every finished prime's sums to the first,
    // which covers the files they came from; all then save at once, the first
    // before the others (see gather_into).
    if (ranks > 1 && !total.finished.empty()) {
        for (std::size_t j = 0; j < total.finished.size(); ++j) {
            std::vector<std::uint64_t> wide(total.finished[j].begin(), total.finished[j].end());
            distribution.reduce(wide);
            if (rank == 0) {
                for (std::size_t k = 0; k < wide.size(); ++k) total.finished[j][k] = static_cast<std::uint32_t>(wide[k] % primes[j]);
            } else {
                std::vector<std::uint32_t>().swap(total.finished[j]);
            }
        }
        if (rank == 0) {
            for (std::size_t i = 0; i < candidates.size(); ++i) {
                if (!set_aside[i] && candidates[i].path != path) {
                    total.covers.emplace_back(base_name(candidates[i].path), held[i].digest);
                }
            }
        }
        gathered.finished_handed_over = true;
    }
    // Every process saves its part at once when the files are not simply its own.
    bool own_only = candidates.size() == ranks;
    for (std::size_t i = 0; i < candidates.size() && own_only; ++i) {
        own_only = candidates[i].count == static_cast<int>(ranks) && static_cast<std::size_t>(candidates[i].rank) == i;
    }
    gathered.taken_over = !own_only;
    if (!own_only) {
        for (const CheckpointName& c : candidates) {
            bool kept = false;
            for (std::size_t k = 0; k < ranks; ++k) kept = kept || c.path == checkpoint_path_for(file, static_cast<int>(k), static_cast<int>(ranks));
            if (!kept) gathered.leftovers.push_back(c.path);
        }
    }
    gathered.mine = std::move(total);
    gathered.done_by_all = std::move(done_by_all);
    return gathered;
}

}  // namespace nimparts
