// The fixture of the tests that drive both tools against failing systems and
// hostile names (safety_test.cpp, output_names_test.cpp): a folder per test, the
// tools, and the preloaded fault library.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tool_runner.hpp"

namespace nimparts::testing {

namespace fs = std::filesystem;

using Names = std::vector<std::string>;

// Lines of text that begin with prefix.
inline int lines_starting(const std::string& text, const std::string& prefix) {
    int count = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (text.compare(at, prefix.size(), prefix) == 0) ++count;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return count;
}

class Safety : public nimparts::testing::FolderTest {
protected:
    // The fault library for one call on the files matching pattern (in this folder).
    std::map<std::string, std::string> fault(const std::string& call, const std::string& pattern,
                                             const std::string& seconds = "") const {
        return nimparts::testing::fault_environment(call, (folder_ / pattern).string(), seconds);
    }

    void write_old_result() const {
        std::ofstream(path("result")) << "old result\n";
        std::ofstream(path("result.json")) << "old manifest\n";
    }
    void expect_old_result(const std::string& context) const {
        EXPECT_EQ(read_file(path("result")), "old result\n") << context;
        EXPECT_EQ(read_file(path("result.json")), "old manifest\n") << context;
    }

    // Two undivided halves of the worked example, for nimparts-combine.
    Names make_parts() {
        EXPECT_EQ(nimparts_.run({"10", "101", path("p1"), "0", "2"}).status, 0);
        EXPECT_EQ(nimparts_.run({"10", "101", path("p2"), "2", "4"}).status, 0);
        return {path("p1"), path("p2")};
    }

    // A temporary file of `name` (".name." and six characters) is in the folder.
    bool temporary_of(const std::string& name) const {
        const std::string prefix = "." + name + ".";
        for (const auto& entry : listing()) {
            if (entry.starts_with(prefix) && entry.size() == prefix.size() + 6) return true;
        }
        return false;
    }

    Tool nimparts_{NIMPARTS_BINARY};
    Tool combine_{NIMPARTS_COMBINE_BINARY};
};

struct ToolCase {
    const char* name;
    bool combine;
};
const ToolCase both_tools[] = {{"nimparts", false}, {"nimparts-combine", true}};

}  // namespace nimparts::testing
