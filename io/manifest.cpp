// Manifest text and content digests.
#include "io/manifest.hpp"

#include <xxhash.h>

#include <cstdio>
#include <ctime>
#include <new>
#include <nlohmann/json.hpp>

#include "io/json_fields.hpp"

namespace nimparts {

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
    if (manifest.ranges.size() == 1) {  // a plain range, also as the operands name it
        json["rstart"] = manifest.ranges[0].begin;
        json["rend"] = manifest.ranges[0].end;
    }
    json["normalized"] = manifest.normalized;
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

Result<Manifest> parse_manifest(const std::string& text) {
    nlohmann::json json;
    if (auto failure = parse_json_strictly(text, json)) return *failure;
    try {
        if (string_at(json, "format") != manifest_format) return fault("not a result manifest");
        const int version = whole_number_at<int>(json, "format_version");
        if (version != manifest_format_version) {
            return fault("format version " + std::to_string(version) + " is not known to this tool");
        }
        Manifest manifest;
        manifest.n = whole_number_at<std::int32_t>(json, "n");
        manifest.exact = json.contains("exact") && bool_at(json, "exact");
        if (manifest.exact) {
            manifest.primes = whole_numbers_at<std::uint32_t>(json, "primes");
        } else {
            manifest.prime = whole_number_at<std::uint32_t>(json, "prime");
        }
        manifest.m = whole_number_at<std::int32_t>(json, "m");
        // The set, and the plain range the writer adds beside a set of one range:
        // the two must say the same.
        const bool plain = json.contains("rstart") || json.contains("rend");
        RepRange range{};
        if (plain) range = {whole_number_at<std::int32_t>(json, "rstart"), whole_number_at<std::int32_t>(json, "rend")};
        if (json.contains("ranges")) {
            manifest.ranges = ranges_at(json, "ranges");
            if (plain && manifest.ranges != std::vector<RepRange>{range}) {
                return fault("its ranges and its rstart and rend disagree");
            }
        } else if (plain) {  // written before sets of ranges: one range
            if (range.begin < range.end) manifest.ranges.push_back(range);
        } else {
            field_at(json, "ranges");  // reported as missing
        }
        manifest.normalized = bool_at(json, "normalized");
        if (json.contains("tier")) {
            manifest.tier = whole_number_at<int>(json, "tier");
            if (manifest.tier < 1) throw JsonFieldError("tier is not a tier of classes (1 or more)");
            for (const auto& entry : array_at(json, "classes")) {
                if (!entry.is_array() || entry.size() != 2 || !entry[0].is_number_unsigned() ||
                    !entry[1].is_number_unsigned() || entry[0].get<std::uint64_t>() > 40 ||
                    entry[1].get<std::uint64_t>() >= (std::uint64_t{1} << entry[0].get<std::uint64_t>())) {
                    throw JsonFieldError("classes holds something other than [low bits, residue] pairs");
                }
                manifest.classes.emplace_back(entry[0].get<int>(), entry[1].get<std::int64_t>());
            }
            if (manifest.normalized) throw JsonFieldError("normalized is true for the sums of a tier of classes");
        }
        manifest.lines = whole_number_at<std::int64_t>(json, "lines");
        manifest.digest = string_at(json, "digest");
        if (json.contains("engine")) manifest.engine = string_at(json, "engine");
        if (json.contains("group")) manifest.group = whole_number_at<std::int64_t>(json, "group");
        if (json.contains("threads")) manifest.threads = whole_number_at<std::int64_t>(json, "threads");
        if (json.contains("ranks")) manifest.ranks = whole_number_at<std::int64_t>(json, "ranks");
        if (json.contains("elapsed_seconds")) {
            if (!json["elapsed_seconds"].is_number()) throw JsonFieldError("elapsed_seconds is not a number");
            manifest.elapsed_seconds = json["elapsed_seconds"].get<double>();
        }
        if (json.contains("tool_version")) manifest.tool_version = string_at(json, "tool_version");
        if (json.contains("date")) manifest.date = string_at(json, "date");
        if (json.contains("inputs")) {
            for (const auto& input : array_at(json, "inputs")) {
                if (!input.is_string()) throw JsonFieldError("inputs holds something other than a digest");
                manifest.inputs.push_back(input.get<std::string>());
            }
        }
        return manifest;
    } catch (const JsonFieldError& failure) {
        return fault(std::string("field ") + failure.what());
    }
}

ContentDigest::ContentDigest() : state_(XXH3_createState()) {
    if (state_ == nullptr) throw std::bad_alloc();
    XXH3_128bits_reset(static_cast<XXH3_state_t*>(state_));
}

ContentDigest::~ContentDigest() { XXH3_freeState(static_cast<XXH3_state_t*>(state_)); }

void ContentDigest::update(const char* data, std::size_t size) {
    XXH3_128bits_update(static_cast<XXH3_state_t*>(state_), data, size);
}

std::string ContentDigest::finish() {
    const XXH128_hash_t hash = XXH3_128bits_digest(static_cast<XXH3_state_t*>(state_));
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
