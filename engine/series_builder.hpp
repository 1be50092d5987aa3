// One shape for every way of building the series F_r of a representation, so
// that the sweep, the memory check and the manifest ask an engine rather than
// know it by name. An engine is registered once (series_engines.cpp) with what
// it can do (supports), what it costs (for --engine=auto), what it needs in
// memory, and prepare: the tables its run shares, made once, from which each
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

#include "engine/run_types.hpp"
#include "engine/vector_path.hpp"

namespace nimparts {

enum class SeriesEngine { passes, exp, exp_one_prime };

// What one thread keeps, and its two builders. words holds n + 8 words.
//   single: words[0 .. n] = F_r (the words above n stay zero);
//   pair:   words[2k] = the coefficient of x^(2k) in F_r + F_(r+M/4), k = 0 .. n/2.
struct SeriesThread {
    std::function<void(std::int32_t r, std::vector<std::uint32_t>& words)> single;
    std::function<void(std::int32_t r, std::vector<std::uint32_t>& words)> pair;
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
    // Estimated nanoseconds per representation, for --engine=auto.
    double (*cost)(const RunParams& params, VectorPath path);
    // Bytes each thread adds beyond its row and word buffer, and bytes shared by
    // all threads; pairs: whether the run builds pairs.
    std::uint64_t (*thread_bytes)(const RunParams& params, bool pairs);
    std::uint64_t (*shared_bytes)(const RunParams& params, bool pairs);
    SeriesRun (*prepare)(const RunParams& params, VectorPath path, bool pairs);
};

const std::vector<SeriesEngineEntry>& series_engines();
const SeriesEngineEntry& series_engine(SeriesEngine id);
const SeriesEngineEntry* series_engine_named(std::string_view name);

// The supported engine estimated fastest for the run (--engine=auto).
SeriesEngine choose_engine(const RunParams& params, VectorPath path);

}  // namespace nimparts
