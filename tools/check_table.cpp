// nimparts-combine --check: an exact table against the residue files of
// primes it was not rebuilt from, read line by line.
#include <fcntl.h>
#include <gmp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "io/output_file.hpp"
#include "io/text.hpp"
#include "exact/exact_values.hpp"
#include "tools/combine.hpp"
#include "tools/line_reader.hpp"

namespace nimparts::combine {

namespace {

bool canonical_decimal(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos &&
           (text.size() == 1 || text.front() != '0');
}

}  // namespace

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
        if (const auto* failure = std::get_if<Failure>(&parsed)) {
            return refusal(printable(manifest_path_for(table_path)) + ": " + failure->message);
        }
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
    } else if (const Failure& unread = std::get<Failure>(manifest_bytes); unread.kind != FailureKind::missing_file) {
        return refusal(printable(manifest_path_for(table_path)) + " cannot be read: " + unread.message);
    }

    // Opened without blocking, so that a device or a socket is refused rather
    // than waited on; a named pipe is then opened again as a pipe, waiting for
    // its writer (one opened without blocking reads as empty until a writer
    // comes).
    int fd = ::open(table_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return refusal(shown + " cannot be read: " + std::strerror(errno));
    struct stat info {};
    // A file or a pipe (zcat table.gz | nimparts-combine --check /dev/stdin ...).
    if (fstat(fd, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode))) {
        ::close(fd);
        return refusal(shown + " cannot be read: not a regular file or a pipe");
    }
    if (S_ISFIFO(info.st_mode)) {
        ::close(fd);
        do {
            fd = ::open(table_path.c_str(), O_RDONLY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return refusal(shown + " cannot be read: " + std::strerror(errno));
        if (fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) {
            ::close(fd);
            return refusal(shown + " cannot be read: not a regular file or a pipe");
        }
    } else {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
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
        // "k value" as the tool writes it: plain decimal digits, no sign and no
        // leading zeros, so that every value has one spelling.
        const auto space = line.find(' ');
        const std::string_view text(line);
        const std::string_view index = text.substr(0, std::min(space, text.size()));
        const std::string_view digits = space == std::string::npos ? std::string_view() : text.substr(space + 1);
        if (space == std::string::npos || !canonical_decimal(index) || !canonical_decimal(digits) ||
            index != std::to_string(k)) {
            return refusal(where + " is malformed");
        }
        // A table counts the one partition of 0; undivided sums hold there the
        // number of their representations (a partial file without its manifest).
        if (k == 0 && digits != "1") {
            return refusal(shown + " is not an exact table: " + where.substr(shown.size() + 2) + " is " +
                           std::string(digits) + ", where a table has 1 (undivided partial sums hold there the number "
                           "of their representations)");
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
