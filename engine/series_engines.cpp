// The registry of series engines: the one place that lists them.
#include <algorithm>
#include <stdexcept>

#include "engine/exp_builder.hpp"
#include "engine/passes_builder.hpp"
#include "engine/series_builder.hpp"

namespace nimparts {

const std::vector<SeriesEngineEntry>& series_engines() {
    static const std::vector<SeriesEngineEntry> engines = {passes_engine(), exp_engine(), exp_one_prime_engine()};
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

SeriesEngine choose_engine(const RunParams& params, VectorPath path) {
    // The first registered engine (the passes) takes any run; ties keep it.
    const SeriesEngineEntry* best = &series_engines().front();
    for (const SeriesEngineEntry& entry : series_engines()) {
        if (!entry.refusal(params) && entry.cost(params, path) < best->cost(params, path)) best = &entry;
    }
    return best->id;
}

}  // namespace nimparts
