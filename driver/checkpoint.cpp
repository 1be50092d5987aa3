// Checkpoint text: JSON, with an XXH3-128 digest over the compact form of
// everything else, so that any damage is found before a run trusts it.
#include "driver/checkpoint.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "driver/json_fields.hpp"
#include "driver/manifest.hpp"
#include "driver/text.hpp"

namespace nimparts {

namespace {

// Turns a checkpoint into digest-sealed text and back, and decides whether a restored one fits the
// current run. Writing and parsing share one builder of the digested body: the parser fills a
// checkpoint from the text, rebuilds the body from it and compares digests. Only then does it
// check that lengths, residues and ranges agree with each other. Comparing with the run's
// parameters is a separate, later step, so a damaged file and an intact file of another run get
// different messages. Failures come back as sentence fragments for the caller to complete.
nlohmann::ordered_json body_of(const Checkpoint& c) {
    nlohmann::ordered_json json;
    json["format"] = checkpoint_format;
    // A non-empty prime list is the sole mark of an exact run; it selects both the version number
    // and the three extra fields.
    const bool exact = !c.primes.empty();
    json["format_version"] = exact ? exact_checkpoint_format_version : checkpoint_format_version;
    json["n"] = c.n;
    json["prime"] = c.prime;
    json["m"] = c.m;
    json["ranges"] = ranges_json<nlohmann::ordered_json>(c.ranges);
    json["done"] = ranges_json<nlohmann::ordered_json>(c.done);
    json["sums"] = c.sums;
    if (exact) {
        json["primes"] = c.primes;
        json["prime_index"] = c.prime_index;
        json["finished"] = c.finished;
    }
    return json;
}

}  // namespace

std::string checkpoint_text(const Checkpoint& checkpoint) {
    nlohmann::ordered_json json = body_of(checkpoint);
    const std::string digest = digest_of(json.dump());
    // Added only after hashing, because the digest cannot cover itself.
    json["digest"] = digest;
    return json.dump() + "\n";
}

std::variant<Checkpoint, std::string> parse_checkpoint(const std::string& text) {
    nlohmann::ordered_json json;
    if (auto why = parse_json_strictly(text, json)) return *why == "not JSON" ? "it is " + *why : "its " + *why;
    Checkpoint c;
    try {
        if (string_at(json, "format") != checkpoint_format) return std::string("it is not a checkpoint");
        const int version = whole_number_at<int>(json, "format_version");
        if (version != checkpoint_format_version && version != exact_checkpoint_format_version) {
            return "its format version " + std::to_string(version) + " is not known to this tool";
        }
        c.n = whole_number_at<std::int32_t>(json, "n");
        c.prime = whole_number_at<std::uint32_t>(json, "prime");
        c.m = whole_number_at<std::int32_t>(json, "m");
        c.ranges = ranges_at(json, "ranges");
        c.done = ranges_at(json, "done");
        c.sums = whole_numbers_at<std::uint32_t>(json, "sums");
        if (version == exact_checkpoint_format_version) {
            c.primes = whole_numbers_at<std::uint32_t>(json, "primes");
            c.prime_index = whole_number_at<std::int64_t>(json, "prime_index");
            for (const auto& row : array_at(json, "finished")) {
                if (!row.is_array()) throw JsonFieldError("finished holds something other than a list of sums");
                std::vector<std::uint32_t> values;
                for (const auto& value : row) values.push_back(whole_number_in<std::uint32_t>(value, "finished"));
                c.finished.push_back(std::move(values));
            }
            // Without primes, body_of would write the other version, so this case gets its own
            // message before the digest test.
            if (c.primes.empty()) return std::string("it lists no primes");
        }
        // The digest is taken over the parsed values written out again, not over the raw text. A
        // field that body_of writes but this function does not read back would therefore break the
        // match whenever it differs from its default.
        if (string_at(json, "digest") != digest_of(body_of(c).dump())) {
            return std::string("its digest does not match its contents");
        }
    } catch (const JsonFieldError& failure) {
        return std::string("its field ") + failure.what();
    }
    // The digest matched; the contents must still make sense.
    if (c.n < 0 || c.sums.size() != static_cast<std::size_t>(c.n / 2) + 1) return std::string("its sums have the wrong length");
    // There is at least one sum here, so a prime of 0 is refused too.
    for (std::uint32_t value : c.sums) {
        if (value >= c.prime) return std::string("a sum is not a residue");
    }
    // With prime_index 2, prime must equal primes[2] and finished must hold two rows, for
    // primes[0] and primes[1]. The bounds are tested before the subscript.
    if (!c.primes.empty()) {
        if (c.prime_index < 0 || c.prime_index >= static_cast<std::int64_t>(c.primes.size()) ||
            c.primes[static_cast<std::size_t>(c.prime_index)] != c.prime ||
            c.finished.size() != static_cast<std::size_t>(c.prime_index)) {
            return std::string("its primes do not match its progress");
        }
        for (std::size_t i = 0; i < c.finished.size(); ++i) {
            if (c.finished[i].size() != c.sums.size()) return std::string("its finished sums have the wrong length");
            for (std::uint32_t value : c.finished[i]) {
                if (value >= c.primes[i]) return std::string("a finished sum is not a residue");
            }
        }
    }
    // Starting from the lowest value lets the first range begin anywhere. Touching ranges such as
    // 0 to 4 and 4 to 9 pass; overlapping or empty ones do not.
    std::int64_t previous_end = std::numeric_limits<std::int64_t>::min();
    for (const RepRange& range : c.done) {
        if (range.begin < previous_end || range.end <= range.begin) {
            return std::string("its finished ranges are out of order");
        }
        previous_end = range.end;
    }
    // Whatever remains of done once the run's ranges are taken away lies outside the run.
    if (!subtract_ranges(c.done, c.ranges).empty()) return std::string("it has finished ranges outside its run");
    return c;
}

std::optional<std::string> checkpoint_mismatch(const Checkpoint& c, const RunParams& params,
                                               const std::vector<RepRange>& set,
                                               const std::vector<std::uint32_t>& primes) {
    if (c.primes.empty() != primes.empty()) {
        return std::string(primes.empty() ? "it is of an exact run, this run is not"
                                          : "it is of a run modulo one prime, this run is exact");
    }
    // The prime in progress is not compared for an exact run, since it only shows how far that run
    // got.
    if (!primes.empty()) {
        if (c.n != params.n) return "its N is " + std::to_string(c.n) + ", this run's is " + std::to_string(params.n);
        if (c.m != params.m) return "its M is " + std::to_string(c.m) + ", this run's is " + std::to_string(params.m);
        // An earlier release planned more primes for the same run (its bound of
        // the counts was looser): the ones this run takes come first, so the
        // checkpoint resumes, and the sums of the rest are not needed.
        const bool planned_more = c.primes.size() > primes.size() &&
                                  std::equal(primes.begin(), primes.end(), c.primes.begin());
        // For a run over {p, q}, a checkpoint over {p, q, r} passes, while {p} or {p, r} does not.
        // An accepted prime_index can thus lie past this run's list, which gather_checkpoints
        // handles by using the finished rows.
        if (c.primes != primes && !planned_more) return std::string("its primes are not this run's");
        if (c.ranges != set) {
            return "its representations are " + ranges_text(c.ranges) + ", this run's are " + ranges_text(set);
        }
        return std::nullopt;
    }
    // The 64-bit parameters hold both the signed sizes and the unsigned 32-bit prime unchanged.
    auto differs = [](const char* what, std::int64_t theirs, std::int64_t ours) {
        return std::string("its ") + what + " is " + std::to_string(theirs) + ", this run's is " + std::to_string(ours);
    };
    if (c.n != params.n) return differs("N", c.n, params.n);
    if (c.prime != params.prime) return differs("PRIME", c.prime, params.prime);
    if (c.m != params.m) return differs("M", c.m, params.m);
    if (c.ranges != set) {
        return "its representations are " + ranges_text(c.ranges) + ", this run's are " + ranges_text(set);
    }
    return std::nullopt;
}

}  // namespace nimparts
