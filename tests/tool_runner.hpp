// Runs a built binary as a user would, with arguments, environment, a folder and
// an address-space limit, and collects its status and output.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace nimparts::testing {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out;  // standard output
    std::string err;  // standard error
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class Tool {
public:
    explicit Tool(std::string binary = NIMPARTS_BINARY) : binary_(std::move(binary)) {}

    // Starts the binary with the given arguments and extra environment.
    // address_space: a limit on the child's address space in bytes (0: none).
    pid_t start(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {}, const fs::path& cwd = {},
                rlim_t address_space = 0) {
        out_path_ = scratch() / ("stdout." + std::to_string(counter_));
        err_path_ = scratch() / ("stderr." + std::to_string(counter_++));
        const pid_t pid = fork();
        if (pid == 0) {
            std::vector<std::string> words = {binary_};
            words.insert(words.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& word : words) argv.push_back(word.data());
            argv.push_back(nullptr);
            for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(125);
            if (address_space != 0) {
                const struct rlimit limit = {address_space, address_space};
                if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(124);
            }
            if (!freopen(out_path_.c_str(), "w", stdout) || !freopen(err_path_.c_str(), "w", stderr)) _exit(126);
            freopen("/dev/null", "r", stdin);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return pid;
    }

    Outcome wait(pid_t pid) {
        int raw = 0;
        waitpid(pid, &raw, 0);
        Outcome outcome;
        outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        outcome.out = read_file(out_path_);
        outcome.err = read_file(err_path_);
        return outcome;
    }

    Outcome run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                const fs::path& cwd = {}) {
        return wait(start(args, env, cwd));
    }

    static fs::path scratch() {
        static const fs::path folder = [] {
            std::string pattern = (fs::temp_directory_path() / "nimparts-cli-XXXXXX").string();
            return fs::path(mkdtemp(pattern.data()));
        }();
        return folder;
    }

private:
    std::string binary_;
    fs::path out_path_, err_path_;
    int counter_ = 0;
};


// A test whose files live in a fresh folder of its own, removed afterwards.
class FolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = Tool::scratch() / ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() /
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }
    std::string path(const std::string& name) const { return (folder_ / name).string(); }

    fs::path folder_;
};

}  // namespace nimparts::testing
