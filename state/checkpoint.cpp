// Checkpoint text: JSON, with an XXH3-128 digest over the compact form of
// everything else, so that any damage is found before a run trusts it.
#include "state/checkpoint.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <functional>
#include <string_view>
#include <tuple>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "io/json_fields.hpp"
#include "io/manifest.hpp"
#include "io/output_file.hpp"
#include "io/text.hpp"
#include "work/rep_ranges.hpp"

namespace nimparts {

namespace {

// Lays out all of a checkpoint but its digest. ordered_json keeps keys in the order they are set,
// and the digest is taken over this layout both when writing and when reading back, so moving or
// renaming a key changes every digest. A field added here must also be read by parse_checkpoint,
// or the rebuilt body differs from the one that was digested.
nlohmann::ordered_json body_of(const Checkpoint& c) {
    nlohmann::ordered_json json;
    json["format"] = checkpoint_format;
    json["format_version"] = checkpoint_format_version;
    json["n"] = c.n;
    json["m"] = c.m;
    json["ranges"] = ranges_json<nlohmann::ordered_json>(c.set);
    json["primes"] = c.primes;
    // Left out when empty, like absorbed below, because parse_checkpoint looks for the key with
    // contains and leaves both vectors empty without it. The classes travel with the tiers: one
    // inner list per tier, tier t at index t - 1.
    if (!c.tiers.empty()) {
        json["tiers"] = c.tiers;
        nlohmann::ordered_json tiers = nlohmann::ordered_json::array();
        for (const auto& classes : c.tier_classes) {
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (const auto& [bits, residue] : classes) list.push_back({bits, residue});
            tiers.push_back(std::move(list));
        }
        json["tier_classes"] = std::move(tiers);
    }
    json["finished_before"] = c.finished_before;
    // Made an array explicitly: a json value nothing was pushed to is null, and a checkpoint with
    // no prime in progress must still give [] for array_at to read.
    nlohmann::ordered_json held = nlohmann::ordered_json::array();
    for (const PrimeHeld& prime : c.held) {
        nlohmann::ordered_json entry;
        entry["prime_index"] = prime.prime_index;
        entry["done"] = ranges_json<nlohmann::ordered_json>(prime.finished);
        entry["sums"] = prime.sums;
        held.push_back(std::move(entry));
    }
    json["held"] = std::move(held);
    if (!c.absorbed.empty()) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& [name, digest] : c.absorbed) list.push_back({name, digest});
        json["absorbed"] = list;
    }
    return json;
}

}  // namespace

// The digest is taken before its own key is added, so it covers the body alone, which is what
// parse_checkpoint rebuilds to compare. The text is one compact line ending in a newline, and that
// newline is outside the digest.
std::string checkpoint_text(const Checkpoint& checkpoint, std::string* digest_out) {
    nlohmann::ordered_json json = body_of(checkpoint);
    const std::string digest = digest_of(json.dump());
    if (digest_out != nullptr) *digest_out = digest;
    json["digest"] = digest;
    return json.dump() + "\n";
}

