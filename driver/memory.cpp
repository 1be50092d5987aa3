// Memory accounting for a run.
#include "driver/memory.hpp"

#include <sys/sysinfo.h>

#include <cstdio>

#include "engine/exp_builder.hpp"
#include "engine/pairing.hpp"

namespace nimparts {

namespace {

std::string mebibytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

}  // namespace

std::uint64_t run_memory_bytes(const RunParams& params, std::uint64_t threads, SeriesEngine engine,
                               bool pairing) {
    const std::uint64_t words_per_thread = row_length(params) + work_buffer_words(params);
    std::uint64_t bytes = threads * words_per_thread * sizeof(std::uint32_t);
    bytes += row_length(params) * (sizeof(std::uint64_t) + sizeof(std::uint32_t));  // the reduction
    const bool exp = engine == SeriesEngine::exp;
    if (exp) bytes += threads * exp_thread_bytes(params.n) + exp_shared_bytes(params.n);
    if (!exp) bytes += pass_prefix_bytes(params);
    if (pairing && pairing_supported(params)) {
        bytes += threads * pair_thread_bytes(params, !exp) + pair_shared_bytes(params, !exp);
    }
    return bytes;
}

std::optional<std::uint64_t> machine_memory_bytes() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return std::nullopt;
    return (static_cast<std::uint64_t>(info.totalram) + info.totalswap) * info.mem_unit;
}

std::string memory_shortfall_message(std::uint64_t needed, std::uint64_t threads,
                                     std::optional<std::uint64_t> available) {
    std::string message = "not enough memory: the run needs " + mebibytes(needed) + " for " +
                          std::to_string(threads) + (threads == 1 ? " thread" : " threads");
    if (available) message += ", this machine has " + mebibytes(*available);
    return message;
}

}  // namespace nimparts
