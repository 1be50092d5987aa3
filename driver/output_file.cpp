// Safe writing of result files: probe, temporary file, sync, rename, locks,
// cleanup on signals.
#include "driver/output_file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "driver/text.hpp"

namespace nimparts {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t buffer_capacity = std::size_t{1} << 20;
constexpr std::size_t name_max = 255;
constexpr int link_hops_max = 40;

// Files to remove if the process is told to stop, kept where the signal handler
// may read them safely: the temporary files of a replacement that is being
// written, and a run's lock file.
constexpr int cleanup_slot_count = 8;
constexpr std::size_t cleanup_path_capacity = PATH_MAX + 64;
char cleanup_paths[cleanup_slot_count][cleanup_path_capacity];
volatile sig_atomic_t cleanup_armed[cleanup_slot_count];

// Descriptors 0, 1, 2 that were closed when the process started (bit d).
int closed_descriptors = 0;

// Blocking signals covers only the thread that blocks them: a signal sent to
// the process may be taken by a worker thread while the main thread is between
// making a temporary file and recording it. So a guarded step is also counted,
// and a handler that finds one under way leaves the cleanup to its end.
std::atomic<int> guarded_steps{0};
std::atomic<int> deferred_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void remove_pending_and_die_now(int signal_number) {
    for (int slot = 0; slot < cleanup_slot_count; ++slot) {
        if (cleanup_armed[slot]) unlink(cleanup_paths[slot]);
    }
    signal(signal_number, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal_number);
}

extern "C" void remove_pending_and_die(int signal_number) {
    // The order matters: a guarded step that begins after this store sees the
    // signal and ends the process before making anything.
    deferred_signal.store(signal_number);
    if (guarded_steps.load() == 0) remove_pending_and_die_now(signal_number);
}

// Holds off the cleanup signals for its lifetime, so that creating or renaming
// a temporary file and recording it for the handler happen as one step.
class CleanupSignalsBlocked {
public:
    CleanupSignalsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
        guarded_steps.fetch_add(1);
        if (const int signal_number = deferred_signal.load()) remove_pending_and_die_now(signal_number);
    }
    ~CleanupSignalsBlocked() {
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
        if (guarded_steps.fetch_sub(1) == 1) {
            if (const int signal_number = deferred_signal.load()) remove_pending_and_die_now(signal_number);
        }
    }
    CleanupSignalsBlocked(const CleanupSignalsBlocked&) = delete;
    CleanupSignalsBlocked& operator=(const CleanupSignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

// With the cleanup signals blocked: a free slot holding path, or -1.
int arm_cleanup(const std::string& path) {
    if (path.size() >= cleanup_path_capacity) return -1;
    for (int slot = 0; slot < cleanup_slot_count; ++slot) {
        if (!cleanup_armed[slot]) {
            std::memcpy(cleanup_paths[slot], path.c_str(), path.size() + 1);
            cleanup_armed[slot] = 1;
            return slot;
        }
    }
    return -1;
}

void disarm_cleanup(int& slot) {
    if (slot >= 0) cleanup_armed[slot] = 0;
    slot = -1;
}

std::string folder_of(const std::string& path) {
    const std::string parent = fs::path(path).parent_path().string();
    return parent.empty() ? "." : parent;
}

// A hidden name beside target ending in suffix, short enough for the file
// system even when target's own name is near the limit (then cut and told apart
// by a hash of the whole name).
std::string sibling_path(const std::string& target, std::string_view suffix) {
    const std::string name = fs::path(target).filename().string();
    std::string base = "." + name;
    if (base.size() + suffix.size() > name_max) {
        std::uint64_t hash = 14695981039346656037ull;  // FNV-1a: the same in every process
        for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
        char hex[20];
        std::snprintf(hex, sizeof hex, "-%016llx", static_cast<unsigned long long>(hash));
        base = base.substr(0, name_max - suffix.size() - 17) + hex;
    }
    base.append(suffix);
    return (fs::path(folder_of(target)) / base).string();
}

std::string temporary_pattern(const std::string& target) { return sibling_path(target, ".XXXXXX"); }

mode_t default_file_mode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

std::string reason(int error_number) { return std::strerror(error_number); }

std::optional<int> whole_number(std::string_view text) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Follows symbolic links from path to the file they end at (which may not exist
// yet). Stops early, with *descriptor set, at a link to a descriptor's name.
std::optional<std::string> follow_links(const std::string& path, std::string& final_path, bool& exists,
                                        std::optional<int>& descriptor) {
    std::string current = path;
    for (int hops = 0;; ++hops) {
        if ((descriptor = descriptor_named_by(current))) return std::nullopt;
        struct stat info {};
        if (lstat(current.c_str(), &info) != 0) {
            if (errno != ENOENT) return reason(errno);
            exists = false;
            break;
        }
        if (!S_ISLNK(info.st_mode)) {
            exists = true;
            break;
        }
        if (hops == link_hops_max) return reason(ELOOP);
        std::string link(PATH_MAX, '\0');
        const ssize_t length = readlink(current.c_str(), link.data(), link.size());
        if (length < 0) return reason(errno);
        link.resize(static_cast<std::size_t>(length));
        current = fs::path(link).is_absolute() ? link : (fs::path(folder_of(current)) / link).string();
    }
    final_path = current;
    return std::nullopt;
}

std::variant<OutputTarget, std::string> descriptor_target(int descriptor, const std::string& out) {
    const int flags = closed_at_start(descriptor) ? -1 : fcntl(descriptor, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return reason(EBADF);
    OutputTarget target;
    target.path = out;
    target.descriptor = descriptor;
    return target;
}

}  // namespace

std::optional<int> descriptor_named_by(const std::string& path) {
    const std::string normal = fs::path(path).lexically_normal().string();
    if (normal == "/dev/stdin") return 0;
    if (normal == "/dev/stdout") return 1;
    if (normal == "/dev/stderr") return 2;
    const std::string own_process = "/proc/" + std::to_string(getpid()) + "/fd/";
    for (const std::string& prefix : {std::string("/dev/fd/"), std::string("/proc/self/fd/"),
                                      std::string("/proc/thread-self/fd/"), own_process}) {
        if (normal.starts_with(prefix)) return whole_number(std::string_view(normal).substr(prefix.size()));
    }
    return std::nullopt;
}

std::variant<OutputTarget, std::string> prepare_output(const std::string& out) {
    std::string final_path;
    bool exists = false;
    std::optional<int> descriptor;
    if (auto error = follow_links(out, final_path, exists, descriptor)) return *error;
    if (descriptor) return descriptor_target(*descriptor, out);

    OutputTarget target;
    target.path = final_path;
    if (exists) {
        struct stat info {};
        if (stat(final_path.c_str(), &info) != 0) return reason(errno);
        if (S_ISDIR(info.st_mode)) return reason(EISDIR);
        if (access(final_path.c_str(), W_OK) != 0) return reason(errno);
        if (!S_ISREG(info.st_mode)) return target;  // written directly
        target.mode = info.st_mode & 07777;
    } else {
        target.mode = default_file_mode();
    }
    target.replace = true;

    // The folder must take the temporary file and the rename: try it, with the
    // signals held so that the probe never stays behind.
    std::string probe = temporary_pattern(target.path);
    if (probe.size() >= cleanup_path_capacity) return reason(ENAMETOOLONG);
    CleanupSignalsBlocked blocked;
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

void prepare_process() {
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) == -1 && errno == EBADF) {
            closed_descriptors |= 1 << descriptor;
            // The lowest free number, so this one: nothing of ours can take it later.
            open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY);
        }
    }
    signal(SIGPIPE, SIG_IGN);
    install_output_cleanup();
}