// Works in three stages: read each field into a Checkpoint with its type checked, compare the
// digest, then test that the values fit together. The first failure ends it, and its wording
// continues a sentence the caller begins, as in "its field ..." or "it is not a checkpoint".
Result<Checkpoint> parse_checkpoint(const std::string& text) {
    nlohmann::ordered_json json;
    if (auto failure = parse_json_strictly(text, json)) {
        return fault((failure->kind == FailureKind::not_json ? "it is " : "its ") + failure->message);
    }
    const auto bad = [](const Failure& field) { return fault("its field " + field.message); };
    using Json = nlohmann::ordered_json;
    std::string format;
    if (auto failure = take(string_at(json, "format"), format)) return bad(*failure);
    if (format != checkpoint_format) return fault("it is not a checkpoint");
    int version = 0;
    if (auto failure = take(whole_number_at<int>(json, "format_version"), version)) return bad(*failure);
    // Tested before any other field is read, since an earlier version's fields need not match the
    // ones below. The separate kind lets a caller tell an old checkpoint from a damaged one;
    // version 0 or 5 gets the plain fault that follows.
    if (version >= 1 && version <= 3) return fault(checkpoint_of_an_earlier_release, FailureKind::earlier_release);
    if (version != checkpoint_format_version) {
        return fault("its format version " + std::to_string(version) + " is not known to this tool");
    }
    Checkpoint c;
    if (auto failure = take(whole_number_at<std::int32_t>(json, "n"), c.n)) return bad(*failure);
    if (auto failure = take(whole_number_at<std::int32_t>(json, "m"), c.m)) return bad(*failure);
    if (auto failure = take(ranges_at(json, "ranges"), c.set)) return bad(*failure);
    if (auto failure = take(whole_numbers_at<std::uint32_t>(json, "primes"), c.primes)) return bad(*failure);
    // Without tiers every prime sweeps the whole set, and both vectors stay empty. With them,
    // tier_classes is required as well.
    if (json.contains("tiers")) {
        if (auto failure = take(whole_numbers_at<int>(json, "tiers"), c.tiers)) return bad(*failure);
        const Json* tiers = nullptr;
        if (auto failure = take(array_at(json, "tier_classes"), tiers)) return bad(*failure);
        for (const auto& tier : *tiers) {
            if (!tier.is_array()) return fault("its field tier_classes holds something other than lists of classes");
            auto& classes = c.tier_classes.emplace_back();
            for (const auto& entry : tier) {
                // The tests run left to right, and each makes the next one valid: the size before
                // the indexing, the number type before get, and low bits of at most 24 before they
                // are used as a shift count. The residue must fit in its bits, so [3, 7] passes
                // and [3, 8] is refused because 8 is not below 1 << 3; with 0 bits the only
                // residue is 0.
                if (!entry.is_array() || entry.size() != 2 || !entry[0].is_number_unsigned() ||
                    !entry[1].is_number_unsigned() || entry[0].get<std::uint64_t>() > 24 ||
                    entry[1].get<std::uint64_t>() >= (std::uint64_t{1} << entry[0].get<std::uint64_t>())) {
                    return fault("its field tier_classes holds something other than [low bits, residue] pairs");
                }
                classes.emplace_back(entry[0].get<int>(), entry[1].get<std::int64_t>());
            }
        }
    }
    if (auto failure = take(whole_number_at<std::int64_t>(json, "finished_before"), c.finished_before)) return bad(*failure);
    const Json* held = nullptr;
    if (auto failure = take(array_at(json, "held"), held)) return bad(*failure);
    for (const auto& entry : *held) {
        if (!entry.is_object()) return fault("its field held holds something other than a prime's sums");
        PrimeHeld prime;
        if (auto failure = take(whole_number_at<std::int64_t>(entry, "prime_index"), prime.prime_index)) return bad(*failure);
        if (auto failure = take(ranges_at(entry, "done"), prime.finished)) return bad(*failure);
        if (auto failure = take(whole_numbers_at<std::uint32_t>(entry, "sums"), prime.sums)) return bad(*failure);
        c.held.push_back(std::move(prime));
    }
    if (json.contains("absorbed")) {
        const Json* absorbed = nullptr;
        if (auto failure = take(array_at(json, "absorbed"), absorbed)) return bad(*failure);
        for (const auto& entry : *absorbed) {
            if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_string()) {
                return fault("its field absorbed holds something other than a file's name and digest");
            }
            c.absorbed.emplace_back(entry[0].get<std::string>(), entry[1].get<std::string>());
        }
    }
    if (auto failure = take(string_at(json, "digest"), c.digest)) return bad(*failure);
    // The digest is computed from the parsed fields laid out again by body_of, not from the text
    // as read, so spacing in the file does not matter but a changed value does. body_of leaves
    // c.digest out, so having filled it just above does not disturb the comparison.
    if (c.digest != digest_of(body_of(c).dump())) return fault("its digest does not match its contents");
    // The digest matched; the contents must still make sense.
    if (c.primes.empty()) return fault("it lists no primes");
    // Tier numbers start at 1. With 2 lists of classes, tiers 1 and 2 pass and 0 or 3 is refused;
    // the lookup in filters further down subtracts 1 and relies on this, as it does on there being
    // one tier for each prime.
    if (!c.tiers.empty() && (c.tiers.size() != c.primes.size() ||
                             std::any_of(c.tiers.begin(), c.tiers.end(), [&](int t) {
                                 return t < 1 || static_cast<std::size_t>(t) > c.tier_classes.size();
                             }))) {
        return fault("its tiers are not one for each prime, each with its classes");
    }
    // One filter for each tier, at t - 1 like its classes, built once here because several held
    // primes may share a tier.
    std::vector<ClassFilter> filters;
    for (const auto& classes : c.tier_classes) filters.push_back(class_filter(classes));
    const auto primes = static_cast<std::int64_t>(c.primes.size());
    if (c.finished_before < 0 || c.finished_before > primes) return fault("its finished primes are not its primes");
    // Starts below the lowest valid index so that prime 0 can come first. Each index must be
    // greater than the last, which rules out duplicates as well as disorder; note_saved depends on
    // it when it takes the front entry as the earliest prime.
    std::int64_t previous_index = -1;
    for (const PrimeHeld& prime : c.held) {
        if (prime.prime_index < 0 || prime.prime_index >= primes) {
            return fault("a prime it holds is not one of its primes");
        }
        if (prime.prime_index <= previous_index) return fault("its primes held are out of order");
        previous_index = prime.prime_index;
        // There is one sum for each index from 0 to n / 2, so n = 10 needs 6 of them. A negative n
        // is refused before its half is cast to an unsigned size. The length is therefore at least
        // 1, which front() below needs.
        if (c.n < 0 || prime.sums.size() != static_cast<std::size_t>(c.n / 2) + 1) {
            return fault("its sums have the wrong length");
        }
        // Every sum must already be reduced, so for the prime 7 the values 0 to 6 pass. A listed
        // prime of 0 fails here too, as no value is below it and there is at least one sum; the
        // remainder taken further down thus has a divisor other than zero.
        for (std::uint32_t value : prime.sums) {
            if (value >= c.primes[static_cast<std::size_t>(prime.prime_index)]) return fault("a sum is not a residue");
        }
        // The lowest value lets the first range begin anywhere. Ranges may touch but not overlap
        // or be empty: [0,4)[4,6) passes, while [0,4)[3,6) and [4,4) are refused. Overlapping
        // ranges would count a representation twice in the totals.
        std::int64_t previous_end = std::numeric_limits<std::int64_t>::min();
        for (const RepRange& range : prime.finished) {
            if (range.begin < previous_end || range.end <= range.begin) {
                return fault("its finished ranges are out of order");
            }
            previous_end = range.end;
        }
        if (!subtract_ranges(prime.finished, c.set).empty()) return fault("it has finished ranges outside its run");
        // Each finished representation added the one partition of 0 (of a
        // tier's, only those of its classes are summed).
        const auto at = static_cast<std::size_t>(prime.prime_index);
        const auto p = c.primes[at];
        // Ties the sums to the ranges: with 10 representations summed and p = 7, the first sum
        // must be 10 % 7 = 3. By tiers only the representations the tier's filter keeps are
        // counted, since the others added nothing to the sums.
        const std::int64_t summed = c.tiers.empty() ? representation_total_of(prime.finished)
                                                    : kept_count(prime.finished, filters[static_cast<std::size_t>(c.tiers[at]) - 1]);
        if (prime.sums.front() != static_cast<std::uint64_t>(summed) % p) {
            return fault("its sums do not match its finished representations");
        }
    }
    return c;
}

