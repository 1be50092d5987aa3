// The checks and the sums of nimparts-combine: partial runs added into one file,
// modular or exact (exact values from several primes are combine_exact.cpp).
#include "tools/combine.hpp"

#include "exact/class_plan.hpp"
#include "tools/line_reader.hpp"

#include <bit>
#include <fcntl.h>
#include <gmp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <memory>
#include <optional>
#include <sstream>

#include "io/output_file.hpp"
#include "io/results.hpp"
#include "io/text.hpp"
#include "engine/series/exp_series.hpp"
#include "work/limits.hpp"
#include "engine/arith/modular.hpp"
#include "engine/arith/primality.hpp"
#include "work/rep_ranges.hpp"
#include "work/run_types.hpp"

namespace nimparts::combine {

namespace {

// Half-open notation: 3 and 7 give "[3, 7)", so 7 itself is not in the range. combine_modular uses
// it to name an overlap.
std::string range_text(std::int64_t from, std::int64_t to) {
    std::string text(1, '[');
    text += std::to_string(from);
    text += ", ";
    text += std::to_string(to);
    text += ')';
    return text;
}

// The manifest of a combined file: what it covers and its inputs (its digest
// and lines come when it is written).
Manifest combined_manifest(const std::vector<ResultFile>& inputs, const std::vector<RepRange>& ranges,
                           bool normalized, double seconds) {
    const Manifest& first = inputs.front().manifest;
    Manifest m;
    m.n = first.n;
    m.prime = first.prime;
    m.m = first.m;
    m.exact = first.exact;
    // Every prime any input was rebuilt from (inputs made by different releases
    // may have used different ones).
    for (const auto& input : inputs) {
        for (std::uint32_t p : input.manifest.primes) {
            if (std::find(m.primes.begin(), m.primes.end(), p) == m.primes.end()) m.primes.push_back(p);
        }
    }
    m.ranges = ranges;
    m.normalized = normalized;
    m.tier = first.tier;  // one tier's files add up to that tier's sums
    m.classes = first.classes;
    m.engine = "combine";
    m.threads = 1;
    m.elapsed_seconds = seconds;
    m.tool_version = NIMPARTS_VERSION;
    m.date = utc_now();
    for (const auto& input : inputs) m.inputs.push_back(input.manifest.digest);
    return m;
}

// An exact file's lines as they are combined. Each is a count below 2^bits
// (normalized) or an undivided sum over R representations of magnitude at most
// R 2^bits, bits its total's bound (as the exact run that wrote it checked):
// refused on its length before it is parsed, and on its value after; the whole
// file against its digest once its last line is read.
class ExactLines {
public:
    explicit ExactLines(const ResultFile& file)
        : file_(file),
          reps_(std::max<std::int64_t>(1, representation_total_of(file.manifest.ranges))),
          top_bits_(file.manifest.lines > 0 ? exact::exact_bound_bits(2 * (file.manifest.lines - 1)) : 0),
          rep_bits_(std::bit_width(static_cast<std::uint64_t>(reps_))) {
        const int fd = ::open(file.source.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error_ = refusal(file.path + ": cannot be read: " + std::strerror(errno));
            return;
        }
        const auto longest = static_cast<std::size_t>(static_cast<double>(top_bits_ + rep_bits_) * 0.30103 + 40);
        reader_ = std::make_unique<LineReader>(fd, longest);
    }