bool closed_at_start(int descriptor) {
    return descriptor >= 0 && descriptor <= 2 && (closed_descriptors & (1 << descriptor)) != 0;
}

bool same_file(const std::string& a, const std::string& b) {
    struct Key {
        dev_t device = 0;
        ino_t inode = 0;
        std::string name;  // for a file that does not exist yet: its name in the folder
        bool known = false;
    };
    auto key_of = [](const std::string& path) {
        Key key;
        std::string final_path;
        bool exists = false;
        std::optional<int> descriptor;
        struct stat info {};
        if (follow_links(path, final_path, exists, descriptor)) return key;
        if (descriptor) {
            if (fstat(*descriptor, &info) != 0) return key;
        } else if (exists) {
            if (stat(final_path.c_str(), &info) != 0) return key;
        } else {
            if (stat(folder_of(final_path).c_str(), &info) != 0) return key;
            key.name = fs::path(final_path).filename().string();
        }
        key.device = info.st_dev;
        key.inode = info.st_ino;
        key.known = true;
        return key;
    };
    const Key first = key_of(a), second = key_of(b);
    if (!first.known || !second.known) {
        return fs::absolute(a).lexically_normal() == fs::absolute(b).lexically_normal();
    }
    return first.device == second.device && first.inode == second.inode && first.name == second.name;
}

