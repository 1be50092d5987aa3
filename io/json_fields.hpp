// Fields of the JSON files the tools write (checkpoints, manifests), read so
// that whatever is wrong is reported by the field's name. Whole numbers: one
// that is not an integer, or does not fit the field, is damage to report, never
// something to round or narrow into a plausible value. Sets of representations:
// [[begin, end], ...].
#pragma once

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "io/failure.hpp"
#include "work/run_types.hpp"

namespace nimparts {

// Parses text as JSON, refusing a key given twice in one object (a parser keeps
// one of them silently, so a file could say two things). Nothing on success;
// text that is not a JSON object is a failure of kind not_json.
template <class Json>
Step parse_json_strictly(const std::string& text, Json& json) {
    std::vector<std::set<std::string>> keys;
    std::string repeated;
    json = Json::parse(
        text,
        [&](int, typename Json::parse_event_t event, Json& parsed) {
            if (event == Json::parse_event_t::object_start) keys.emplace_back();
            if (event == Json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
            if (event == Json::parse_event_t::key && !keys.empty() && !keys.back().insert(parsed.dump()).second &&
                repeated.empty()) {
                const std::string quoted = parsed.dump();  // control characters escaped
                repeated = quoted.substr(1, quoted.size() - 2);
            }
            return true;
        },
        false);
    if (json.is_discarded() || !json.is_object()) return fault("not JSON", FailureKind::not_json);
    if (!repeated.empty()) return fault("field " + repeated + " is given twice");
    return std::nullopt;
}

// The readers of single fields: the value, or a failure whose message names the
// field in the tool's own words ("n is missing"); the caller says whose field.
template <class Json>
Result<const Json*> field_at(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return fault(std::string(key) + " is missing");
    return &*found;
}

template <class Json>
Result<std::string> string_at(const Json& object, const char* key) {
    auto field = field_at(object, key);
    if (auto* failure = std::get_if<Failure>(&field)) return std::move(*failure);
    const Json& value = *std::get<const Json*>(field);
    if (!value.is_string()) return fault(std::string(key) + " is not a string");
    return value.template get<std::string>();
}

template <class Json>
Result<bool> bool_at(const Json& object, const char* key) {
    auto field = field_at(object, key);
    if (auto* failure = std::get_if<Failure>(&field)) return std::move(*failure);
    const Json& value = *std::get<const Json*>(field);
    if (!value.is_boolean()) return fault(std::string(key) + " is not true or false");
    return value.template get<bool>();
}

template <class Json>
Result<const Json*> array_at(const Json& object, const char* key) {
    auto field = field_at(object, key);
    if (auto* failure = std::get_if<Failure>(&field)) return std::move(*failure);
    if (!std::get<const Json*>(field)->is_array()) return fault(std::string(key) + " is not a list");
    return field;
}

template <class Integer, class Json>
Result<Integer> whole_number_in(const Json& value, const std::string& field) {
    const auto fail = [&]() -> Result<Integer> { return fault(field + " is not a whole number in range"); };
    if (!value.is_number_integer()) return fail();
    constexpr auto low = static_cast<std::int64_t>(std::numeric_limits<Integer>::min());
    constexpr auto high = static_cast<std::uint64_t>(std::numeric_limits<Integer>::max());
    if (value.is_number_unsigned()) {
        const auto number = value.template get<std::uint64_t>();
        if (number > high) return fail();
        return static_cast<Integer>(number);
    }
    const auto number = value.template get<std::int64_t>();
    if (number < low || (number > 0 && static_cast<std::uint64_t>(number) > high)) return fail();
    return static_cast<Integer>(number);
}

template <class Integer, class Json>
Result<Integer> whole_number_at(const Json& object, const char* key) {
    auto field = field_at(object, key);
    if (auto* failure = std::get_if<Failure>(&field)) return std::move(*failure);
    return whole_number_in<Integer>(*std::get<const Json*>(field), key);
}

template <class Integer, class Json>
Result<std::vector<Integer>> whole_numbers_at(const Json& object, const char* key) {
    auto list = array_at(object, key);
    if (auto* failure = std::get_if<Failure>(&list)) return std::move(*failure);
    std::vector<Integer> numbers;
    for (const auto& value : *std::get<const Json*>(list)) {
        auto number = whole_number_in<Integer>(value, key);
        if (auto* failure = std::get_if<Failure>(&number)) return std::move(*failure);
        numbers.push_back(std::get<Integer>(number));
    }
    return numbers;
}

// Moves what a reader read into `into`: nothing, or the reader's failure.
template <class Value, class Into>
Step take(Result<Value> read, Into& into) {
    if (auto* failure = std::get_if<Failure>(&read)) return std::move(*failure);
    into = std::move(std::get<Value>(read));
    return std::nullopt;
}

template <class Json>
Json ranges_json(const std::vector<RepRange>& ranges) {
    Json list = Json::array();
    for (const RepRange& range : ranges) list.push_back({range.begin, range.end});
    return list;
}

template <class Json>
Result<std::vector<RepRange>> ranges_at(const Json& object, const char* key) {
    auto list = array_at(object, key);
    if (auto* failure = std::get_if<Failure>(&list)) return std::move(*failure);
    std::vector<RepRange> ranges;
    for (const auto& range : *std::get<const Json*>(list)) {
        if (!range.is_array() || range.size() != 2) return fault(std::string(key) + " holds a range that is not a pair");
        RepRange read{};
        if (auto failure = take(whole_number_in<std::int32_t>(range.at(0), key), read.begin)) return *failure;
        if (auto failure = take(whole_number_in<std::int32_t>(range.at(1), key), read.end)) return *failure;
        ranges.push_back(read);
    }
    return ranges;
}

}  // namespace nimparts
