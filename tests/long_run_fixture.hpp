// The fixture of the long runs' tests (long_run_test.cpp,
// checkpoint_files_test.cpp): a folder per test and the tool, and what they
// read of a running or stopped run (its checkpoint, its CPU time, what it
// draws on a terminal).
#pragma once

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <variant>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "io/manifest.hpp"
#include "state/checkpoint.hpp"
#include "work/rep_ranges.hpp"
#include "tool_runner.hpp"

namespace nimparts::testing {

namespace fs = std::filesystem;

class LongRun : public nimparts::testing::ToolTest {};

// The done representations of the checkpoint at path, or -1 while there is none.
inline std::int64_t saved_representations(const fs::path& path) {
    const auto parsed = nimparts::parse_checkpoint(read_file(path));
    const auto* saved = std::get_if<nimparts::Checkpoint>(&parsed);
    return saved == nullptr ? -1 : nimparts::held_representations(*saved);
}

// CPU seconds the process has used, from /proc (0 once it is gone): a measure
// of its progress that a busy machine slows down as much as the process itself.
inline double cpu_seconds(pid_t pid) {
    std::istringstream stat(read_file("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    std::vector<std::string> fields;
    while (stat >> field) fields.push_back(field);
    if (fields.size() < 15) return 0;
    return static_cast<double>(std::stoll(fields[13]) + std::stoll(fields[14])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Runs the binary with standard error on a pseudo-terminal; returns all it printed there.
inline std::string run_on_terminal(const std::vector<std::string>& args) {
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::vector<std::string> words = {NIMPARTS_BINARY};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        setenv("OMP_NUM_THREADS", "1", 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0) break;  // EIO once the child has gone
        text.append(buffer, static_cast<std::size_t>(got));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    return text;
}


// The long tests use the passes, sized so that no run can finish before the
// test has seen the state it waits for (a checkpoint on disk, a line) and sent
// its signal, on 2 cores or on 15 busy ones: N = 20000 (8192 representations,
// about 9 s on one idle core) and N = 60000 over [0, 2000) (about 90 s), which
// are interrupted within seconds.

}  // namespace nimparts::testing
