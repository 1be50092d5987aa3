// Lock files: created never through a link, held by flock, named with their
// holder's process number, and removed on release or by the signal cleanup.
#include "io/output_lock.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "io/process_cleanup.hpp"
#include "io/text.hpp"

namespace nimparts {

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

// Whether some process holds a flock on the file (device, inode), and which,
// from /proc/locks, which anyone may read: for a lock file this user may not
// even open (its owner's umask was 077). nullopt when the table cannot be read.
std::optional<bool> flock_held(const struct stat& file, std::string& pid) {
    std::ifstream table("/proc/locks");
    if (!table) return std::nullopt;
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(file.st_dev), minor(file.st_dev),
                  static_cast<unsigned long long>(file.st_ino));
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, type, mode, access, holder, where;
        // A waiter's line has "->" before its type: it holds nothing.
        if (!(fields >> id >> type) || type != "FLOCK") continue;
        if (!(fields >> mode >> access >> holder >> where)) continue;
        if (where == wanted) {
            pid = holder;
            return true;
        }
    }
    return false;
}

// Another process holds the lock, or something other than a lock file stands
// where it goes: for the caller to refuse.
Failure held_by_another(std::string why) { return fault(std::move(why), FailureKind::lock_held); }

// The lock file cannot be made or locked: for the caller to report as unwritable.
Failure unlockable(std::string why) { return fault(std::move(why)); }

// A lock file this user may not open for writing: another user's. What the
// message says depends on whether a run of theirs still holds it, which a read
// descriptor can ask without taking anything from them (or, where the file
// cannot be read either, the kernel's table of locks).
Step foreign_lock(const std::string& path, const std::string& what) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
        struct stat named {};
        if (lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_uid == geteuid()) return std::nullopt;
        std::string who;
        const auto held = flock_held(named, who);
        if (!held) return std::nullopt;
        const std::string user = user_name(named.st_uid);
        if (*held) {
            return held_by_another("another run (process " + who + " of user " + user +
                                   ") is writing it; wait for it to finish or choose another " + what);
        }
        return unlockable("its lock file " + printable(path) + " is stale (no run holds it) but belongs to user " + user +
                          ", so this user cannot take it over; that user or the folder's owner must remove it");
    }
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
        return held_by_another("another run (" + (who.empty() ? std::string() : "process " + who + " ") + "of user " +
                               user + ") is writing it; wait for it to finish or choose another " + what);
    }
    return unlockable("its lock file " + printable(path) + " is stale (no run holds it) but belongs to user " + user +
                      ", so this user cannot take it over; that user or the folder's owner must remove it");
}

}  // namespace

OutputLock::~OutputLock() { release(); }

Step OutputLock::acquire(const OutputTarget& target, const std::string& what) {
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
            return held_by_another("its lock file " + printable(path) +
                                   " is a symbolic link, not a lock of this tool's; remove it");
        }
        if (fd < 0 && errno == EISDIR) {
            return held_by_another("its lock file " + printable(path) + " is not a regular file; remove it");
        }
        if (fd < 0 && errno == EACCES) {
            if (auto refused = foreign_lock(path, what)) return refused;
            return unlockable("cannot make its lock file " + path + ": " + reason(EACCES));
        }
        if (fd < 0) return unlockable("cannot make its lock file " + path + ": " + reason(errno));
        struct stat opened {};
        if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            close(fd);
            return held_by_another("its lock file " + printable(path) + " is not a regular file; remove it");
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error_number = errno;
            char owner[32] = {};
            const ssize_t got = pread(fd, owner, sizeof owner - 1, 0);
            close(fd);
            if (error_number != EWOULDBLOCK) return unlockable("cannot lock " + path + ": " + reason(error_number));
            std::string who = got > 0 ? std::string(owner, static_cast<std::size_t>(got)) : std::string();
            while (!who.empty() && (who.back() == '\n' || who.back() == ' ')) who.pop_back();
            return held_by_another("another run" + (who.empty() ? std::string() : " (process " + who + ")") +
                                   " is writing it; wait for it to finish or choose another " + what);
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
    return unlockable("cannot lock " + path + ": it keeps being replaced");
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

}  // namespace nimparts
