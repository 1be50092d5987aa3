// Result files as inputs, the same for both tools: a file and its manifest
// FILE.json, trusted only through the manifest's digest, with every field and
// line checked. nimparts-combine reads what it combines this way, and a run
// reads its finished primes' files this way when it resumes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "io/manifest.hpp"

namespace nimparts {

struct ResultFile {
    std::string path;    // as messages show it
    std::string source;  // as given, to open it again
    Manifest manifest;
    std::vector<std::uint32_t> values;  // one per k = 0 .. n/2 (residues)
};

// The manifest's own fields agree with each other, or what does not.
Step check_manifest(const Manifest& m);

// Every representation adds the one partition of 0, so line 0 of an undivided
// file is the number of representations it covers (modulo PRIME for residues),
// and of a normalized one 1: a free check of the manifest's ranges against the
// lines, which catches a manifest edited to cover other representations even
// where its digest was made to fit. Why value does not fit m, or nothing.
Step line_zero_mismatch(const Manifest& m, std::uint64_t value);

// The file with its manifest PATH.json, checked: a residue file's digest, shape
// and values, read whole (N/2 + 1 words); an exact file's manifest only, for
// its lines (gigabytes at N = 2^22) are read as they are used, line by line,
// each checked against its bound and the whole against the digest. A failure is
// a refusal that names the file.
Result<ResultFile> load_result(const std::string& path);

}  // namespace nimparts
