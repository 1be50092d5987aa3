// The checks and the arithmetic of nimparts-combine.
#include "tools/combine.hpp"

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
#include <numbers>
#include <memory>
#include <optional>
#include <sstream>

#include "driver/output_file.hpp"
#include "driver/results.hpp"
#include "driver/text.hpp"
#include "engine/exp_series.hpp"
#include "engine/limits.hpp"
#include "engine/modular.hpp"
#include "engine/primality.hpp"
#include "engine/rep_ranges.hpp"
#include "engine/run_types.hpp"

namespace nimparts::combine {

namespace {

// A regular file read in chunks, line by line, never all at once.
class LineReader {
public:
    // Lines longer than longest are cut there (too_long() says so), so that a
    // damaged table cannot make one line fill the memory.
    LineReader(int fd, std::size_t longest) : fd_(fd), longest_(longest) {}
    ~LineReader() { ::close(fd_); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;
    // The next line without its newline; false at the end. error(): a read failed.
    bool next(std::string& line, ContentDigest& digest) {
        line.clear();
        too_long_ = false;
        for (;;) {
            if (line.size() > longest_) {
                too_long_ = true;
                line.resize(longest_);
            }
            if (at_ == size_) {
                const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) {
                    failed_ = got < 0;
                    ended_without_newline_ = !line.empty();
                    return !line.empty();
                }
                digest.update(buffer_, static_cast<std::size_t>(got));
                at_ = 0;
                size_ = static_cast<std::size_t>(got);
            }
            const char* start = buffer_ + at_;
            const void* newline = std::memchr(start, '\n', size_ - at_);
            if (newline == nullptr) {
                line.append(start, size_ - at_);
                at_ = size_;
                continue;
            }
            const auto length = static_cast<std::size_t>(static_cast<const char*>(newline) - start);
            line.append(start, length);
            at_ += length + 1;
            return true;
        }
    }
    bool failed() const { return failed_; }
    bool ended_without_newline() const { return ended_without_newline_; }
    bool too_long() const { return too_long_; }

private:
    int fd_;
    std::size_t longest_;
    bool too_long_ = false;
    char buffer_[1 << 16];
    std::size_t at_ = 0, size_ = 0;
    bool failed_ = false, ended_without_newline_ = false;
};

// Only regular files are read: a FIFO or a device in an input's place is refused
// rather than waited on or read without end.
std::optional<std::string> read_whole(const std::string& path, std::string& bytes) {
    auto read = read_regular_file(path);
    if (const auto* failed = std::get_if<ReadFailure>(&read)) return "cannot be read: " + failed->why;
    bytes = std::move(std::get<std::string>(read));
    return std::nullopt;
}

std::string range_text(std::int64_t from, std::int64_t to) {
    std::string text(1, '[');
    text += std::to_string(from);
    text += ", ";
    text += std::to_string(to);
    text += ')';
    return text;
}

// The manifest's own fields must agree with each other.
std::optional<std::string> check_manifest(const Manifest& m) {
    if (m.n < min_n || m.n > max_n) return "N " + std::to_string(m.n) + " is out of range";
    if (!m.exact && (m.prime < 3 || m.prime >= prime_limit || !is_prime_u32(m.prime))) {
        return "PRIME " + std::to_string(m.prime) + " is not an odd prime below 2^31";
    }
    if (m.exact) {
        // Rebuilt from distinct odd primes below 2^31; an earlier release left the
        // list empty in a combined file whose inputs had different lists.
        if (m.primes.empty() && m.engine != "combine") return std::string("an exact file lists no primes");
        for (std::size_t i = 0; i < m.primes.size(); ++i) {
            const std::uint32_t p = m.primes[i];
            if (p < 3 || p >= prime_limit || !is_prime_u32(p)) {
                return "its primes list " + std::to_string(p) + ", not an odd prime below 2^31";
            }
            if (std::find(m.primes.begin(), m.primes.begin() + static_cast<std::ptrdiff_t>(i), p) !=
                m.primes.begin() + static_cast<std::ptrdiff_t>(i)) {
                return "its primes list " + std::to_string(p) + " twice";
            }
        }
    }
    if (m.m != largest_power_of_two_not_above(m.n)) return "M does not match N";
    if (normalized_ranges(m.ranges) != m.ranges || (!m.ranges.empty() && (m.ranges.front().begin < 0 ||
                                                                          m.ranges.back().end > m.m / 2))) {
        return "the representations " + ranges_text(m.ranges) + " are out of order or out of bounds";
    }
    const bool whole = m.ranges == std::vector<RepRange>{RepRange{0, m.m / 2}};
    if (m.normalized && !whole) return "normalized does not match the representations";
    if (m.lines != m.n / 2 + 1) return "lines does not match N";
    return std::nullopt;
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
    m.engine = "combine";
    m.threads = 1;
    m.elapsed_seconds = seconds;
    m.tool_version = NIMPARTS_VERSION;
    m.date = utc_now();
    for (const auto& input : inputs) m.inputs.push_back(input.manifest.digest);
    return m;
}

}  // namespace

std::variant<ResultFile, std::string> load_result(const std::string& path) {
    const std::string manifest_path = printable(manifest_path_for(path));
    std::string manifest_bytes, bytes;
    if (auto why = read_whole(manifest_path_for(path), manifest_bytes)) {
        return printable(path) + ": its manifest " + manifest_path + " is missing or " + *why;
    }
    auto parsed = parse_manifest(manifest_bytes);
    if (const auto* why = std::get_if<std::string>(&parsed)) return manifest_path + ": " + *why;
    ResultFile result;
    result.path = printable(path);
    result.manifest = std::get<Manifest>(parsed);
    if (auto why = check_manifest(result.manifest)) return manifest_path + ": " + *why;
    result.source = path;
    if (result.manifest.exact) {
        // Read when combined, line by line; a pipe or a device is refused now.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return result.path + ": cannot be read: " + std::strerror(errno);
        struct stat info {};
        const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
        ::close(fd);
        if (!regular) return result.path + ": cannot be read: not a regular file";
        return result;
    }
    if (auto why = read_whole(path, bytes)) return result.path + ": " + *why;
    if (digest_of(bytes) != result.manifest.digest) {
        return result.path + ": its bytes do not match the digest in " + manifest_path;
    }
    // The digest matched, so the lines are what the tool wrote; check them anyway.
    const std::int64_t expected = result.manifest.lines;
    result.values.reserve(static_cast<std::size_t>(expected));
    const char* at = bytes.data();
    const char* const end = bytes.data() + bytes.size();
    for (std::int64_t k = 0; k < expected; ++k) {
        std::int64_t index = -1;
        std::uint64_t value = 0;
        auto first = std::from_chars(at, end, index);
        if (first.ec != std::errc() || index != k || first.ptr == end || *first.ptr != ' ') {
            return result.path + ": line " + std::to_string(k + 1) + " is malformed";
        }
        auto second = std::from_chars(first.ptr + 1, end, value);
        if (second.ec != std::errc() || second.ptr == end || *second.ptr != '\n' || value >= result.manifest.prime) {
            return result.path + ": line " + std::to_string(k + 1) + " is malformed";
        }
        result.values.push_back(static_cast<std::uint32_t>(value));
        at = second.ptr + 1;
    }
    if (at != end) return result.path + ": has more lines than its manifest says";
    // An empty range (RSTART >= REND) writes zeros; anything else is not its sum.
    if (result.manifest.ranges.empty() &&
        !std::all_of(result.values.begin(), result.values.end(), [](auto v) { return v == 0; })) {
        return result.path + ": its manifest covers no representations, but its lines are not all zero";
    }
    return result;
}

namespace {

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
            error_ = file.path + ": cannot be read: " + std::strerror(errno);
            return;
        }
        const auto longest = static_cast<std::size_t>(static_cast<double>(top_bits_ + rep_bits_) * 0.30103 + 40);
        reader_ = std::make_unique<LineReader>(fd, longest);
    }

    // Line k's value, or why the file is wrong.
    std::optional<std::string> next(std::int64_t k, mpz_t value) {
        if (error_) return error_;
        const std::string malformed = file_.path + ": line " + std::to_string(k + 1) + " is malformed";
        auto out_of_bound = [&] {
            return file_.path + ": line " + std::to_string(k + 1) + " (k=" + std::to_string(k) + ") is out of " +
                   (file_.manifest.normalized ? "the bound of the count" : "the bound of its undivided sum") +
                   "; the file is wrong";
        };
        if (!reader_->next(line_, digest_) || reader_->ended_without_newline()) {
            return reader_->failed() ? file_.path + ": cannot be read to its end" : malformed;
        }
        if (reader_->too_long()) return out_of_bound();
        std::int64_t index = -1;
        const char* const end = line_.data() + line_.size();
        const auto first = std::from_chars(line_.data(), end, index);
        if (first.ec != std::errc() || index != k || first.ptr == end || *first.ptr != ' ') return malformed;
        // An integer of any size: an optional minus sign, then digits.
        const char* number = first.ptr + 1;
        if (number != end && *number == '-') ++number;
        if (number == end || std::find_if(number, end, [](char c) { return c < '0' || c > '9'; }) != end) {
            return malformed;
        }
        const std::int64_t line_bits = exact::line_bound_bits(2 * k, top_bits_);
        const std::int64_t bits = line_bits + (file_.manifest.normalized ? 0 : rep_bits_);
        // 2^bits has bits log10(2) + 1 decimal digits at most.
        if (static_cast<double>(end - number) > static_cast<double>(bits) * 0.30103 + 2) return out_of_bound();
        mpz_set_str(value, first.ptr + 1, 10);
        mpz_set_ui(bound_.value, file_.manifest.normalized ? 1 : static_cast<unsigned long>(reps_));
        mpz_mul_2exp(bound_.value, bound_.value, static_cast<mp_bitcnt_t>(line_bits));
        if (mpz_cmpabs(value, bound_.value) > 0 || (file_.manifest.normalized && mpz_sgn(value) < 0)) {
            return out_of_bound();
        }
        // An empty range (RSTART >= REND) writes zeros; anything else is not its sum.
        if (file_.manifest.ranges.empty() && mpz_sgn(value) != 0) {
            return file_.path + ": its manifest covers no representations, but its lines are not all zero";
        }
        return std::nullopt;
    }

    // After the last line: nothing more, and the bytes are the manifest's.
    std::optional<std::string> finish() {
        if (error_) return error_;
        if (reader_->next(line_, digest_)) return file_.path + ": has more lines than its manifest says";
        if (reader_->failed()) return file_.path + ": cannot be read to its end";
        if (digest_.finish() != file_.manifest.digest) {
            return file_.path + ": its bytes do not match the digest in " + printable(manifest_path_for(file_.source));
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
    std::optional<std::string> error_;
};

}  // namespace