    // Line k's value, or why the file is wrong (a refusal that names it).
    Step next(std::int64_t k, mpz_t value) {
        if (error_) return error_;
        const std::string malformed = file_.path + ": line " + std::to_string(k + 1) + " is malformed";
        auto out_of_bound = [&] {
            return file_.path + ": line " + std::to_string(k + 1) + " (k=" + std::to_string(k) + ") is out of " +
                   (file_.manifest.normalized ? "the bound of the count" : "the bound of its undivided sum") +
                   "; the file is wrong";
        };
        if (!reader_->next(line_, digest_) || reader_->ended_without_newline()) {
            return refusal(reader_->failed() ? file_.path + ": cannot be read to its end" : malformed);
        }
        if (reader_->too_long()) return refusal(out_of_bound());
        std::int64_t index = -1;
        const char* const end = line_.data() + line_.size();
        const auto first = std::from_chars(line_.data(), end, index);
        if (first.ec != std::errc() || index != k || first.ptr == end || *first.ptr != ' ') return refusal(malformed);
        // An integer of any size: an optional minus sign, then digits, spelt one
        // way only, as the tool writes it and as --check demands (no leading
        // zero, no "-0").
        const char* number = first.ptr + 1;
        const bool negative = number != end && *number == '-';
        if (negative) ++number;
        if (number == end || std::find_if(number, end, [](char c) { return c < '0' || c > '9'; }) != end ||
            (*number == '0' && (end - number > 1 || negative))) {
            return refusal(malformed);
        }
        const std::int64_t line_bits = exact::line_bound_bits(2 * k, top_bits_);
        const std::int64_t bits = line_bits + (file_.manifest.normalized ? 0 : rep_bits_);
        // 2^bits has bits log10(2) + 1 decimal digits at most.
        if (static_cast<double>(end - number) > static_cast<double>(bits) * 0.30103 + 2) return refusal(out_of_bound());
        mpz_set_str(value, first.ptr + 1, 10);
        mpz_set_ui(bound_.value, file_.manifest.normalized ? 1 : static_cast<unsigned long>(reps_));
        mpz_mul_2exp(bound_.value, bound_.value, static_cast<mp_bitcnt_t>(line_bits));
        if (mpz_cmpabs(value, bound_.value) > 0 || (file_.manifest.normalized && mpz_sgn(value) < 0)) {
            return refusal(out_of_bound());
        }
        // An empty range (RSTART >= REND) writes zeros; anything else is not its sum.
        if (file_.manifest.ranges.empty() && mpz_sgn(value) != 0) {
            return refusal(file_.path + ": its manifest covers no representations, but its lines are not all zero");
        }
        if (k == 0) {
            // Below 2^63 whenever it is right (a count of representations, or 1).
            const bool fits = mpz_sgn(value) >= 0 && mpz_sizeinbase(value, 2) < 63;
            const std::uint64_t zero = fits ? mpz_get_ui(value) : std::numeric_limits<std::uint64_t>::max();
            if (auto failure = line_zero_mismatch(file_.manifest, zero)) {
                return refusal(fits ? file_.path + ": " + failure->message
                                    : file_.path + ": line 1 (k=0) is not the number of representations its manifest covers (" +
                                  std::to_string(representation_total_of(file_.manifest.ranges)) +
                                  "); the file or its manifest is wrong");
            }
        }
        return std::nullopt;
    }

