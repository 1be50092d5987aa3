// Manifest text and content digests.
#include "driver/manifest.hpp"

#include <xxhash.h>

#include <cstdio>
#include <ctime>
#include <new>
#include <nlohmann/json.hpp>

#include "driver/json_fields.hpp"

namespace nimparts {

// Turns a run's record into indented JSON and back, and makes the digest and time strings that
// such a record can hold. The writer and the reader share their key names, the format name and the
// format version, so a change to one needs the same change in the other. The reader throws
// internally on a bad field but hands its caller either a complete record or a sentence saying
// what is wrong. Content is hashed piece by piece through one streaming state, and digest_of wraps
// that for text already in memory.
std::string manifest_text(const Manifest& manifest) {
    nlohmann::ordered_json json;
    json["format"] = manifest_format;
    json["format_version"] = manifest_format_version;
    json["n"] = manifest.n;
    // The reader looks at "exact" to decide between "primes" and "prime", so exactly one of the
    // two is written.
    if (manifest.exact) {
        json["exact"] = true;
        json["primes"] = manifest.primes;
    } else {
        json["prime"] = manifest.prime;
    }
    json["m"] = manifest.m;
    json["ranges"] = ranges_json<nlohmann::ordered_json>(manifest.ranges);
    if (manifest.ranges.size() == 1) {  // a plain range, also as the operands name it
        json["rstart"] = manifest.ranges[0].begin;
        json["rend"] = manifest.ranges[0].end;
    }
    json["normalized"] = manifest.normalized;
    json["lines"] = manifest.lines;
    json["digest"] = manifest.digest;
    json["engine"] = manifest.engine;
    if (manifest.group > 0) json["group"] = manifest.group;
    json["threads"] = manifest.threads;
    if (manifest.ranks > 0) json["ranks"] = manifest.ranks;
    json["elapsed_seconds"] = manifest.elapsed_seconds;
    json["tool_version"] = manifest.tool_version;
    json["date"] = manifest.date;
    if (!manifest.inputs.empty()) json["inputs"] = manifest.inputs;
    // ordered_json keeps insertion order, so the assignments above fix the order of the fields in
    // the file. dump throws on a string that is not valid UTF-8, and that passes to the caller.
    return json.dump(2) + "\n";
}

std::variant<Manifest, std::string> parse_manifest(const std::string& text) {
    // With exceptions switched off, a syntax error comes back as a discarded value, tested next.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::string("not JSON");
    try {
        if (json.at("format").get<std::string>() != manifest_format) return std::string("not a result manifest");
        // Checked before the other fields, so that a file of another version is reported as such
        // and not as one with missing fields.
        const int version = whole_number_at<int>(json, "format_version");
        if (version != manifest_format_version) {
            return "format version " + std::to_string(version) + " is not known to this tool";
        }
        Manifest manifest;
        manifest.n = whole_number_at<std::int32_t>(json, "n");
        // value() falls back only when the key is absent; a key of the wrong type still throws and
        // ends in the handler below.
        manifest.exact = json.value("exact", false);
        if (manifest.exact) {
            for (const auto& prime : json.at("primes")) manifest.primes.push_back(whole_number_in<std::uint32_t>(prime, "primes"));
        } else {
            manifest.prime = whole_number_at<std::uint32_t>(json, "prime");
        }
        manifest.m = whole_number_at<std::int32_t>(json, "m");
        if (json.contains("ranges")) {
            manifest.ranges = ranges_at(json, "ranges");
        } else {  // written before sets of ranges: one range
            const auto rstart = whole_number_at<std::int32_t>(json, "rstart");
            const auto rend = whole_number_at<std::int32_t>(json, "rend");
            // An old file with rstart 5 and rend 5 gives no ranges at all, while 0 and 10 give the
            // single range [0, 10).
            if (rstart < rend) manifest.ranges.push_back({rstart, rend});
        }
        manifest.normalized = json.at("normalized").get<bool>();
        manifest.lines = whole_number_at<std::int64_t>(json, "lines");
        manifest.digest = json.at("digest").get<std::string>();
        manifest.engine = json.value("engine", std::string());
        // Read through whole_number_at because the library's own conversion would quietly cut 2.5
        // down to 2.
        if (json.contains("threads")) manifest.threads = whole_number_at<std::int64_t>(json, "threads");
        if (json.contains("ranks")) manifest.ranks = whole_number_at<std::int64_t>(json, "ranks");
        manifest.elapsed_seconds = json.value("elapsed_seconds", 0.0);
        manifest.tool_version = json.value("tool_version", std::string());
        manifest.date = json.value("date", std::string());
        if (json.contains("inputs")) manifest.inputs = json.at("inputs").get<std::vector<std::string>>();
        return manifest;
    } catch (const nlohmann::json::exception& failure) {
        return std::string("missing or malformed field (") + failure.what() + ")";
    } catch (const JsonNumberError& failure) {
        // The exception text begins with the key, giving for example "field n is not a whole
        // number in range".
        return std::string("field ") + failure.what();
    }
}

ContentDigest::ContentDigest() : state_(XXH3_createState()) {
    // xxHash reports a failed allocation with a null pointer; the reset below must come before the
    // first update.
    if (state_ == nullptr) throw std::bad_alloc();
    XXH3_128bits_reset(static_cast<XXH3_state_t*>(state_));
}

ContentDigest::~ContentDigest() { XXH3_freeState(static_cast<XXH3_state_t*>(state_)); }

// How the data is cut into calls does not matter: "ab" then "c" hashes the same as "abc".
void ContentDigest::update(const char* data, std::size_t size) {
    XXH3_128bits_update(static_cast<XXH3_state_t*>(state_), data, size);
}

std::string ContentDigest::finish() {
    const XXH128_hash_t hash = XXH3_128bits_digest(static_cast<XXH3_state_t*>(state_));
    // The text takes 9 characters of prefix, 32 hex digits and the terminator, 42 in all. Zero
    // padding keeps the width fixed, so digests can be compared as strings.
    char text[48];
    std::snprintf(text, sizeof text, "xxh3-128:%016llx%016llx", static_cast<unsigned long long>(hash.high64),
                  static_cast<unsigned long long>(hash.low64));
    return text;
}

std::string digest_of(const std::string& bytes) {
    ContentDigest digest;
    digest.update(bytes.data(), bytes.size());
    return digest.finish();
}

std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

}  // namespace nimparts
