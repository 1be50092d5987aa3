// One result file and its manifest, for both tools: checked before any work
// (OUT can be written, its manifest too, none of the files is one the caller
// also uses, no other run holds OUT), then written line by line with a digest
// and committed, OUT and OUT.json both synced before either replaces its old
// file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/failure.hpp"
#include "io/manifest.hpp"
#include "io/output_file.hpp"
#include "io/output_lock.hpp"

namespace nimparts {

// A file with the words that name it in a message ("OUT x", "the checkpoint y").
struct NamedPath {
    std::string label;
    std::string path;
};

struct WrittenResult {
    std::string digest;  // of the bytes written
    std::int64_t lines = 0;
    double elapsed_seconds = 0;  // as the summary line shows it (nimparts)
};

// The lines "k value" of residues, k = 0, 1, ..., exactly as a result file holds
// them (for a file written whole, as a finished prime's is).
std::string residue_lines_text(const std::vector<std::uint32_t>& values);

// Writes "k value" lines into a result file, each counted into its digest.
class ResultLines {
public:
    explicit ResultLines(OutputFile& file) : file_(file) {}
    void residue(std::int64_t k, std::uint64_t value);
    void integer(std::int64_t k, std::string_view decimal);
    bool failed() const { return file_.error().has_value(); }
    // The digest and the count of what was written.
    WrittenResult finish();

private:
    OutputFile& file_;
    ContentDigest digest_;
    std::int64_t lines_ = 0;
    std::string line_;
};

class ResultWriter {
public:
    // Given the files this writer will write, labelled, the caller's own checks
    // that none of them is a file it also uses.
    using AliasCheck = std::function<Step(const std::vector<NamedPath>& written)>;
    // The manifest's text once the lines are written; may print (the summary).
    using ManifestOf = std::function<std::string(const WrittenResult&)>;

    // out: a path, or empty for standard output. A manifest goes only beside a
    // regular OUT, replaced whole, and only when wanted.
    Step prepare(const std::string& out, bool manifest_wanted, const AliasCheck& aliases);
    bool with_manifest() const { return with_manifest_; }

    // fill writes the lines; a failure it returns leaves every old file as it was.
    Step commit(const std::function<Step(ResultLines&)>& fill, const ManifestOf& manifest_of);

private:
    std::string out_, shown_, manifest_path_;
    OutputTarget target_;
    bool with_manifest_ = false;
    OutputLock lock_;
};

}  // namespace nimparts
