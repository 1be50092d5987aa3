// The checks, the lines and the commit of a result file.
#include "io/result_writer.hpp"

#include "io/process_cleanup.hpp"

#include <charconv>
#include <variant>

namespace nimparts {

namespace {

// At most 20 characters for k and 20 for the value: the line always fits.
constexpr std::size_t residue_line_capacity = 48;

// "k value\n" into line; its length.
std::size_t residue_line(char* line, std::int64_t k, std::uint64_t value) {
    // to_chars adds no terminating null, so the returned length is the line's only end: k = 12
    // with value 345 gives "12 345\n" and 7.
    char* end = std::to_chars(line, line + 21, k).ptr;
    *end++ = ' ';
    end = std::to_chars(end, end + 21, value).ptr;
    *end++ = '\n';
    return static_cast<std::size_t>(end - line);
}

}  // namespace

std::string residue_lines_text(const std::vector<std::uint32_t>& values) {
    std::string text;
    // Room for a 10-digit value, a space, a newline and four digits of k; longer lines only make
    // the string grow.
    text.reserve(values.size() * 16);
    char line[residue_line_capacity];
    for (std::size_t k = 0; k < values.size(); ++k) {
        text.append(line, residue_line(line, static_cast<std::int64_t>(k), values[k]));
    }
    return text;
}

// The same bytes go to the file and to the digest, in the same order, so the digest describes the
// file. A write error is not returned from here: it stays in file_ and shows through failed(),
// which commit asks once fill is done.
void ResultLines::residue(std::int64_t k, std::uint64_t value) {
    char line[residue_line_capacity];
    const std::size_t size = residue_line(line, k, value);
    file_.write(line, size);
    digest_.update(line, size);
    ++lines_;
}

// decimal can be of any length, so the line is built in a string and not in residue's fixed
// buffer. The digits are copied as given, unchecked.
void ResultLines::integer(std::int64_t k, std::string_view decimal) {
    line_ = std::to_string(k);
    line_ += ' ';
    line_ += decimal;
    line_ += '\n';
    file_.write(line_.data(), line_.size());
    digest_.update(line_.data(), line_.size());
    ++lines_;
}

WrittenResult ResultLines::finish() {
    WrittenResult written;
    written.digest = digest_.finish();
    written.lines = lines_;
    return written;
}

Step ResultWriter::prepare(const std::string& out, bool manifest_wanted, const AliasCheck& aliases) {
    // Standard output is the descriptor it names: written where it stands.
    out_ = out.empty() ? std::string("/dev/stdout") : out;
    shown_ = out.empty() ? std::string("standard output") : out;
    const auto prepared = prepare_output(out_);
    if (const auto* failure = std::get_if<Failure>(&prepared)) return cannot_write(shown_, failure->message);
    target_ = std::get<OutputTarget>(prepared);
    with_manifest_ = manifest_wanted && target_.replace;
    manifest_path_ = manifest_path_for(out_);
    std::vector<NamedPath> written = {{"OUT " + printable(out_), out_}};
    if (with_manifest_) written.push_back({"its manifest " + printable(manifest_path_), manifest_path_});
    if (target_.replace) {
        const std::string lock = lock_path_for(target_.path);
        written.push_back({"the lock file " + printable(lock), lock});
    }
    if (aliases) {
        if (auto clash = aliases(written)) return clash;
    }
    if (with_manifest_) {
        const auto manifest = prepare_output(manifest_path_);
        if (const auto* failure = std::get_if<Failure>(&manifest)) return cannot_write(manifest_path_, failure->message);
    }
    if (auto refused = lock_.acquire(target_)) {
        if (refused->kind == FailureKind::lock_held) return refusal("cannot write " + printable(shown_) + ": " + refused->message);
        return cannot_write(shown_, refused->message);
    }
    return std::nullopt;
}

Step ResultWriter::commit(const std::function<Step(ResultLines&)>& fill, const ManifestOf& manifest_of) {
    OutputFile result(target_);
    if (auto failure = result.open()) return cannot_write(shown_, failure->message);
    ResultLines lines(result);
    if (auto failure = fill(lines)) return failure;  // the unfinished file goes with `result`
    if (lines.failed()) return cannot_write(shown_, result.error()->message);
    const std::string manifest = manifest_of(lines.finish());
    std::vector<OutputFile*> files = {&result};
    std::optional<OutputFile> manifest_file;
    if (with_manifest_) {
        const auto target = prepare_output(manifest_path_);
        if (const auto* failure = std::get_if<Failure>(&target)) return cannot_write(manifest_path_, failure->message);
        manifest_file.emplace(std::get<OutputTarget>(target));
        if (auto failure = manifest_file->open()) return cannot_write(manifest_path_, failure->message);
        manifest_file->write(manifest.data(), manifest.size());
        files.push_back(&*manifest_file);
    }
    // Once both are in place the run has succeeded, whatever signal comes next.
    return finish_together(files, {shown_, manifest_path_}, ignore_stops);
}

}  // namespace nimparts
