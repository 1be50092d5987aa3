// Fields of the JSON files the tools write (checkpoints, manifests). Whole
// numbers: one that is not an integer, or does not fit the field, is damage to
// report, never something to round or narrow into a plausible value. Sets of
// representations: [[begin, end], ...].
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/run_types.hpp"

namespace nimparts {

struct JsonNumberError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <class Integer, class Json>
Integer whole_number_in(const Json& value, const std::string& field) {
    const auto fail = [&]() -> Integer {
        throw JsonNumberError(field + " is not a whole number in range");
    };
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
Integer whole_number_at(const Json& object, const char* key) {
    return whole_number_in<Integer>(object.at(key), key);
}

template <class Json>
Json ranges_json(const std::vector<RepRange>& ranges) {
    Json list = Json::array();
    for (const RepRange& range : ranges) list.push_back({range.begin, range.end});
    return list;
}

template <class Json>
std::vector<RepRange> ranges_at(const Json& object, const char* key) {
    std::vector<RepRange> ranges;
    for (const auto& range : object.at(key)) {
        if (!range.is_array() || range.size() != 2) throw JsonNumberError(std::string(key) + " holds a range that is not a pair");
        ranges.push_back({whole_number_in<std::int32_t>(range.at(0), key), whole_number_in<std::int32_t>(range.at(1), key)});
    }
    return ranges;
}

}  // namespace nimparts
