// The fixture of nimparts-mpi's tests (mpi_test.cpp, mpi_launcher_test.cpp,
// mpi_resume_test.cpp): a folder per test, both tools and mpirun, and the
// processes of this test's jobs.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>
#include <nlohmann/json.hpp>
#include <sstream>
#include <variant>
#include <string>
#include <vector>

#include "state/checkpoint.hpp"
#include "engine/sweep/sweep.hpp"
#include "tool_runner.hpp"

namespace nimparts::testing {

// The signals a crash of a process ends it with.
constexpr int crash_signals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

namespace fs = std::filesystem;

class Mpi : public nimparts::testing::FolderTest {
protected:
    std::vector<std::string> mpirun_words(int ranks, const std::vector<std::string>& args) const {
        std::vector<std::string> words;
        if (geteuid() == 0) words.push_back("--allow-run-as-root");
        words.insert(words.end(), {"--oversubscribe", "-n", std::to_string(ranks), NIMPARTS_MPI_BINARY});
        words.insert(words.end(), args.begin(), args.end());
        return words;
    }
    Outcome mpi(int ranks, const std::vector<std::string>& args, const std::string& threads = "2") {
        return mpirun_.run(mpirun_words(ranks, args), {{"OMP_NUM_THREADS", threads}});
    }

    // The processes of nimparts-mpi whose command line mentions this test's folder.
    std::vector<pid_t> our_ranks() const {
        std::vector<pid_t> pids;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string command = read_file(entry.path() / "cmdline");
            std::replace(command.begin(), command.end(), '\0', ' ');
            if (command.starts_with(NIMPARTS_MPI_BINARY) && command.find(folder_.string()) != std::string::npos) {
                pids.push_back(static_cast<pid_t>(std::stol(name)));
            }
        }
        return pids;
    }

    Tool nimparts_{NIMPARTS_BINARY};
    Tool mpirun_{MPIRUN_BINARY};
};

}  // namespace nimparts::testing
