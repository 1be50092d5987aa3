// Safe writing of the result file: probe, temporary file, sync, rename, cleanup.
#include "driver/output_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace nimparts {

namespace {

constexpr std::size_t buffer_capacity = std::size_t{1} << 20;

// What the signal handler needs, kept where it may read it safely.
char pending_temporary[PATH_MAX + 64];
volatile sig_atomic_t pending_armed = 0;

extern "C" void remove_pending_and_die(int signal_number) {
    if (pending_armed) unlink(pending_temporary);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Blocks the cleanup signals for its lifetime, so that creating or renaming the
// temporary file and recording it for the handler happen as one step.
class CleanupSignalsBlocked {
public:
    CleanupSignalsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        sigprocmask(SIG_BLOCK, &set, &previous_);
    }
    ~CleanupSignalsBlocked() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    CleanupSignalsBlocked(const CleanupSignalsBlocked&) = delete;
    CleanupSignalsBlocked& operator=(const CleanupSignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

std::string folder_of(const std::string& path) {
    const std::string parent = std::filesystem::path(path).parent_path().string();
    return parent.empty() ? "." : parent;
}

std::string temporary_pattern(const std::string& target) {
    std::string name(1, '.');
    name += std::filesystem::path(target).filename().string();
    name += ".nimparts-XXXXXX";
    return (std::filesystem::path(folder_of(target)) / name).string();
}

mode_t default_file_mode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

std::string reason(int error_number) { return std::strerror(error_number); }

}  // namespace

std::variant<OutputTarget, std::string> prepare_output(const std::string& out) {
    OutputTarget target;
    struct stat info {};
    if (stat(out.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return reason(EISDIR);
        if (access(out.c_str(), W_OK) != 0) return reason(errno);
        if (!S_ISREG(info.st_mode)) {
            target.path = out;
            target.replace = false;
            return target;
        }
        char resolved[PATH_MAX];
        if (realpath(out.c_str(), resolved) == nullptr) return reason(errno);
        target.path = resolved;
        target.mode = info.st_mode & 07777;
    } else {
        if (errno != ENOENT) return reason(errno);
        target.path = out;
        target.mode = default_file_mode();
    }
    target.replace = true;

    // The folder must take the temporary file and the rename: try it.
    if (target.path.size() + 64 > sizeof pending_temporary) return reason(ENAMETOOLONG);
    std::string probe = temporary_pattern(target.path);
    const int fd = mkstemp(probe.data());
    if (fd < 0) return reason(errno);
    close(fd);
    unlink(probe.c_str());
    return target;
}

void install_output_cleanup() {
    struct sigaction action {};
    action.sa_handler = remove_pending_and_die;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous {};
        sigaction(signal_number, nullptr, &previous);
        // A signal the caller chose to ignore (nohup) stays ignored.
        if (previous.sa_handler != SIG_IGN) sigaction(signal_number, &action, nullptr);
    }
}

OutputFile::OutputFile(OutputTarget target) : target_(std::move(target)) {
    buffer_.reserve(buffer_capacity);
}

OutputFile::~OutputFile() { discard(); }

std::optional<std::string> OutputFile::open() {
    if (!target_.replace) {
        fd_ = ::open(target_.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) fail(errno);
        return error_;
    }
    {
        CleanupSignalsBlocked blocked;
        temporary_path_ = temporary_pattern(target_.path);
        fd_ = mkostemp(temporary_path_.data(), O_CLOEXEC);
        if (fd_ < 0) {
            temporary_path_.clear();
            fail(errno);
            return error_;
        }
        std::memcpy(pending_temporary, temporary_path_.c_str(), temporary_path_.size() + 1);
        pending_armed = 1;
    }
    if (fchmod(fd_, target_.mode) != 0) fail(errno);
    return error_;
}

void OutputFile::write(const char* data, std::size_t size) {
    if (error_) return;
    if (buffer_.size() + size > buffer_capacity) flush_buffer();
    buffer_.append(data, size);
}

void OutputFile::flush_buffer() {
    const char* data = buffer_.data();
    std::size_t left = buffer_.size();
    while (left > 0 && !error_) {
        const ssize_t written = ::write(fd_, data, left);
        if (written < 0) {
            if (errno != EINTR) fail(errno);
            continue;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    buffer_.clear();
}

void OutputFile::fail(int error_number) {
    if (!error_) error_ = reason(error_number);
}

std::optional<std::string> OutputFile::finish() {
    if (fd_ < 0) return error_;
    flush_buffer();
    if (!error_ && target_.replace && fsync(fd_) != 0) fail(errno);
    if (close(fd_) != 0) fail(errno);
    fd_ = -1;
    if (error_ || !target_.replace) return error_;

    {
        CleanupSignalsBlocked blocked;
        if (rename(temporary_path_.c_str(), target_.path.c_str()) != 0) {
            fail(errno);
            return error_;
        }
        pending_armed = 0;
        temporary_path_.clear();
    }
    // Make the rename itself durable; the data is already safe either way.
    const int folder = ::open(folder_of(target_.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    return std::nullopt;
}

void OutputFile::discard() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    if (!temporary_path_.empty()) {
        CleanupSignalsBlocked blocked;
        unlink(temporary_path_.c_str());
        pending_armed = 0;
        temporary_path_.clear();
    }
}

std::optional<std::string> write_file_safely(const std::string& path, const std::string& text) {
    const auto target = prepare_output(path);
    if (const auto* why = std::get_if<std::string>(&target)) return *why;
    OutputFile file(std::get<OutputTarget>(target));
    if (auto error = file.open()) return error;
    file.write(text.data(), text.size());
    return file.finish();
}

}  // namespace nimparts