OutputFile::OutputFile(OutputTarget target) : target_(std::move(target)) { buffer_.reserve(buffer_capacity); }

OutputFile::~OutputFile() { discard(); }

std::optional<std::string> OutputFile::open() {
    if (target_.descriptor >= 0) {
        // Our own descriptor for the same open file: writes go where the stream
        // stands (and append where it appends).
        fd_ = fcntl(target_.descriptor, F_DUPFD_CLOEXEC, 3);
        if (fd_ < 0) fail(errno);
        return error_;
    }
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
        cleanup_slot_ = arm_cleanup(temporary_path_);
        if (cleanup_slot_ < 0) {
            fail(ENAMETOOLONG);
            return error_;
        }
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

std::optional<std::string> OutputFile::seal() {
    if (sealed_ || fd_ < 0) return error_;
    flush_buffer();
    if (!error_ && target_.replace && fsync(fd_) != 0) fail(errno);
    if (close(fd_) != 0) fail(errno);
    fd_ = -1;
    sealed_ = true;
    return error_;
}

std::optional<std::string> OutputFile::commit() {
    if (error_ || !target_.replace) return error_;
    if (temporary_path_.empty()) return error_;
    if (rename(temporary_path_.c_str(), target_.path.c_str()) != 0) {
        fail(errno);
        return error_;
    }
    disarm_cleanup(cleanup_slot_);
    temporary_path_.clear();
    // Make the rename itself durable; the data is already safe either way.
    const int folder = ::open(folder_of(target_.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    return std::nullopt;
}

std::optional<std::string> OutputFile::finish() {
    OutputFile* self = this;
    if (auto failure = finish_together({self})) return failure->reason;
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
        disarm_cleanup(cleanup_slot_);
        temporary_path_.clear();
    }
}

std::optional<FinishFailure> finish_together(const std::vector<OutputFile*>& files) {
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (auto error = files[i]->seal()) return FinishFailure{i, *error};
    }
    CleanupSignalsBlocked blocked;
    // If a later rename fails, the earlier ones are undone: each old file that a
    // rename is about to replace is kept under a second name until all are done.
    struct Undo {
        std::string target, kept;  // kept: the old file's second name, if it had one
        bool had_old = false;
    };
    std::vector<Undo> undo;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const OutputTarget& target = files[i]->target();
        Undo step{target.path, {}, access(target.path.c_str(), F_OK) == 0};
        const bool last = i + 1 == files.size();  // nothing after it can fail
        if (target.replace && !last && step.had_old) {
            std::string kept = temporary_pattern(target.path);
            const int fd = mkstemp(kept.data());
            if (fd >= 0) {
                close(fd);
                unlink(kept.c_str());
                if (link(target.path.c_str(), kept.c_str()) == 0) step.kept = kept;
            }
        }
        if (auto error = files[i]->commit()) {
            if (!step.kept.empty()) unlink(step.kept.c_str());
            for (auto earlier = undo.rbegin(); earlier != undo.rend(); ++earlier) {
                if (!earlier->kept.empty()) {
                    rename(earlier->kept.c_str(), earlier->target.c_str());
                } else if (!earlier->had_old) {
                    unlink(earlier->target.c_str());
                }
            }
            return FinishFailure{i, *error};
        }
        if (target.replace) undo.push_back(std::move(step));
    }
    for (const Undo& step : undo) {
        if (!step.kept.empty()) unlink(step.kept.c_str());
    }
    return std::nullopt;
}

std::optional<std::string> write_file_safely(const std::string& path, const std::string& text) {
    const auto target = prepare_output(path);
    if (const auto* why = std::get_if<std::string>(&target)) return *why;
    OutputFile file(std::get<OutputTarget>(target));
    if (auto error = file.open()) return error;
    file.write(text.data(), text.size());
    return file.finish();
}

std::string lock_path_for(const std::string& target_path) { return sibling_path(target_path, ".lock"); }

namespace {

std::string user_name(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return printable(found->pw_name) + ", uid " + std::to_string(uid);
    }
    return "uid " + std::to_string(uid);
}