// Compares from the most general difference to the most particular, so the message names the cause
// and not one of its effects: the kind of run, N, the prime, the tier, the list of primes, M, and
// last the set. Later steps lean on earlier ones, so keep the order.
Step checkpoint_mismatch(const Checkpoint& c, const RunParams& params, const std::vector<std::uint32_t>& primes, const std::vector<int>& tiers,
                         const std::vector<std::vector<std::pair<int, std::int64_t>>>& tier_classes) {
    auto differs = [](const char* what, std::int64_t theirs, std::int64_t ours) {
        return std::string("its ") + what + " is " + std::to_string(theirs) + ", this run's is " + std::to_string(ours);
    };
    // The number of primes tells the two kinds of run apart: one prime means a run modulo that
    // prime, more mean an exact run. Past this test both lists have length 1 or neither has, so
    // front() in the messages for one prime has an element to read.
    if ((c.primes.size() == 1) != (primes.size() == 1)) {
        return fault(std::string(primes.size() == 1 ? "it is of an exact run, this run is not"
                                                     : "it is of a run modulo one prime, this run is exact"));
    }
    if (c.n != params.n) return fault(differs("N", c.n, params.n));
    if (primes.size() == 1 && c.primes != primes) return fault(differs("PRIME", c.primes.front(), primes.front()));
    if (primes.size() == 1 && c.tiers != tiers) {  // a run modulo PRIME, of one tier or of every representation
        const auto tier_of = [](const std::vector<int>& t) {
            return t.empty() ? std::string("every representation") : "tier " + std::to_string(t.front());
        };
        return fault("it sweeps " + tier_of(c.tiers) + ", this run " + tier_of(tiers) + " (--tier)");
    }
    if (c.primes != primes || c.tiers != tiers || c.tier_classes != tier_classes) {
        // One side has tiers and the other none, so the option --every-prime explains the
        // difference and the message says how to resume. Where both have tiers or neither has, the
        // lists themselves differ and the shorter message follows.
        if (c.tiers.empty() != tiers.empty()) {
            return fault(std::string(tiers.empty() ? "it sweeps tiers of classes of representations, each modulo its own "
                                               "primes, this run every representation modulo every prime "
                                               "(--every-prime); resume it without --every-prime"
                                             : "it sweeps every representation modulo every prime (--every-prime, or "
                                               "an earlier release), this run tiers of classes of representations; "
                                                      "resume it with --every-prime"));
        }
        return fault("its primes are not this run's");
    }
    if (c.m != params.m) return fault(differs("M", c.m, params.m));
    if (c.set != params.set) {
        return fault("its representations are " + ranges_text(c.set) + ", this run's are " + ranges_text(params.set));
    }
    return std::nullopt;
}

