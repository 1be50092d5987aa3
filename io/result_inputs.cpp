// Loading a result file and its manifest, every field and line checked.
#include "io/result_inputs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "io/output_file.hpp"
#include "io/text.hpp"
#include "work/limits.hpp"
#include "engine/arith/primality.hpp"
#include "work/rep_ranges.hpp"

namespace nimparts {

namespace {

// Only regular files are read: a FIFO or a device in an input's place is refused
// rather than waited on or read without end.
Step read_whole(const std::string& path, std::string& bytes) {
    auto read = read_regular_file(path);
    if (const auto* failed = std::get_if<Failure>(&read)) return fault("cannot be read: " + failed->message);
    bytes = std::move(std::get<std::string>(read));
    return std::nullopt;
}

}  // namespace

Step line_zero_mismatch(const Manifest& m, std::uint64_t value) {
    // A tier's sums cover only the representations of its classes.
    const std::int64_t covered = m.tier > 0 ? kept_count(m.ranges, class_filter(m.classes)) : representation_total_of(m.ranges);
    const std::uint64_t expected = m.normalized ? 1 : m.exact ? static_cast<std::uint64_t>(covered)
                                                              : static_cast<std::uint64_t>(covered) % m.prime;
    if (value == expected) return std::nullopt;
    if (m.normalized) {
        return fault("line 1 (k=0) is " + std::to_string(value) + " where a full run's file has 1 (the one partition of 0); "
                     "the file or its manifest is wrong");
    }
    return fault("line 1 (k=0) is " + std::to_string(value) + ", not the number of representations its manifest covers (" +
                 std::to_string(covered) + (m.exact ? "" : " modulo PRIME, " + std::to_string(expected)) +
                 "); the file or its manifest is wrong");
}

// The manifest's own fields must agree with each other.
Step check_manifest(const Manifest& m) {
    if (m.n < min_n || m.n > max_n) return fault("N " + std::to_string(m.n) + " is out of range");
    if (!m.exact && (m.prime < 3 || m.prime >= prime_limit || !is_prime_u32(m.prime))) {
        return fault("PRIME " + std::to_string(m.prime) + " is not an odd prime below 2^31");
    }
    if (m.exact) {
        // Rebuilt from distinct odd primes below 2^31; an earlier release left the
        // list empty in a combined file whose inputs had different lists.
        if (m.primes.empty() && m.engine != "combine") return fault("an exact file lists no primes");
        for (std::size_t i = 0; i < m.primes.size(); ++i) {
            const std::uint32_t p = m.primes[i];
            if (p < 3 || p >= prime_limit || !is_prime_u32(p)) {
                return fault("its primes list " + std::to_string(p) + ", not an odd prime below 2^31");
            }
            if (std::find(m.primes.begin(), m.primes.begin() + static_cast<std::ptrdiff_t>(i), p) !=
                m.primes.begin() + static_cast<std::ptrdiff_t>(i)) {
                return fault("its primes list " + std::to_string(p) + " twice");
            }
        }
    }
    if (m.m != largest_power_of_two_not_above(m.n)) return fault("M does not match N");
    if (normalized_ranges(m.ranges) != m.ranges || (!m.ranges.empty() && (m.ranges.front().begin < 0 ||
                                                                          m.ranges.back().end > m.m / 2))) {
        return fault("the representations " + ranges_text(m.ranges) + " are out of order or out of bounds");
    }
    const bool whole = m.ranges == std::vector<RepRange>{RepRange{0, m.m / 2}};
    if (m.normalized && !whole) return fault("normalized does not match the representations");
    if (m.lines != m.n / 2 + 1) return fault("lines does not match N");
    return std::nullopt;
}

Result<ResultFile> load_result(const std::string& path) {
    const std::string manifest_path = printable(manifest_path_for(path));
    std::string manifest_bytes, bytes;
    if (auto failure = read_whole(manifest_path_for(path), manifest_bytes)) {
        return refusal(printable(path) + ": its manifest " + manifest_path + " is missing or " + failure->message);
    }
    auto parsed = parse_manifest(manifest_bytes);
    if (const auto* failure = std::get_if<Failure>(&parsed)) return refusal(manifest_path + ": " + failure->message);
    ResultFile result;
    result.path = printable(path);
    result.manifest = std::get<Manifest>(parsed);
    if (auto failure = check_manifest(result.manifest)) return refusal(manifest_path + ": " + failure->message);
    result.source = path;
    if (result.manifest.exact) {
        // Read when combined, line by line; a pipe or a device is refused now.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return refusal(result.path + ": cannot be read: " + std::strerror(errno));
        struct stat info {};
        const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
        ::close(fd);
        if (!regular) return refusal(result.path + ": cannot be read: not a regular file");
        return result;
    }
    if (auto failure = read_whole(path, bytes)) return refusal(result.path + ": " + failure->message);
    if (digest_of(bytes) != result.manifest.digest) {
        return refusal(result.path + ": its bytes do not match the digest in " + manifest_path);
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
            return refusal(result.path + ": line " + std::to_string(k + 1) + " is malformed");
        }
        auto second = std::from_chars(first.ptr + 1, end, value);
        if (second.ec != std::errc() || second.ptr == end || *second.ptr != '\n' || value >= result.manifest.prime) {
            return refusal(result.path + ": line " + std::to_string(k + 1) + " is malformed");
        }
        result.values.push_back(static_cast<std::uint32_t>(value));
        at = second.ptr + 1;
    }
    if (at != end) return refusal(result.path + ": has more lines than its manifest says");
    // An empty range (RSTART >= REND) writes zeros; anything else is not its sum.
    if (result.manifest.ranges.empty() &&
        !std::all_of(result.values.begin(), result.values.end(), [](auto v) { return v == 0; })) {
        return refusal(result.path + ": its manifest covers no representations, but its lines are not all zero");
    }
    if (auto failure = line_zero_mismatch(result.manifest, result.values.front())) {
        return refusal(result.path + ": " + failure->message);
    }
    return result;
}

}  // namespace nimparts
