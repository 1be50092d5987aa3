// The manifest beside a result file, OUT.json: what the file holds (N, PRIME, the
// representation range, whether it is normalized), a digest of its bytes, and how
// it was made. Combining runs trusts a file only through its manifest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "io/failure.hpp"
#include "work/run_types.hpp"

namespace nimparts {

inline constexpr const char* manifest_format = "nimparts-result";
inline constexpr int manifest_format_version = 1;

struct Manifest {
    std::int32_t n = 0;
    std::uint32_t prime = 0;       // 0 for exact values
    std::int32_t m = 1;
    std::vector<RepRange> ranges;  // the representations the file covers
    bool normalized = false;
    bool exact = false;                // integers, not residues
    std::vector<std::uint32_t> primes;  // for exact values: the primes they were rebuilt from
    // Residues of one tier of an exact run's classes of representations: the
    // tier (0: none, every representation of ranges) and its classes, each as
    // [low bits, residue] (r = residue modulo 2^low bits).
    int tier = 0;
    std::vector<std::pair<int, std::int64_t>> classes;
    std::int64_t lines = 0;
    std::string digest;  // "xxh3-128:" and 32 hexadecimal digits
    // The engines of the run's primes ("passes", "exp", "exp1", joined by "+"
    // where an exact run used several), or "combine" for a combined file.
    std::string engine;
    std::int64_t group = 0;           // the largest items the sweep built (1, 2, 4, 8, 16); 0: not a run
    std::int64_t threads = 0;         // per process
    std::int64_t ranks = 0;           // MPI processes, 0 for a plain run
    double elapsed_seconds = 0;
    std::string tool_version;
    std::string date;                 // UTC, ISO 8601
    std::vector<std::string> inputs;  // for a combined file: the digests it came from
};

inline std::string manifest_path_for(const std::string& out) { return out + ".json"; }

std::string manifest_text(const Manifest& manifest);
// The manifest, or what is wrong with the text.
Result<Manifest> parse_manifest(const std::string& text);

// XXH3-128 over a stream of bytes, written as "xxh3-128:<hex>".
class ContentDigest {
public:
    ContentDigest();
    ~ContentDigest();
    ContentDigest(const ContentDigest&) = delete;
    ContentDigest& operator=(const ContentDigest&) = delete;
    void update(const char* data, std::size_t size);
    std::string finish();

private:
    void* state_;
};

std::string digest_of(const std::string& bytes);

// The current time as UTC ISO 8601, e.g. 2026-12-21T09:30:00Z.
std::string utc_now();

}  // namespace nimparts
