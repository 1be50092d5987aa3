// The fixture of the tests that drive nimparts and nimparts-combine through the
// built binaries (combine_test.cpp, exact_tables_test.cpp): a folder of its own
// per test, and the two tools.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "brute_force.hpp"
#include "io/manifest.hpp"
#include "tool_runner.hpp"

namespace nimparts::testing {

// nimparts and nimparts-combine on files of the test's folder.
class Combine : public nimparts::testing::FolderTest {
protected:
    // nimparts N PRIME path(name) [range...], which must succeed.
    void run(const std::string& n, const std::string& prime, const std::string& name,
             const std::vector<std::string>& range = {}) {
        std::vector<std::string> args = {n, prime, path(name)};
        args.insert(args.end(), range.begin(), range.end());
        const Outcome outcome = nimparts_.run(args, {{"OMP_NUM_THREADS", "2"}});
        ASSERT_EQ(outcome.status, 0) << outcome.err;
    }

    Outcome combine(std::vector<std::string> args) {
        for (auto& arg : args) {
            if (!arg.empty() && arg[0] != '-' && !arg.starts_with("/")) arg = path(arg);
        }
        return combine_.run(args);
    }

    Tool nimparts_{NIMPARTS_BINARY};
    Tool combine_{NIMPARTS_COMBINE_BINARY};
};

}  // namespace nimparts::testing