// For ck, rank 1 of 4 gives ck.rank-1-of-4. checkpoint_files rebuilds names with this function to
// recognise them, and remove_set_leftovers matches the same pattern by hand, so a change of form
// must reach both.
std::string checkpoint_path_for(const std::string& file, int rank, int ranks) {
    if (ranks == 1) return file;
    return file + ".rank-" + std::to_string(rank) + "-of-" + std::to_string(ranks);
}

namespace {

// The folder FILE sits in, and each name in it that begins with `prefix`, with
// the rest of the name after the prefix.
void for_each_name_after(const std::string& file, const std::string& prefix,
                         const std::function<void(const std::string& folder, std::string_view name,
                                                  std::string_view rest)>& take) {
    const std::filesystem::path path(file);
    // A bare file name has an empty parent path, which opendir would not take as the current
    // folder.
    const std::string folder = path.parent_path().empty() ? "." : path.parent_path().string();
    DIR* listing = opendir(folder.c_str());
    // A folder that cannot be listed counts as one with no matching names; callers are not told.
    if (listing == nullptr) return;
    while (const dirent* entry = readdir(listing)) {
        const std::string_view name = entry->d_name;
        // Both views point into the entry readdir returned, which the next call may overwrite, so
        // a callback must copy what it keeps. For the prefix "ck.rank-" the name ck.rank-0-of-2
        // arrives with the rest "0-of-2".
        if (name.starts_with(prefix)) take(folder, name, name.substr(prefix.size()));
    }
    closedir(listing);
}

}  // namespace

