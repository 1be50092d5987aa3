// Checkpoint text: JSON, with an XXH3-128 digest over the compact form of
// everything else, so that any damage is found before a run trusts it.
#include "driver/checkpoint.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "driver/json_fields.hpp"
#include "driver/manifest.hpp"
#include "driver/text.hpp"

namespace nimparts {

namespace {

nlohmann::ordered_json body_of(const Checkpoint& c) {
    nlohmann::ordered_json json;
    json["format"] = checkpoint_format;
    json["format_version"] = checkpoint_format_version;
    json["n"] = c.n;
    json["prime"] = c.prime;
    json["m"] = c.m;
    json["ranges"] = ranges_json<nlohmann::ordered_json>(c.ranges);
    json["done"] = ranges_json<nlohmann::ordered_json>(c.done);
    json["sums"] = c.sums;
    return json;
}

}  // namespace

std::string checkpoint_text(const Checkpoint& checkpoint) {
    nlohmann::ordered_json json = body_of(checkpoint);
    const std::string digest = digest_of(json.dump());
    json["digest"] = digest;
    return json.dump() + "\n";
}

std::variant<Checkpoint, std::string> parse_checkpoint(const std::string& text) {
    const nlohmann::ordered_json json = nlohmann::ordered_json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::string("it is not JSON");
    Checkpoint c;
    try {
        if (json.at("format").get<std::string>() != checkpoint_format) return std::string("it is not a checkpoint");
        const int version = whole_number_at<int>(json, "format_version");
        if (version != checkpoint_format_version) {
            return "its format version " + std::to_string(version) + " is not known to this tool";
        }
        c.n = whole_number_at<std::int32_t>(json, "n");
        c.prime = whole_number_at<std::uint32_t>(json, "prime");
        c.m = whole_number_at<std::int32_t>(json, "m");
        c.ranges = ranges_at(json, "ranges");
        c.done = ranges_at(json, "done");
        for (const auto& value : json.at("sums")) c.sums.push_back(whole_number_in<std::uint32_t>(value, "sums"));
        if (json.at("digest").get<std::string>() != digest_of(body_of(c).dump())) {
            return std::string("its digest does not match its contents");
        }
    } catch (const nlohmann::json::exception&) {
        return std::string("a field is missing or malformed");
    } catch (const JsonNumberError& failure) {
        return std::string("its field ") + failure.what();
    }
    // The digest matched; the contents must still make sense.
    if (c.n < 0 || c.sums.size() != static_cast<std::size_t>(c.n / 2) + 1) return std::string("its sums have the wrong length");
    for (std::uint32_t value : c.sums) {
        if (value >= c.prime) return std::string("a sum is not a residue");
    }
    std::int64_t previous_end = 0;
    for (const RepRange& range : c.done) {
        if (range.begin < previous_end || range.end <= range.begin) {
            return std::string("its finished ranges are out of order");
        }
        previous_end = range.end;
    }
    if (!subtract_ranges(c.done, c.ranges).empty()) return std::string("it has finished ranges outside its run");
    return c;
}

std::optional<std::string> checkpoint_mismatch(const Checkpoint& c, const RunParams& params,
                                               const std::vector<RepRange>& set) {
    auto differs = [](const char* what, std::int64_t theirs, std::int64_t ours) {
        return std::string("its ") + what + " is " + std::to_string(theirs) + ", this run's is " + std::to_string(ours);
    };
    if (c.n != params.n) return differs("N", c.n, params.n);
    if (c.prime != params.prime) return differs("PRIME", c.prime, params.prime);
    if (c.m != params.m) return differs("M", c.m, params.m);
    if (c.ranges != set) {
        return "its representations are " + ranges_text(c.ranges) + ", this run's are " + ranges_text(set);
    }
    return std::nullopt;
}

}  // namespace nimparts