    // After the last line: nothing more, and the bytes are the manifest's.
    Step finish() {
        if (error_) return error_;
        if (reader_->next(line_, digest_)) return refusal(file_.path + ": has more lines than its manifest says");
        if (reader_->failed()) return refusal(file_.path + ": cannot be read to its end");
        if (digest_.finish() != file_.manifest.digest) {
            return refusal(file_.path + ": its bytes do not match the digest in " + printable(manifest_path_for(file_.source)));
        }
        return std::nullopt;
    }

private:
    const ResultFile& file_;
    std::int64_t reps_, top_bits_, rep_bits_;
    std::unique_ptr<LineReader> reader_;
    ContentDigest digest_;
    std::string line_;
    exact::Integer bound_;
    Step error_;
};

}  // namespace

namespace {

// Written all the same when the inputs fall short of the whole (partial combines
// nest), but a forgotten shard must not pass for a finished table.
std::string coverage_text(const Manifest& first, const std::vector<RepRange>& covered) {
    const std::vector<RepRange> all = {RepRange{0, first.m / 2}};
    return "the inputs cover " + std::to_string(representation_total_of(covered)) + " of " +
           std::to_string(first.m / 2) + " representations; missing " + ranges_text(subtract_ranges(all, covered));
}

std::string gap_note(const Manifest& first, const std::vector<RepRange>& covered, bool whole) {
    if (whole) return {};
    return coverage_text(first, covered) + "; the output holds undivided sums";
}

// Exact undivided sums added exactly, line by line as they are written; over the
// whole set divided by M/2, which must divide every sum: a remainder proves an
// input wrong.
Output add_exact(const std::vector<ResultFile>& inputs, const std::vector<RepRange>& covered, bool whole,
                 double seconds) {
    const ResultFile& first = inputs.front();
    Output output;
    output.produce = [&inputs, whole](ResultLines& out) -> Step {
        const ResultFile& first = inputs.front();
        std::vector<std::unique_ptr<ExactLines>> readers;
        for (const auto& input : inputs) readers.push_back(std::make_unique<ExactLines>(input));
        exact::Integer sum, term;
        const auto divisor = static_cast<unsigned long>(first.manifest.m / 2);
        for (std::int64_t k = 0; k < first.manifest.lines && !out.failed(); ++k) {
            mpz_set_ui(sum.value, 0);
            for (auto& reader : readers) {
                if (auto failure = reader->next(k, term.value)) return failure;
                mpz_add(sum.value, sum.value, term.value);
            }
            if (whole) {
                if (!mpz_divisible_ui_p(sum.value, divisor)) {
                    return refusal("line " + std::to_string(k + 1) + " (k=" + std::to_string(k) + "): the sum over all " +
                                   std::to_string(divisor) + " representations is not divisible by M/2 = " +
                                   std::to_string(divisor) + "; one of the inputs is wrong");
                }
                mpz_divexact_ui(sum.value, sum.value, divisor);
            }
            out.integer(k, exact::decimal(sum.value));
        }
        if (out.failed()) return std::nullopt;  // the writer reports why OUT could not be written
        for (auto& reader : readers) {
            if (auto failure = reader->finish()) return failure;
        }
        return std::nullopt;
    };
    output.manifest = combined_manifest(inputs, covered, whole, seconds);
    output.note = gap_note(first.manifest, covered, whole);
    return output;
}

}  // namespace

Result<Output> combine_modular(const std::vector<ResultFile>& inputs, bool require_whole) {
    const auto started = std::chrono::steady_clock::now();
    const ResultFile& first = inputs.front();
    for (const auto& input : inputs) {
        if (input.manifest.n != first.manifest.n) {
            return refusal(first.path + " and " + input.path + " differ in N (" + std::to_string(first.manifest.n) + " and " +
                           std::to_string(input.manifest.n) + ")");
        }
        if (input.manifest.exact != first.manifest.exact) {
            return refusal(first.path + " and " + input.path + " mix exact values and residues");
        }
        if (input.manifest.prime != first.manifest.prime) {
            return refusal(first.path + " and " + input.path + " differ in PRIME (" + std::to_string(first.manifest.prime) +
                           " and " + std::to_string(input.manifest.prime) + "); combine several primes with --exact");
        }
        if (input.manifest.normalized) {
            return refusal(input.path + " is a normalized result; only undivided partial runs can be added");
        }
        if (input.manifest.tier != first.manifest.tier || input.manifest.classes != first.manifest.classes) {
            return refusal(first.path + " and " + input.path + " hold the sums of different tiers of an exact table's classes " +
                           "(or of one and of every representation); add each tier's files alone");
        }
    }
    // Pairwise disjoint: all ranges sorted by start, each must end before the next
    // begins.
    struct Owned {
        RepRange range;
        const ResultFile* file;
    };
    std::vector<Owned> owned;
    for (const auto& input : inputs) {
        for (const RepRange& range : input.manifest.ranges) owned.push_back({range, &input});
    }
    if (owned.empty()) return refusal("the inputs cover no representations");
    std::sort(owned.begin(), owned.end(), [](const Owned& a, const Owned& b) { return a.range.begin < b.range.begin; });
    std::vector<RepRange> covered;
    for (std::size_t i = 1; i < owned.size(); ++i) {
        const Owned& before = owned[i - 1];
        const Owned& after = owned[i];
        if (after.range.begin < before.range.end) {
            return refusal(before.file->path + " and " + after.file->path + " overlap on representations " +
                           range_text(after.range.begin, std::min(before.range.end, after.range.end)) +
                           ": their sums would count them twice");
        }
    }
    for (const Owned& piece : owned) covered.push_back(piece.range);
    covered = normalized_ranges(covered);
    const bool whole = covered == std::vector<RepRange>{RepRange{0, first.manifest.m / 2}};
    if (require_whole && !whole) {
        return refusal(coverage_text(first.manifest, covered) + "; with --whole nothing is written until every one is there");
    }

    if (first.manifest.exact) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return add_exact(inputs, covered, whole, seconds);
    }
    const std::uint32_t prime = first.manifest.prime;
    std::vector<std::uint64_t> sums(first.values.size(), 0);
    for (const auto& input : inputs) {
        for (std::size_t k = 0; k < sums.size(); ++k) sums[k] += input.values[k];  // reduced once, below
    }
    Output output;
    // A tier's sums stay undivided when whole: the tiers are added exactly, by --exact.
    const bool normalized = whole && first.manifest.tier == 0;
    output.residues = normalized_residues(sums, prime, normalized ? static_cast<std::uint64_t>(first.manifest.m / 2) : 1);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    output.manifest = combined_manifest(inputs, covered, normalized, seconds);
    output.note = gap_note(first.manifest, covered, whole);
    return output;
}

}  // namespace nimparts::combine