std::vector<CheckpointName> checkpoint_files(const std::string& file) {
    std::vector<CheckpointName> found;
    std::error_code ignored;
    // The overload taking an error code does not throw: a path that cannot be examined is treated
    // as absent.
    if (std::filesystem::exists(file, ignored)) found.push_back({1, 0, file});  // through a link, as it is read
    const std::string prefix = std::filesystem::path(file).filename().string() + ".rank-";
    for_each_name_after(file, prefix, [&](const std::string&, std::string_view name, std::string_view rest) {
        const auto of = rest.find("-of-");
        if (of == std::string_view::npos) return;
        int rank = -1, count = 0;
        // Each number must fill its whole part of the name, so the end pointers are checked as
        // well as the error codes. from_chars accepts leading zeros, and the comparison with the
        // rebuilt name catches those. A count of 1 is refused because a single process uses the
        // plain file name.
        const auto first = std::from_chars(rest.data(), rest.data() + of, rank);
        const auto second = std::from_chars(rest.data() + of + 4, rest.data() + rest.size(), count);
        // Only the names the tool writes: ck.rank-01-of-2 is someone else's file.
        if (first.ec == std::errc() && first.ptr == rest.data() + of && second.ec == std::errc() &&
            second.ptr == rest.data() + rest.size() && count > 1 && rank >= 0 && rank < count &&
            name == std::filesystem::path(checkpoint_path_for(file, rank, count)).filename().string()) {
            found.push_back({count, rank, checkpoint_path_for(file, rank, count)});
        }
    });
    // readdir gives no useful order. Comparing numbers puts rank 2 before rank 10, which comparing
    // paths would not, and FILE itself, with count 1, comes first.
    std::sort(found.begin(), found.end(), [](const CheckpointName& a, const CheckpointName& b) {
        return std::tie(a.count, a.rank) < std::tie(b.count, b.rank);
    });
    return found;
}

// Tier 0 stands for no tier, as real tiers start at 1: prime 7 gives ck.prime-7, and its tier 2
// gives ck.prime-7.tier-2.
std::string prime_file_path(const std::string& file, std::uint32_t prime, int tier) {
    return file + ".prime-" + std::to_string(prime) + (tier == 0 ? std::string() : ".tier-" + std::to_string(tier));
}

// Works from hidden names, a dot and the file's name and a dot, in the same folder. Names are
// collected first and removed once the listing is closed, so that the folder does not change while
// it is being read.
void remove_set_leftovers(const std::string& file) {
    std::string prefix(1, '.');
    prefix += std::filesystem::path(file).filename().string();
    prefix += '.';
    auto digits = [](std::string_view text) {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    };
    // FILE's own names, as the tool writes them: "", prime-P, prime-P.json, rank-K-of-R.
    auto of_the_set = [&](std::string_view name) {
        if (name.empty()) return true;
        if (name.starts_with("prime-")) {
            std::string_view prime = name.substr(6);
            // The .json ending is taken off first because it comes last: prime-7.tier-2.json
            // becomes prime-7.tier-2, then the tier's digits are checked and cut away, leaving 7.
            if (prime.ends_with(".json")) prime.remove_suffix(5);
            if (const auto tier = prime.find(".tier-"); tier != std::string_view::npos) {
                if (!digits(prime.substr(tier + 6))) return false;
                prime = prime.substr(0, tier);
            }
            return digits(prime);
        }
        if (!name.starts_with("rank-")) return false;
        const auto of = name.find("-of-");
        return of != std::string_view::npos && digits(name.substr(5, of - 5)) && digits(name.substr(of + 4));
    };
    std::vector<std::string> temporaries, locks;
    for_each_name_after(file, prefix, [&](const std::string& folder, std::string_view name, std::string_view rest) {
        // The last dot splits the rest into an ending and the name it belongs to. For
        // .ck.prime-7.json.Ab12Cd these are Ab12Cd and prime-7.json; for .ck.Ab12Cd there is no
        // further dot, so the name before is empty, which stands for FILE itself.
        const auto dot = rest.rfind('.');
        const std::string_view last = dot == std::string_view::npos ? rest : rest.substr(dot + 1);
        const std::string_view before = dot == std::string_view::npos ? std::string_view() : rest.substr(0, dot);
        const std::string full = folder + "/" + std::string(name);
        if (last == "lock") {
            // Only locks of rank files are taken. The name .ck.lock has nothing before its ending
            // and is left alone, as is a prime file's lock.
            if (before.starts_with("rank-") && of_the_set(before)) locks.push_back(full);
        } else if (last.size() == 6 && std::all_of(last.begin(), last.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
                   }) &&
                   of_the_set(before)) {
            temporaries.push_back(full);
        }
    });
    for (const std::string& temporary : temporaries) {
        struct stat info {};
        // lstat does not follow a link, so a link or folder that happens to bear such a name
        // stays.
        if (lstat(temporary.c_str(), &info) == 0 && S_ISREG(info.st_mode)) unlink(temporary.c_str());
    }
    for (const std::string& lock : locks) {
        // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from waiting should
        // the name be a pipe. The file type is then checked on the open descriptor.
        const int fd = ::open(lock.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info {};
        // Removed while held, as a release does, so that no one locks a file about to vanish.
        if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0) unlink(lock.c_str());
        // Closing gives up the lock too, so it has to come after the unlink.
        close(fd);
    }
}

