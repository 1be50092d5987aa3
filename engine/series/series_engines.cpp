// The registry of series engines: the one place that lists them.
#include <algorithm>
#include <stdexcept>

#include "engine/series/exp_builder.hpp"
#include "engine/series/grouping.hpp"
#include "engine/series/pairing.hpp"
#include "engine/series/passes_builder.hpp"
#include "engine/series/series_builder.hpp"

namespace nimparts {

// Keeps the table of engine entries and answers from it: lookup by id or name, the largest item
// size a run allows, and the size and engine with the lowest estimate. The choosers work only
// through the entries' refusal and cost functions. The table is a function-local static, built on
// the first call, so the references and pointers handed out point into one lasting vector.
const std::vector<SeriesEngineEntry>& series_engines() {
    static const std::vector<SeriesEngineEntry> engines = {passes_engine(), exp_engine(), exp1_engine()};
    return engines;
}

const SeriesEngineEntry& series_engine(SeriesEngine id) {
    for (const SeriesEngineEntry& entry : series_engines()) {
        if (entry.id == id) return entry;
    }
    throw std::logic_error("unregistered series engine");
}

const SeriesEngineEntry* series_engine_named(std::string_view name) {
    for (const SeriesEngineEntry& entry : series_engines()) {
        if (name == entry.name) return &entry;
    }
    return nullptr;
}

int supported_group(const RunParams& params, SeriesEngine engine, int group) {
    // Clamping to the engine first turns a request for 16 with max_group 2 into 2, which skips the
    // loop and ends as a pair or a single.
    group = std::min(group, series_engine(engine).max_group);
    for (int size : {16, 8, 4}) {
        if (group >= size && grouping_supported(params, size)) return size;
    }
    if (group >= 2 && pairing_supported(params)) return 2;
    return 1;
}

int choose_group(const RunParams& params, const Kernels& kernels, SeriesEngine engine) {
    const SeriesEngineEntry& entry = series_engine(engine);
    int best = 1;
    for (int group : {2, 4, 8, 16}) {
        // A size that would fall back to a smaller one is skipped here, and the strict comparison
        // keeps the smaller size on ties.
        if (supported_group(params, engine, group) != group) continue;
        if (entry.cost(params, kernels, group) < entry.cost(params, kernels, best)) best = group;
    }
    return best;
}

SeriesEngine choose_engine(const RunParams& params, const Kernels& kernels, std::optional<int> group) {
    auto cost = [&](const SeriesEngineEntry& entry) {
        const int size = group ? supported_group(params, entry.id, *group) : choose_group(params, kernels, entry.id);
        return entry.cost(params, kernels, size);
    };
    // The first registered engine (the passes) takes any run; ties keep it.
    const SeriesEngineEntry* best = &series_engines().front();
    for (const SeriesEngineEntry& entry : series_engines()) {
        if (!entry.refusal(params) && cost(entry) < cost(*best)) best = &entry;
    }
    return best->id;
}

}  // namespace nimparts
