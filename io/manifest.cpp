// Manifest text and content digests.
#include "io/manifest.hpp"

#include <xxhash.h>

#include <cstdio>
#include <ctime>
#include <new>
#include <nlohmann/json.hpp>

#include "io/json_fields.hpp"

namespace nimparts {

// ordered_json keeps the order of insertion, so the fields appear in the text in the order of
// these statements. Exactly one of primes and prime is written, as parse_manifest expects from the
// exact field.
std::string manifest_text(const Manifest& manifest) {
    nlohmann::ordered_json json;
    json["format"] = manifest_format;
    json["format_version"] = manifest_format_version;
    json["n"] = manifest.n;
    if (manifest.exact) {
        json["exact"] = true;
        json["primes"] = manifest.primes;
    } else {
        json["prime"] = manifest.prime;
    }
    json["m"] = manifest.m;
    json["ranges"] = ranges_json<nlohmann::ordered_json>(manifest.ranges);
    // A set of several ranges, or an empty one, gets no rstart and rend. The parser compares the
    // pair with the list when both are there, so both must come from the same range.
    if (manifest.ranges.size() == 1) {  // a plain range, also as the operands name it
        json["rstart"] = manifest.ranges[0].begin;
        json["rend"] = manifest.ranges[0].end;
    }
    json["normalized"] = manifest.normalized;
    // Zero means no tier, and both fields are then left out; the parser refuses a tier below 1
    // when the field is present.
    if (manifest.tier > 0) {
        json["tier"] = manifest.tier;
        nlohmann::ordered_json classes = nlohmann::ordered_json::array();
        for (const auto& [bits, residue] : manifest.classes) classes.push_back({bits, residue});
        json["classes"] = std::move(classes);
    }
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
    return json.dump(2) + "\n";
}

// Fields are read one by one and the first fault is returned, so no half-filled manifest reaches
// the caller. Fields that are not asked for here are ignored.
Result<Manifest> parse_manifest(const std::string& text) {
    nlohmann::json json;
    if (auto failure = parse_json_strictly(text, json)) return *failure;
    // The readers' messages start with the key, so "n is missing" becomes "field n is missing".
    const auto bad = [](const Failure& field) { return fault("field " + field.message); };
    std::string format;
    if (auto failure = take(string_at(json, "format"), format)) return bad(*failure);
    if (format != manifest_format) return fault("not a result manifest");
    int version = 0;
    if (auto failure = take(whole_number_at<int>(json, "format_version"), version)) return bad(*failure);
    // Only the one version is accepted; a lower number is refused just like a higher one.
    if (version != manifest_format_version) {
        return fault("format version " + std::to_string(version) + " is not known to this tool");
    }
    Manifest manifest;
    if (auto failure = take(whole_number_at<std::int32_t>(json, "n"), manifest.n)) return bad(*failure);
    if (json.contains("exact")) {
        if (auto failure = take(bool_at(json, "exact"), manifest.exact)) return bad(*failure);
    }
    // The flag decides which field is required: an exact manifest without primes fails even if it
    // has a prime.
    if (manifest.exact) {
        if (auto failure = take(whole_numbers_at<std::uint32_t>(json, "primes"), manifest.primes)) return bad(*failure);
    } else {
        if (auto failure = take(whole_number_at<std::uint32_t>(json, "prime"), manifest.prime)) return bad(*failure);
    }
    if (auto failure = take(whole_number_at<std::int32_t>(json, "m"), manifest.m)) return bad(*failure);
    // The set, and the plain range the writer adds beside a set of one range:
    // the two must say the same.
    const bool plain = json.contains("rstart") || json.contains("rend");
    RepRange range{};
    if (plain) {
        if (auto failure = take(whole_number_at<std::int32_t>(json, "rstart"), range.begin)) return bad(*failure);
        if (auto failure = take(whole_number_at<std::int32_t>(json, "rend"), range.end)) return bad(*failure);
    }
    if (json.contains("ranges")) {
        if (auto failure = take(ranges_at(json, "ranges"), manifest.ranges)) return bad(*failure);
        // The list must hold exactly this one range: [[0, 8], [8, 16]] beside rstart 0 and rend 16
        // is refused, although it covers the same numbers.
        if (plain && manifest.ranges != std::vector<RepRange>{range}) {
            return fault("its ranges and its rstart and rend disagree");
        }
    } else if (plain) {  // written before sets of ranges: one range
        // A range with begin at or past end becomes an empty set instead of a stored range.
        if (range.begin < range.end) manifest.ranges.push_back(range);
    } else {
        // The key is known to be absent, so field_at returns its Failure and the get cannot throw.
        return bad(std::get<Failure>(field_at(json, "ranges")));  // missing
    }
    if (auto failure = take(bool_at(json, "normalized"), manifest.normalized)) return bad(*failure);
    if (json.contains("tier")) {
        if (auto failure = take(whole_number_at<int>(json, "tier"), manifest.tier)) return bad(*failure);
        if (manifest.tier < 1) return fault("field tier is not a tier of classes (1 or more)");
        const nlohmann::json* classes = nullptr;
        if (auto failure = take(array_at(json, "classes"), classes)) return bad(*failure);
        for (const auto& entry : *classes) {
            // The order of the tests matters: the size comes before the indexing, and the limit of
            // 40 before the shift, which would be undefined from 64 on. The residue must lie below
            // 2^bits: [3, 5] passes since 5 < 8, and [3, 8] does not.
            if (!entry.is_array() || entry.size() != 2 || !entry[0].is_number_unsigned() ||
                !entry[1].is_number_unsigned() || entry[0].get<std::uint64_t>() > 40 ||
                entry[1].get<std::uint64_t>() >= (std::uint64_t{1} << entry[0].get<std::uint64_t>())) {
                return fault("field classes holds something other than [low bits, residue] pairs");
            }
            manifest.classes.emplace_back(entry[0].get<int>(), entry[1].get<std::int64_t>());
        }
        // A tier's sums are stored undivided, so a file that claims both contradicts itself.
        if (manifest.normalized) return fault("field normalized is true for the sums of a tier of classes");
    }
    if (auto failure = take(whole_number_at<std::int64_t>(json, "lines"), manifest.lines)) return bad(*failure);
    if (auto failure = take(string_at(json, "digest"), manifest.digest)) return bad(*failure);
    // What the file says of how it was made: each optional.
    if (json.contains("engine")) {
        if (auto failure = take(string_at(json, "engine"), manifest.engine)) return bad(*failure);
    }
    // Each key is paired with a pointer to the member it fills. An absent key leaves the member at
    // its default, but one that is present with a bad value still fails the whole parse.
    for (const auto& [key, into] :
         {std::pair{"group", &manifest.group}, std::pair{"threads", &manifest.threads}, std::pair{"ranks", &manifest.ranks}}) {
        if (!json.contains(key)) continue;
        if (auto failure = take(whole_number_at<std::int64_t>(json, key), *into)) return bad(*failure);
    }
    if (json.contains("elapsed_seconds")) {
        // Checked by hand because a fraction is allowed here, unlike in the whole-number fields;
        // an integer passes too.
        if (!json["elapsed_seconds"].is_number()) return fault("field elapsed_seconds is not a number");
        manifest.elapsed_seconds = json["elapsed_seconds"].get<double>();
    }
    for (const auto& [key, into] : {std::pair{"tool_version", &manifest.tool_version}, std::pair{"date", &manifest.date}}) {
        if (!json.contains(key)) continue;
        if (auto failure = take(string_at(json, key), *into)) return bad(*failure);
    }
    if (json.contains("inputs")) {
        const nlohmann::json* inputs = nullptr;
        if (auto failure = take(array_at(json, "inputs"), inputs)) return bad(*failure);
        for (const auto& input : *inputs) {
            if (!input.is_string()) return fault("field inputs holds something other than a digest");
            manifest.inputs.push_back(input.get<std::string>());
        }
    }
    return manifest;
}

ContentDigest::ContentDigest() : state_(XXH3_createState()) {
    // When the constructor throws the destructor does not run, and there is no state to free.
    if (state_ == nullptr) throw std::bad_alloc();
    // A new state has to be reset before its first update.
    XXH3_128bits_reset(static_cast<XXH3_state_t*>(state_));
}

ContentDigest::~ContentDigest() { XXH3_freeState(static_cast<XXH3_state_t*>(state_)); }

// The digest depends on the bytes and their order, not on how they are split: "ab" then "c" gives
// the same as "abc".
void ContentDigest::update(const char* data, std::size_t size) {
    XXH3_128bits_update(static_cast<XXH3_state_t*>(state_), data, size);
}

std::string ContentDigest::finish() {
    // Reading the digest leaves the state as it is, so later updates would continue from the same
    // bytes.
    const XXH128_hash_t hash = XXH3_128bits_digest(static_cast<XXH3_state_t*>(state_));
    char text[48];
    // Each half is padded to 16 hex digits, so the text has a fixed length: 9 characters of
    // prefix, 32 digits and the null make 42, within the 48. Without the padding, leading zeros
    // would be lost and different hashes could print alike.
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
    // gmtime_r fills the local struct rather than a shared one, and its UTC fields are what make
    // the literal Z in the format true.
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

}  // namespace nimparts