// finished_before, held, absorbed and digest keep their defaults: no prime finished, none in
// progress, nothing taken over.
Checkpoint empty_checkpoint(const RunParams& params, const std::vector<std::uint32_t>& primes, const std::vector<int>& tiers,
                            const std::vector<std::vector<std::pair<int, std::int64_t>>>& tier_classes) {
    Checkpoint checkpoint;
    checkpoint.n = params.n;
    checkpoint.m = params.m;
    checkpoint.set = params.set;
    checkpoint.primes = primes;
    checkpoint.tiers = tiers;
    checkpoint.tier_classes = tier_classes;
    return checkpoint;
}

std::string job_place(const std::vector<std::uint32_t>& primes, const std::vector<int>& tiers, std::size_t index) {
    // An index past the last job takes this form too, since there is no tiers[index] to name.
    if (tiers.empty() || index >= primes.size()) {
        return " of prime " + std::to_string(index + 1) + " of " + std::to_string(primes.size());
    }
    // A prime's tiers are consecutive jobs.
    std::size_t prime = 0, distinct = 0;
    // Counts a new prime wherever the value changes. For primes 7, 7, 11 and index 2 the count
    // goes 1, 1, 2, so the job is at prime 2 of 2, although it is the third job.
    for (std::size_t k = 0; k < primes.size(); ++k) {
        if (k == 0 || primes[k] != primes[k - 1]) ++distinct;
        if (k == index) prime = distinct;
    }
    return " of tier " + std::to_string(tiers[index]) + " of prime " + std::to_string(prime) + " of " +
           std::to_string(distinct);
}

std::string jobs_before(const std::vector<int>& tiers, std::size_t count) {
    if (tiers.empty()) return std::to_string(count) + (count == 1 ? " prime" : " primes");
    return std::to_string(count) + (count == 1 ? " (prime, tier) pair" : " (prime, tier) pairs");
}

// Keeps only what the messages need. The front of held is the earliest prime in progress, as held
// is in the order of the primes; with none held, the position is the first prime not finished,
// with 0 of its representations.
void CheckpointFile::note_saved(const Checkpoint& checkpoint) {
    saved_primes_ = checkpoint.primes;
    saved_tiers_ = checkpoint.tiers;
    if (checkpoint.held.empty()) {
        saved_ = 0;
        saved_prime_index_ = static_cast<std::size_t>(checkpoint.finished_before);
    } else {
        saved_ = representation_total_of(checkpoint.held.front().finished);
        saved_prime_index_ = static_cast<std::size_t>(checkpoint.held.front().prime_index);
    }
}

Step CheckpointFile::lock(const std::string& set) {
    if (locked_) return std::nullopt;
    // One run at a time on a checkpoint: a second would resume from it, save over
    // the first's saves and remove it when done. Every run holds the lock of the
    // operand itself, whatever its number of processes, since runs of different
    // counts share the finished primes' files and take over each other's.
    if (!set.empty() && set != path_) {
        if (auto failure = lock_one(set, set_lock_)) return failure;
    }
    // The file's own lock comes last because lock_one leaves its resolved path in lock_target_,
    // which is copied just below for remove to unlink. Taken in the other order, remove would
    // delete the operand's file instead of this process's.
    if (auto failure = lock_one(path_, lock_)) return failure;
    target_path_ = lock_target_;
    locked_ = true;
    return std::nullopt;
}

