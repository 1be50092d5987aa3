// Memory accounting for a run, and the limits of the machine, the cgroup and the
// address space.
#include "driver/memory.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/series/series_builder.hpp"

namespace nimparts {

namespace {

// Works out the bytes a run will take, sets them against what the system can still give, and words
// the refusal. A caller passes the estimate, and the sum over the processes sharing the machine,
// to memory_shortfall, whose result then goes to memory_shortfall_message. Machine, cgroup and
// address space are each read afresh, and a source that has no limit or cannot be read gives
// nullopt and is left out of the comparison. The readings are a snapshot: nothing is reserved, so
// later allocations can still fail.
std::string mebibytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

std::optional<std::uint64_t> read_number(const std::string& path) {
    std::ifstream in(path);
    std::string word;
    // "max" is how cgroup v2 writes "no limit", so it is treated like a file that is absent.
    if (!(in >> word) || word == "max") return std::nullopt;
    try {
        return std::stoull(word);
    } catch (...) {
        return std::nullopt;
    }
}

// MemAvailable: what can be allocated now without swapping, page cache included.
std::optional<std::uint64_t> machine_available_bytes() {
    std::ifstream in("/proc/meminfo");
    std::string name;
    std::uint64_t kibibytes = 0;
    std::string unit;
    while (in >> name >> kibibytes) {
        // Takes the rest of the line, " kB" or nothing, so that the next read starts at a name. A
        // value of 831488 kB becomes 831488 * 1024 bytes, shown as 812.0 MiB.
        std::getline(in, unit);
        if (name == "MemAvailable:") return kibibytes * 1024;
    }
    return std::nullopt;
}

// The smallest (limit - usage) over this process's cgroup and its ancestors
// (cgroup v2, or the memory controller of v1), with the cgroup that sets it.
std::optional<std::pair<std::uint64_t, std::string>> cgroup_headroom() {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    std::optional<std::pair<std::uint64_t, std::string>> tightest;
    auto consider = [&](const std::string& folder, const char* limit_file, const char* usage_file,
                        const std::string& shown) {
        const auto limit = read_number(folder + "/" + limit_file);
        // cgroup v1 has no word for "no limit" and shows a huge number instead; anything from 2^60
        // up counts as unlimited.
        if (!limit || *limit >= (std::uint64_t{1} << 60)) return;
        // If the usage cannot be read it counts as 0, and the whole limit is taken as room.
        const std::uint64_t usage = read_number(folder + "/" + usage_file).value_or(0);
        // Usage can stand above the limit, where an unsigned subtraction would wrap round to an
        // enormous room.
        const std::uint64_t room = usage < *limit ? *limit - usage : 0;
        // On a tie the cgroup seen first stays, which within one line is the one nearest the
        // process.
        if (!tightest || room < tightest->first) tightest = std::make_pair(room, shown);
    };
    while (std::getline(in, line)) {
        // Lines read "id:controllers:path". "0::/a/b" has no controllers and is v2;
        // "4:memory:/job" is the v1 memory controller.
        const auto first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        const bool v2 = controllers.empty();
        if (!v2 && controllers.find("memory") == std::string::npos) continue;
        const std::string root = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
        for (;;) {
            if (v2) {
                consider(root + path, "memory.max", "memory.current", "memory.max of cgroup " + path);
            } else {
                consider(root + path, "memory.limit_in_bytes", "memory.usage_in_bytes",
                         "memory.limit_in_bytes of cgroup " + path);
            }
            if (path.empty() || path == "/") break;
            // Climbs one level, since an ancestor's limit binds too: "/a/b", then "/a", then "",
            // which is the root of the hierarchy and ends the loop. This relies on the path
            // starting with '/'.
            path = path.substr(0, path.rfind('/'));
        }
    }
    return tightest;
}

// glibc's HEAP_MAX_SIZE on 64-bit: 2 x the largest mmap threshold (32 MiB).
constexpr std::uint64_t thread_heap_bytes = std::uint64_t{64} << 20;

std::uint64_t default_thread_stack_bytes() {
    pthread_attr_t attributes;
    // Kept only if the attributes cannot be read; otherwise the size is the one a thread created
    // with default attributes gets.
    std::size_t size = std::size_t{8} << 20;
    if (pthread_attr_init(&attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }
    return size;
}

// What the address space has left: the soft limit less what is mapped now.
std::optional<std::uint64_t> address_space_headroom() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    std::ifstream in("/proc/self/statm");
    // The first field of statm is the total mapped size in pages; if it cannot be read, 0 leaves
    // the whole limit as room. With 50000 pages of 4096 bytes and a limit of 1 GiB, 1073741824 -
    // 204800000 = 868941824 bytes remain.
    std::uint64_t pages = 0;
    in >> pages;
    const std::uint64_t mapped = pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    return mapped < limit.rlim_cur ? limit.rlim_cur - mapped : 0;
}

}  // namespace

// Row and work buffer are counted per thread, the reduction's columns once. With a row of 501
// words, a buffer of 1008 and 4 threads, that is 4 * 1509 * 4 = 24144 bytes plus 501 * 12 = 6012.
// The engine then adds its own share per thread and its shared part once, both sized for the group
// that supported_group returns and not for the one asked for.
std::uint64_t run_memory_bytes(const RunParams& params, std::uint64_t threads, SeriesEngine engine,
                               int group) {
    const std::uint64_t words_per_thread = row_length(params) + work_buffer_words(params);
    std::uint64_t bytes = threads * words_per_thread * sizeof(std::uint32_t);
    bytes += row_length(params) * (sizeof(std::uint64_t) + sizeof(std::uint32_t));  // the reduction
    const SeriesEngineEntry& entry = series_engine(engine);
    const int items = supported_group(params, engine, group);
    return bytes + threads * entry.thread_bytes(params, items) + entry.shared_bytes(params, items);
}

std::uint64_t stream_memory_bytes(const RunParams& params, const std::vector<PrimeJob>& jobs, std::uint64_t threads) {
    std::uint64_t most = 0;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        RunParams with_prime = params;
        with_prime.prime = jobs[i].prime;
        std::uint64_t bytes = run_memory_bytes(with_prime, threads, jobs[i].engine, jobs[i].group);
        if (i + 1 < jobs.size()) {
            const PrimeJob& next = jobs[i + 1];
            with_prime.prime = next.prime;
            bytes += series_engine(next.engine).shared_bytes(with_prime, supported_group(with_prime, next.engine, next.group));
        }
        most = std::max(most, bytes);
    }
    return most;
}