// A lock file this user may not open for writing: another user's. What the
// message says depends on whether a run of theirs still holds it, which a read
// descriptor can ask without taking anything from them.
std::optional<std::string> foreign_lock(const std::string& path, bool& busy, const std::string& what) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        close(fd);
        return std::nullopt;
    }
    char owner[32] = {};
    const ssize_t got = pread(fd, owner, sizeof owner - 1, 0);
    std::string who = got > 0 ? std::string(owner, static_cast<std::size_t>(got)) : std::string();
    if (who.find_first_not_of("0123456789\n ") != std::string::npos) who.clear();
    while (!who.empty() && (who.back() == '\n' || who.back() == ' ')) who.pop_back();
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    const std::string user = user_name(opened.st_uid);
    if (held) {
        busy = true;
        return "another run (" + (who.empty() ? std::string() : "process " + who + " ") + "of user " + user +
               ") is writing it; wait for it to finish or choose another " + what;
    }
    return "its lock file " + printable(path) + " is stale (no run holds it) but belongs to user " + user +
           ", so this user cannot take it over; that user or the folder's owner must remove it";
}

}  // namespace

OutputLock::~OutputLock() { release(); }

std::optional<std::string> OutputLock::acquire(const OutputTarget& target, bool& busy, const std::string& what) {
    busy = false;
    if (!target.replace) return std::nullopt;  // a pipe or a device: nothing to guard
    const std::string path = lock_path_for(target.path);
    for (int attempt = 0; attempt < 16; ++attempt) {
        // From making the file to recording it for the handler, as one step.
        CleanupSignalsBlocked blocked;
        // Never through a link, and never anything but a regular file: whoever can
        // write the folder could otherwise have the run write its process id into
        // any file it can write.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd < 0 && errno == ELOOP) {
            busy = true;
            return "its lock file " + printable(path) + " is a symbolic link, not a lock of this tool's; remove it";
        }
        if (fd < 0 && errno == EISDIR) {
            busy = true;
            return "its lock file " + printable(path) + " is not a regular file; remove it";
        }
        if (fd < 0 && errno == EACCES) {
            if (auto held = foreign_lock(path, busy, what)) return held;
            return "cannot make its lock file " + path + ": " + reason(EACCES);
        }
        if (fd < 0) return "cannot make its lock file " + path + ": " + reason(errno);
        struct stat opened {};
        if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            close(fd);
            busy = true;
            return "its lock file " + printable(path) + " is not a regular file; remove it";
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error_number = errno;
            char owner[32] = {};
            const ssize_t got = pread(fd, owner, sizeof owner - 1, 0);
            close(fd);
            if (error_number != EWOULDBLOCK) return "cannot lock " + path + ": " + reason(error_number);
            busy = true;
            std::string who = got > 0 ? std::string(owner, static_cast<std::size_t>(got)) : std::string();
            while (!who.empty() && (who.back() == '\n' || who.back() == ' ')) who.pop_back();
            return "another run" + (who.empty() ? std::string() : " (process " + who + ")") +
                   " is writing it; wait for it to finish or choose another " + what;
        }
        // The holder before us may have removed the file after we opened it: the
        // lock counts only on the file that is still there.
        struct stat held {}, named {};
        if (fstat(fd, &held) != 0 || lstat(path.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
            held.st_ino != named.st_ino) {
            close(fd);
            continue;
        }
        cleanup_slot_ = arm_cleanup(path);
        const std::string owner = std::to_string(getpid()) + "\n";
        if (ftruncate(fd, 0) != 0 || pwrite(fd, owner.data(), owner.size(), 0) < 0) {
            // The lock holds all the same; only the name of the owner is missing.
        }
        path_ = path;
        fd_ = fd;
        return std::nullopt;
    }
    return "cannot lock " + path + ": it keeps being replaced";
}

void OutputLock::release() {
    if (fd_ < 0) return;
    {
        CleanupSignalsBlocked blocked;
        unlink(path_.c_str());  // while still held, so no one locks a file about to vanish
        disarm_cleanup(cleanup_slot_);
    }
    close(fd_);
    fd_ = -1;
}

std::optional<std::string> read_regular_file(const std::string& path, std::string& bytes, bool& missing) {
    missing = false;
    // Non-blocking, so that a FIFO in its place is seen and refused rather than
    // waited on; nothing but a regular file is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        missing = errno == ENOENT;
        return reason(errno);
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        const int error_number = errno;
        close(fd);
        return reason(error_number);
    }
    if (!S_ISREG(info.st_mode)) {
        close(fd);
        return std::string("not a regular file");
    }
    bytes.clear();
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char chunk[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int error_number = errno;
            close(fd);
            return reason(error_number);
        }
        if (got == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    close(fd);
    return std::nullopt;
}

}  // namespace nimparts
