// One shape for every way of building the series F_r of a representation, so
// that the sweep, the memory check and the manifest ask an engine rather than
// know it by name. An engine is registered once (series_engines.cpp) with what
// it can do (supports), what it costs (for --engine=auto), what it needs in
// memory, and prepare: the tables its run shares, made once modulo the prime's
// one Modulus (made by the sweep, params.prime its prime), from which each
// thread makes what it keeps, and then builds one representation or a pair.
//
// Adding an engine: its own files, a value of SeriesEngine below, one entry in
// the registry.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "work/run_types.hpp"
#include "engine/arith/kernels.hpp"
#include "engine/arith/modulus.hpp"

namespace nimparts {

enum class SeriesEngine { passes, exp, exp1 };

// What one thread keeps, and its builders. words holds n + 8 words.
//   single: words[0 .. n] = F_r (the words above n stay zero);
//   pair:   words[2k] = the coefficient of x^(2k) in F_r + F_(r+M/4), k = 0 .. n/2;
//   group:  words[2k] = the same in the sum of F_(r + b M/(2 size)), b < size
//           (size 4, 8 or 16, r < M/(2 size)).
// An engine sets only the builders of the item sizes it takes.
struct SeriesThread {
    std::function<void(std::int32_t r, std::vector<std::uint32_t>& words)> single;
    std::function<void(std::int32_t r, std::vector<std::uint32_t>& words)> pair;
    std::function<void(int size, std::int32_t r, std::vector<std::uint32_t>& words)> group;
    // The item of `size` (1, 2 or a group's size) that starts at r.
    void item(int size, std::int32_t r, std::vector<std::uint32_t>& words) const {
        if (size >= 4) {
            group(size, r, words);
        } else if (size == 2) {
            pair(r, words);
        } else {
            single(r, words);
        }
    }
};

// What a run shares, made once: each thread calls make_thread (which may throw
// std::bad_alloc) for its own state.
struct SeriesRun {
    std::function<SeriesThread()> make_thread;
};

struct SeriesEngineEntry {
    SeriesEngine id;
    const char* name;     // as --engine= and the manifest name it
    const char* summary;  // one line for --help: how it builds, and what it needs
    // Why it cannot build this run's series ("needs PRIME > N, ..."), or nullopt.
    std::optional<std::string> (*refusal)(const RunParams& params);
    // The largest item it builds: 1 (representations), 2 (pairs), 4, 8 or 16 (groups).
    int max_group;
    // Estimated nanoseconds per representation when built in items of `group`
    // representations, for --engine=auto and --group=auto.
    double (*cost)(const RunParams& params, const Kernels& kernels, int group);
    // Bytes each thread adds beyond its row and word buffer, and bytes shared by
    // all threads, for a run whose largest items have `group` representations.
    std::uint64_t (*thread_bytes)(const RunParams& params, int group);
    std::uint64_t (*shared_bytes)(const RunParams& params, int group);
    SeriesRun (*prepare)(const RunParams& params, const Modulus& modulus, const Kernels& kernels, int group);
};

const std::vector<SeriesEngineEntry>& series_engines();
const SeriesEngineEntry& series_engine(SeriesEngine id);
const SeriesEngineEntry* series_engine_named(std::string_view name);

// The largest item size up to `group` (1, 2, 4, 8 or 16) that the engine builds and
// the run's M allows: groups of g need M >= 2g, pairs M >= 4 (grouping.hpp,
// pairing.hpp).
int supported_group(const RunParams& params, SeriesEngine engine, int group);
// The item size estimated fastest for the engine (--group=auto).
int choose_group(const RunParams& params, const Kernels& kernels, SeriesEngine engine);

// The supported engine estimated fastest for the run (--engine=auto), each
// engine at the item size it would take: `group`, or its fastest (nullopt).
SeriesEngine choose_engine(const RunParams& params, const Kernels& kernels, std::optional<int> group = std::nullopt);

}  // namespace nimparts