std::optional<MemoryShortfall> memory_shortfall(std::uint64_t needed, std::uint64_t shared_needed,
                                                std::uint64_t threads) {
    std::optional<MemoryShortfall> shortfall;
    auto check = [&](std::uint64_t need, std::optional<std::uint64_t> limit, const std::string& before,
                     const std::string& after, bool per_process) {
        if (limit && need > *limit && (!shortfall || *limit < shortfall->limit)) {
            shortfall = MemoryShortfall{need, *limit, before + mebibytes(*limit) + after, per_process};
        }
    };
    check(shared_needed, machine_available_bytes(), "this machine has ", " available", false);
    if (const auto cgroup = cgroup_headroom()) {
        check(shared_needed, cgroup->first, "the " + cgroup->second + " leaves ", "", false);
    }
    // Every thread but the first needs a stack of its own in the address space,
    // and a heap: the C library gives each thread that allocates an arena of its
    // own, which reserves 64 MiB of address space (measured: a run of 16.8 MiB
    // on 2 threads has a VmPeak of 239 MB). Counted here, a limit that cannot
    // hold them is refused up front rather than failing mid-sweep, or in the
    // OpenMP runtime, which cannot start its threads and ends the process.
    const std::uint64_t others = threads > 1 ? threads - 1 : 0;
    const std::uint64_t arenas = std::min<std::uint64_t>(others, 8 * std::max<long>(1, sysconf(_SC_NPROCESSORS_ONLN)));
    const std::uint64_t per_thread = others * default_thread_stack_bytes() + arenas * thread_heap_bytes;
    check(needed + per_thread, address_space_headroom(), "the address-space limit (ulimit -v) leaves ", "", true);
    return shortfall;
}

std::string memory_shortfall_message(std::uint64_t needed, std::uint64_t shared_needed, std::uint64_t threads,
                                     int processes, const std::optional<MemoryShortfall>& shortfall) {
    const std::string thread_text = std::to_string(threads) + (threads == 1 ? " thread" : " threads");
    // The address-space limit binds each process on its own, so under MPI it is
    // compared with one process's need, never the node's sum.
    if (shortfall && shortfall->per_process && processes > 1) {
        return "not enough memory: each of the " + std::to_string(processes) + " processes on this node needs " +
               mebibytes(shortfall->needed) + " of address space for " + thread_text +
               (threads > 1 ? " (their stacks and heaps included)" : "") + ", " + shortfall->what + " to each process";
    }
    if (shortfall && shortfall->per_process && shortfall->needed != needed) {
        return "not enough memory: the run needs " + mebibytes(shortfall->needed) + " of address space for " +
               thread_text + " (their stacks and heaps included), " + shortfall->what;
    }
    std::string message = processes > 1 ? "not enough memory: the " + std::to_string(processes) +
                                              " processes on this node need " + mebibytes(shared_needed) +
                                              " in all (" + mebibytes(needed) + " for " + thread_text + " each)"
                                        : "not enough memory: the run needs " + mebibytes(needed) + " for " +
                                              thread_text;
    if (shortfall) message += ", " + shortfall->what;
    return message;
}

}  // namespace nimparts