// Sorts failures into two kinds: a folder in the way or a lock held by another run is a refusal to
// use this checkpoint, and anything else is reported as a failure to write. On success
// lock_target_ holds the resolved path.
Step CheckpointFile::lock_one(const std::string& path, OutputLock& lock) {
    // Writable first (a folder in its place cannot take a save).
    const auto target = prepare_output(path);
    if (const auto* failure = std::get_if<Failure>(&target)) {
        // A folder in its place is a checkpoint that is not a regular file, refused
        // as one (as another process's file would be), not a disk that fails.
        if (failure->kind == FailureKind::folder) {
            return refusal("cannot use checkpoint " + printable(path) + ": " + failure->message);
        }
        return cannot_write(path, failure->message);
    }
    lock_target_ = std::get<OutputTarget>(target).path;
    if (auto refused = lock.acquire(std::get<OutputTarget>(target), "checkpoint")) {
        if (refused->kind == FailureKind::lock_held) {
            return refusal("cannot use checkpoint " + printable(path) + ": " + refused->message);
        }
        return cannot_write(path, refused->message);
    }
    return std::nullopt;
}

// save_error_ is replaced on every call, so a later success clears an earlier failure. The digest
// and the saved position change only once the write has succeeded; until then held, holds and
// digest go on describing the previous save.
Step CheckpointFile::save(const Checkpoint& checkpoint) {
    std::string digest;
    save_error_ = write_file_safely(path_, checkpoint_text(checkpoint, &digest));
    if (!save_error_) {
        digest_ = std::move(digest);
        on_disk_ = true;
        note_saved(checkpoint);
    }
    return save_error_;
}

std::string CheckpointFile::held(std::int64_t total, std::size_t primes) const {
    if (!on_disk_) return "no checkpoint was saved";
    return "it " + holds(total, primes) + ", from an earlier save";
}

std::string CheckpointFile::holds(std::int64_t total, std::size_t primes) const {
    std::string text = "holds " + std::to_string(saved_) + " of " + std::to_string(total) + " representations";
    if (primes > 0) {
        const std::size_t before = saved_prime_index_;
        // With 4 primes, position 2 and 5 of 8 representations saved, the text is "holds 5 of 8
        // representations of prime 3 of 4, and every representation of the 2 primes before it".
        // job_place supplies its own leading space.
        text += saved_tiers_.empty() ? " of prime " + std::to_string(before + 1) + " of " + std::to_string(primes)
                                     : job_place(saved_primes_, saved_tiers_, before);
        if (before > 0) text += ", and every representation of the " + jobs_before(saved_tiers_, before) + " before it";
    }
    return text;
}

std::string saved_progress(const Checkpoint& saved, bool name_primes) {
    const std::int64_t total = representation_total_of(saved.set);
    auto held_of = [&](std::size_t k) {
        // A prime with no entry counts as 0 representations; the search is linear, as held is a
        // short-lived list in no need of an index.
        for (const PrimeHeld& held : saved.held) {
            if (held.prime_index == static_cast<std::int64_t>(k)) return representation_total_of(held.finished);
        }
        return std::int64_t{0};
    };
    const std::size_t primes = saved.primes.size();
    // A negative value is raised to 0 before the cast, which would otherwise turn it into a huge
    // index. The loop then passes over primes held whole: with finished_before 1, a total of 8,
    // prime index 1 held with 8 and index 2 with 3, it stops at 2 and reports 3 of 8.
    std::size_t first = static_cast<std::size_t>(std::max<std::int64_t>(saved.finished_before, 0));
    while (first < primes && held_of(first) == total) ++first;
    if (first >= primes) {
        if (!name_primes) return std::to_string(total) + " of " + std::to_string(total) + " representations";
        if (!saved.tiers.empty()) return "every representation of all " + jobs_before(saved.tiers, primes);
        return primes == 1 ? std::string("every representation of the one prime")
                           : "every representation of all " + std::to_string(primes) + " primes";
    }
    std::string text = std::to_string(held_of(first)) + " of " + std::to_string(total) + " representations";
    if (name_primes) text += job_place(saved.primes, saved.tiers, first);
    return text;
}

void CheckpointFile::remove() const {
    // The path is empty until lock has succeeded, so a checkpoint that was not locked by this
    // object is not removed.
    if (!target_path_.empty()) unlink(target_path_.c_str());
}

}  // namespace nimparts