namespace {

// Written all the same when the inputs fall short of the whole (partial combines
// nest), but a forgotten shard must not pass for a finished table.
std::string gap_note(const Manifest& first, const std::vector<RepRange>& covered, bool whole) {
    if (whole) return {};
    const std::vector<RepRange> all = {RepRange{0, first.m / 2}};
    return "the inputs cover " + std::to_string(representation_total_of(covered)) + " of " +
           std::to_string(first.m / 2) + " representations; missing " + ranges_text(subtract_ranges(all, covered)) +
           "; the output holds undivided sums";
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
                if (auto why = reader->next(k, term.value)) return refusal(*why);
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
        for (auto& reader : readers) {
            if (auto why = reader->finish()) return refusal(*why);
        }
        return std::nullopt;
    };
    output.manifest = combined_manifest(inputs, covered, whole, seconds);
    output.note = gap_note(first.manifest, covered, whole);
    return output;
}

}  // namespace

std::variant<Output, std::string> combine_modular(const std::vector<ResultFile>& inputs) {
    const auto started = std::chrono::steady_clock::now();
    const ResultFile& first = inputs.front();
    for (const auto& input : inputs) {
        if (input.manifest.n != first.manifest.n) {
            return first.path + " and " + input.path + " differ in N (" + std::to_string(first.manifest.n) + " and " +
                   std::to_string(input.manifest.n) + ")";
        }
        if (input.manifest.exact != first.manifest.exact) {
            return first.path + " and " + input.path + " mix exact values and residues";
        }
        if (input.manifest.prime != first.manifest.prime) {
            return first.path + " and " + input.path + " differ in PRIME (" + std::to_string(first.manifest.prime) +
                   " and " + std::to_string(input.manifest.prime) + "); combine several primes with --exact";
        }
        if (input.manifest.normalized) {
            return input.path + " is a normalized result; only undivided partial runs can be added";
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
    if (owned.empty()) return std::string("the inputs cover no representations");
    std::sort(owned.begin(), owned.end(), [](const Owned& a, const Owned& b) { return a.range.begin < b.range.begin; });
    std::vector<RepRange> covered;
    for (std::size_t i = 1; i < owned.size(); ++i) {
        const Owned& before = owned[i - 1];
        const Owned& after = owned[i];
        if (after.range.begin < before.range.end) {
            return before.file->path + " and " + after.file->path + " overlap on representations " +
                   range_text(after.range.begin, std::min(before.range.end, after.range.end)) +
                   ": their sums would count them twice";
        }
    }
    for (const Owned& piece : owned) covered.push_back(piece.range);
    covered = normalized_ranges(covered);
    const bool whole = covered == std::vector<RepRange>{RepRange{0, first.manifest.m / 2}};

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
    output.residues = normalized_residues(sums, prime, whole ? static_cast<std::uint64_t>(first.manifest.m / 2) : 1);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    output.manifest = combined_manifest(inputs, covered, whole, seconds);
    output.note = gap_note(first.manifest, covered, whole);
    return output;
}

std::variant<Output, std::string> combine_exact(const std::vector<ResultFile>& inputs) {
    const ResultFile& first = inputs.front();
    std::vector<std::uint32_t> primes;
    for (const auto& input : inputs) {
        if (input.manifest.exact) return input.path + " holds exact values already; combine them without --exact";
        if (!input.manifest.normalized) {
            return input.path + " holds undivided partial sums of " + ranges_text(input.manifest.ranges) +
                   "; combine the partial runs of each prime first";
        }
        if (input.manifest.n != first.manifest.n) {
            return first.path + " and " + input.path + " differ in N (" + std::to_string(first.manifest.n) + " and " +
                   std::to_string(input.manifest.n) + ")";
        }
        for (std::size_t i = 0; i < primes.size(); ++i) {
            if (primes[i] == input.manifest.prime) {
                return inputs[i].path + " and " + input.path + " have the same PRIME " + std::to_string(primes[i]);
            }
        }
        primes.push_back(input.manifest.prime);
    }
    const std::int64_t lines = first.manifest.lines;
    const std::int64_t needed = exact::exact_bound_bits(2 * (lines - 1));
    if (const auto more = exact::primes_to_add(primes, needed); !more.empty()) {
        std::string message = "too few primes: the values up to N=" + std::to_string(first.manifest.n) +
                              " may reach 2^" + std::to_string(needed) + ", beyond the product of the " +
                              std::to_string(primes.size()) + " given; add " + std::to_string(more.size()) +
                              " more 31-bit " + (more.size() == 1 ? "prime" : "primes") + ", e.g.";
        for (std::uint32_t p : more) {
            message += ' ';
            message += std::to_string(p);
        }
        return message;
    }

    // The values are made as they are written: a table at N = 2^22 is gigabytes.
    Output output;
    output.produce = [&inputs, primes, lines, needed](ResultLines& out) -> Step {
        const exact::Garner garner(primes);
        exact::Integer x, limit;
        std::vector<std::uint32_t> residues(primes.size());
        for (std::int64_t k = 0; k < lines && !out.failed(); ++k) {
            for (std::size_t i = 0; i < primes.size(); ++i) residues[i] = inputs[i].values[static_cast<std::size_t>(k)];
            garner.reconstruct(residues, false, x.value);
            mpz_set_ui(limit.value, 1);
            mpz_mul_2exp(limit.value, limit.value, static_cast<mp_bitcnt_t>(exact::line_bound_bits(2 * k, needed)));
            if (mpz_cmp(x.value, limit.value) >= 0) {
                return refusal("line " + std::to_string(k + 1) + " (k=" + std::to_string(k) +
                               "): the reconstructed value exceeds the bound for the partitions of " +
                               std::to_string(2 * k) + "; one of the inputs is wrong");
            }
            out.integer(k, exact::decimal(x.value));
        }
        return std::nullopt;
    };
    return output;
}

Result<std::string> check_table(const std::string& table_path, const std::vector<ResultFile>& files) {
    const std::string shown = printable(table_path);
    const ResultFile& first = files.front();
    std::vector<std::uint32_t> primes;
    for (const ResultFile& file : files) {
        if (file.manifest.exact) return refusal(file.path + " holds exact values; --check takes residue files");
        if (!file.manifest.normalized) {
            return refusal(file.path + " holds undivided partial sums of " + ranges_text(file.manifest.ranges) +
                           "; --check takes full runs (combine the partial runs of each prime first)");
        }
        if (file.manifest.n != first.manifest.n) {
            return refusal(first.path + " and " + file.path + " differ in N (" + std::to_string(first.manifest.n) +
                           " and " + std::to_string(file.manifest.n) + ")");
        }
        if (std::find(primes.begin(), primes.end(), file.manifest.prime) != primes.end()) {
            return refusal(file.path + " repeats PRIME " + std::to_string(file.manifest.prime));
        }
        primes.push_back(file.manifest.prime);
    }
    const std::int64_t n = first.manifest.n;
    const std::int64_t lines = n / 2 + 1;

    // The table's manifest, where there is one: the same N, exact and normalized,
    // and none of the primes it was rebuilt from (the table agrees with those by
    // construction, so they would check nothing).
    std::optional<Manifest> manifest;
    auto manifest_bytes = read_regular_file(manifest_path_for(table_path));
    if (const auto* bytes = std::get_if<std::string>(&manifest_bytes)) {
        auto parsed = parse_manifest(*bytes);
        if (const auto* why = std::get_if<std::string>(&parsed)) return refusal(printable(manifest_path_for(table_path)) + ": " + *why);
        manifest = std::get<Manifest>(parsed);
        if (!manifest->exact || !manifest->normalized) {
            return refusal(shown + " is not an exact table (its manifest says " +
                           (manifest->exact ? "undivided partial sums" : "residues") + ")");
        }
        if (manifest->n != n) {
            return refusal(shown + " and " + first.path + " differ in N (" + std::to_string(manifest->n) + " and " +
                           std::to_string(n) + ")");
        }
        for (std::uint32_t p : primes) {
            if (std::find(manifest->primes.begin(), manifest->primes.end(), p) != manifest->primes.end()) {
                return refusal("PRIME " + std::to_string(p) + " is one " + shown +
                               " was rebuilt from, so it checks nothing; take a prime it does not list");
            }
        }
    } else if (!std::get<ReadFailure>(manifest_bytes).missing) {
        return refusal(printable(manifest_path_for(table_path)) + " cannot be read: " +
                       std::get<ReadFailure>(manifest_bytes).why);
    }

    const int fd = ::open(table_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return refusal(shown + " cannot be read: " + std::strerror(errno));
    struct stat info {};
    // A file or a pipe (zcat table.gz | nimparts-combine --check /dev/stdin ...).
    if (fstat(fd, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode))) {
        ::close(fd);
        return refusal(shown + " cannot be read: not a regular file or a pipe");
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const std::int64_t top_bits = exact::exact_bound_bits(2 * (lines - 1));
    // The longest line a table of N can hold: its index, a space, the top count.
    const auto longest = static_cast<std::size_t>(static_cast<double>(top_bits) * 0.30103 + 32);
    LineReader reader(fd, longest);
    ContentDigest digest;
    exact::Integer value;
    std::string line;
    std::int64_t k = 0;
    for (; reader.next(line, digest); ++k) {
        const std::string where = shown + ": line " + std::to_string(k + 1) + " (k=" + std::to_string(k) + ")";
        if (k >= lines) {
            return refusal(shown + " has more lines than the " + std::to_string(lines) + " of N = " +
                           std::to_string(n) + "; it is not the table of " + first.path);
        }
        if (reader.too_long()) {
            return Failure{exit_check_failed, where + " is out of the bound of the count; the table is wrong"};
        }
        const auto space = line.find(' ');
        std::int64_t index = -1;
        const auto parsed = std::from_chars(line.data(), line.data() + std::min(space, line.size()), index);
        const std::string_view digits = space == std::string::npos ? std::string_view() : std::string_view(line).substr(space + 1);
        if (space == std::string::npos || parsed.ec != std::errc() || parsed.ptr != line.data() + space || index != k ||
            digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
            return refusal(where + " is malformed");
        }
        // A count below 2^bits has at most bits log10(2) + 1 digits.
        const auto bits = exact::line_bound_bits(2 * k, top_bits);
        if (static_cast<double>(digits.size()) > static_cast<double>(bits) * 0.30103 + 2) {
            return Failure{exit_check_failed, where + " is out of the bound of the count; the table is wrong"};
        }
        mpz_set_str(value.value, std::string(digits).c_str(), 10);
        for (const ResultFile& file : files) {
            const std::uint32_t p = file.manifest.prime;
            const auto residue = static_cast<std::uint32_t>(mpz_fdiv_ui(value.value, p));
            if (residue != file.values[static_cast<std::size_t>(k)]) {
                return Failure{exit_check_failed, where + " is " + std::to_string(residue) + " modulo " +
                                                      std::to_string(p) + ", but " + file.path + " holds " +
                                                      std::to_string(file.values[static_cast<std::size_t>(k)]) +
                                                      ": the table (or that file) is wrong"};
            }
        }
    }
    if (reader.failed()) return refusal(shown + " cannot be read to its end");
    if (reader.ended_without_newline()) return refusal(shown + ": its last line has no line end");
    if (k != lines) {
        return refusal(shown + " has " + std::to_string(k) + " lines, N = " + std::to_string(n) + " needs " +
                       std::to_string(lines) + "; it is not the table of " + first.path);
    }
    if (manifest && digest.finish() != manifest->digest) {
        return refusal(shown + ": its bytes do not match the digest in " + printable(manifest_path_for(table_path)));
    }
    std::string named;
    for (std::size_t i = 0; i < primes.size(); ++i) named += (i ? ", " : "") + std::to_string(primes[i]);
    return shown + " agrees with " + (primes.size() == 1 ? "PRIME " : "the primes ") + named + " on all " +
           std::to_string(lines) + " lines\n";
}

}  // namespace nimparts::combine
