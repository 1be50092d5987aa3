// A preloaded library that makes one system call fail (or stall) for the files
// whose path matches a pattern, so that tests can see what the tools do when the
// disk fails after hours of computing. Set by the environment:
//   NIMPARTS_FAULT_CALL     write, fsync, close or rename (its old path) fail;
//                           slow-fsync, slow-close, slow-flock and slow-unlink
//                           sleep NIMPARTS_FAULT_SECONDS first; slow-mkostemp
//                           sleeps after making the file (before its caller
//                           can record it)
//   NIMPARTS_FAULT_PATH     fnmatch patterns for the file's full path, separated
//                           by '|'
//   NIMPARTS_FAULT_ERRNO    the error to report (default EIO)
#include <dlfcn.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

template <class Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool armed_for(const char* call) {
    const char* chosen = std::getenv("NIMPARTS_FAULT_CALL");
    return chosen != nullptr && std::strcmp(chosen, call) == 0;
}

bool path_matches(const char* path) {
    const char* patterns = std::getenv("NIMPARTS_FAULT_PATH");
    if (patterns == nullptr || path == nullptr) return false;
    // Patterns separated by '|' (no path of the tests holds one).
    char pattern[4096];
    for (const char* at = patterns;;) {
        const char* end = std::strchr(at, '|');
        const std::size_t length = end ? static_cast<std::size_t>(end - at) : std::strlen(at);
        if (length < sizeof pattern) {
            std::memcpy(pattern, at, length);
            pattern[length] = '\0';
            if (fnmatch(pattern, path, 0) == 0) return true;
        }
        if (!end) return false;
        at = end + 1;
    }
}

bool descriptor_matches(int fd) {
    char link[64];
    char path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (length <= 0) return false;
    path[length] = '\0';
    return path_matches(path);
}

void stall() {
    const char* seconds = std::getenv("NIMPARTS_FAULT_SECONDS");
    sleep(seconds != nullptr ? static_cast<unsigned>(std::atoi(seconds)) : 2u);
}

int fault_errno() {
    const char* chosen = std::getenv("NIMPARTS_FAULT_ERRNO");
    return chosen != nullptr ? std::atoi(chosen) : EIO;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t size) {
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    if (armed_for("write") && descriptor_matches(fd)) {
        errno = fault_errno();
        return -1;
    }
    return real(fd, data, size);
}

int fsync(int fd) {
    static auto real = next<int (*)(int)>("fsync");
    if (armed_for("fsync") && descriptor_matches(fd)) {
        errno = fault_errno();
        return -1;
    }
    if (armed_for("slow-fsync") && descriptor_matches(fd)) stall();
    return real(fd);
}

int close(int fd) {
    static auto real = next<int (*)(int)>("close");
    if (armed_for("close") && descriptor_matches(fd)) {
        real(fd);  // as on Linux: the descriptor is gone even when close reports an error
        errno = fault_errno();
        return -1;
    }
    if (armed_for("slow-close") && descriptor_matches(fd)) stall();
    return real(fd);
}

int flock(int fd, int operation) {
    static auto real = next<int (*)(int, int)>("flock");
    if (armed_for("slow-flock") && descriptor_matches(fd)) stall();
    return real(fd, operation);
}

int unlink(const char* path) {
    static auto real = next<int (*)(const char*)>("unlink");
    if (armed_for("slow-unlink") && path_matches(path)) stall();
    return real(path);
}

int mkostemp(char* pattern, int flags) {
    static auto real = next<int (*)(char*, int)>("mkostemp");
    const int fd = real(pattern, flags);
    if (fd >= 0 && armed_for("slow-mkostemp") && path_matches(pattern)) stall();
    return fd;
}

int rename(const char* from, const char* to) {
    static auto real = next<int (*)(const char*, const char*)>("rename");
    if (armed_for("rename") && path_matches(from)) {
        errno = fault_errno();
        return -1;
    }
    return real(from, to);
}

}  // extern "C"
