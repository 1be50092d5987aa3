// Runs a built binary as a user would, with arguments, environment, a folder and
// an address-space limit, and collects its status and output.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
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

// How a child starts, beyond its arguments and environment.
struct Launch {
    fs::path cwd = {};
    rlim_t address_space = 0;  // a limit on the child's address space in bytes (0: none)
    rlim_t file_size = 0;      // a limit on the size of each file it writes, in bytes (0: none)
    bool unprivileged = false;  // as root: run as nobody, so that permissions hold
    std::vector<int> closed = {};  // descriptors (0, 1, 2) to close before the exec
};

inline constexpr uid_t nobody = 65534;

// Whether every folder above path lets other users through, so that a process
// running as nobody can reach it.
inline bool reachable_by_others(const fs::path& path) {
    for (fs::path at = fs::absolute(path).parent_path(); !at.empty(); at = at.parent_path()) {
        struct stat info {};
        if (stat(at.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return false;
        if (at == at.root_path()) break;
    }
    return true;
}

// Children a test started, killed (SIGKILL) and reaped when it ends if they
// still run: a test that fails half-way (an ASSERT) leaves no run going for
// minutes. Only this process's own unreaped children are touched.
class ChildrenGuard {
public:
    ChildrenGuard() = default;
    ChildrenGuard(const ChildrenGuard&) = delete;
    ChildrenGuard& operator=(const ChildrenGuard&) = delete;
    pid_t operator()(pid_t pid) {
        pids_.push_back(pid);
        return pid;
    }
    ~ChildrenGuard() {
        for (pid_t pid : pids_) {
            int raw = 0;
            if (pid > 0 && waitpid(pid, &raw, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, &raw, 0);
            }
        }
    }

private:
    std::vector<pid_t> pids_;
};

// Polls until condition holds; false after `seconds`. Tests wait for what they
// need to see (a file on disk) rather than for a fixed time.
inline bool eventually(const std::function<bool()>& condition, double seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

#ifdef NIMPARTS_FAULT_LIBRARY
// The environment that preloads the fault library for one call (see
// fault_injection.cpp) on the files whose full path matches pattern.
inline std::map<std::string, std::string> fault_environment(const std::string& call, const std::string& pattern,
                                                            const std::string& seconds = "") {
    std::map<std::string, std::string> env = {{"LD_PRELOAD", NIMPARTS_FAULT_LIBRARY},
                                              {"NIMPARTS_FAULT_CALL", call},
                                              {"NIMPARTS_FAULT_PATH", pattern},
                                              // The sanitized build must accept a library before its runtime.
                                              {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}};
    if (!seconds.empty()) env["NIMPARTS_FAULT_SECONDS"] = seconds;
    return env;
}
#endif

// The full run for N = 10, PRIME = 101: the counts 1, 1, 2, 4, 6, 10.
inline constexpr const char* worked_example = "0 1\n1 1\n2 2\n3 4\n4 6\n5 10\n";

inline std::string read_file(const fs::path& path) {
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
        return launch(args, env, Launch{.cwd = cwd, .address_space = address_space});
    }

    pid_t launch(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                 const Launch& how) {
        const fs::path& cwd = how.cwd;
        const rlim_t address_space = how.address_space;
        // A build folder inside a private one (a fresh clone in a mktemp folder)
        // hides the binary from nobody: such runs use a copy in the scratch folder.
        const std::string binary = how.unprivileged && geteuid() == 0 ? reachable_copy(binary_) : binary_;
        const int launch_number = launches_++;
        out_path_ = scratch() / ("stdout." + std::to_string(launch_number));
        err_path_ = scratch() / ("stderr." + std::to_string(launch_number));
        const pid_t pid = fork();
        if (pid == 0) {
            std::vector<std::string> words = {binary};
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
            if (how.file_size != 0) {
                // The stream files below are the test's, not the child's: open them first.
                const struct rlimit limit = {how.file_size, how.file_size};
                if (!freopen(out_path_.c_str(), "w", stdout) || !freopen(err_path_.c_str(), "w", stderr)) _exit(126);
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(124);
            }
            if (how.file_size == 0 &&
                (!freopen(out_path_.c_str(), "w", stdout) || !freopen(err_path_.c_str(), "w", stderr))) {
                _exit(126);
            }
            if (!freopen("/dev/null", "r", stdin)) _exit(126);
            if (how.unprivileged && geteuid() == 0) {
                if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(123);
            }
            for (int fd : how.closed) ::close(fd);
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

    // Waits at most `seconds`; a child still running then is killed (SIGKILL)
    // and reported as such, so that a test never hangs on a blocked child.
    Outcome wait_for(pid_t pid, double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        int raw = 0;
        while (waitpid(pid, &raw, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &raw, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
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

    // The process's scratch folder (open to every user, for the unprivileged
    // runs), removed when the test process ends.
    static fs::path scratch() {
        struct Scratch {
            fs::path folder;
            Scratch() {
                // Open to every user all the way down, for the unprivileged runs.
                fs::path base = fs::temp_directory_path();
                for (const char* fallback : {"/tmp", "/dev/shm"}) {
                    if (!reachable_by_others(base / "x")) base = fallback;
                }
                std::string pattern = (base / "nimparts-test-XXXXXX").string();
                folder = mkdtemp(pattern.data());
                fs::permissions(folder, fs::perms::all);
            }
            ~Scratch() {
                std::error_code ignored;
                fs::remove_all(folder, ignored);
            }
        };
        static const Scratch scratch;
        return scratch.folder;
    }

    static std::string reachable_copy(const std::string& binary) {
        if (reachable_by_others(binary)) return binary;
        static std::map<std::string, std::string> copies;
        auto& copy = copies[binary];
        if (copy.empty()) {
            const fs::path folder = scratch() / "bin" / std::to_string(copies.size());
            fs::create_directories(folder);
            for (fs::path at = folder; at != scratch(); at = at.parent_path()) fs::permissions(at, fs::perms::all);
            copy = (folder / fs::path(binary).filename()).string();
            fs::copy_file(binary, copy, fs::copy_options::overwrite_existing);
            fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
        }
        return copy;
    }

    // Standard error of the child started last, while it runs.
    const fs::path& err_path() const { return err_path_; }

private:
    std::string binary_;
    fs::path out_path_, err_path_;
    // Shared by every Tool, so that two tools' children never share a stream file.
    static inline int launches_ = 0;
};


// A test whose files live in a fresh folder of its own, removed afterwards.
class FolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = Tool::scratch() / ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() /
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(folder_);
        for (fs::path at = folder_; at != Tool::scratch(); at = at.parent_path()) fs::permissions(at, fs::perms::all);
    }
    void TearDown() override { fs::remove_all(folder_); }
    std::string path(const std::string& name) const { return (folder_ / name).string(); }
    // Every file in the test's folder, hidden ones too (stray temporary files).
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path folder_;
};

// A test that runs nimparts in a folder of its own.
class ToolTest : public FolderTest {
protected:
    Tool tool_;
};

}  // namespace nimparts::testing
