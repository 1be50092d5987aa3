// Path resolution for the files the tools write and read.
#include "io/output_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "io/process_cleanup.hpp"

namespace nimparts {

namespace {

namespace fs = std::filesystem;

// A path given by the user is turned into a decision on how to write it: through a descriptor,
// directly, or by replacing a file. prepare_output follows the links itself, hop by hop, so that a
// descriptor's name is noticed before it resolves to a real file, then tries out the folder with a
// probe file. The lock and temporary names are both built by sibling_path, which puts them in the
// target's own folder. same_file uses the same link walk to compare two paths, and
// read_regular_file stands apart as the reading side.
constexpr std::size_t name_max = 255;
constexpr int link_hops_max = 40;

}  // namespace

// Cut, when too long, and told apart by a hash of the whole name.
std::string sibling_path(const std::string& target, std::string_view suffix) {
    const std::string name = fs::path(target).filename().string();
    std::string base = "." + name;
    if (base.size() + suffix.size() > name_max) {
        std::uint64_t hash = 14695981039346656037ull;  // FNV-1a: the same in every process
        for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
        char hex[20];
        std::snprintf(hex, sizeof hex, "-%016llx", static_cast<unsigned long long>(hash));
        // The 17 is the dash and 16 hexadecimal digits. For ".lock" the base is cut to 255 - 5 -
        // 17 = 233 characters, and 233 + 17 + 5 is 255 again. The hash covers the whole name, so
        // long names that differ only in the part cut off still get different siblings.
        base = base.substr(0, name_max - suffix.size() - 17) + hex;
    }
    base.append(suffix);
    return (fs::path(folder_of(target)) / base).string();
}

std::string temporary_pattern(const std::string& target) { return sibling_path(target, ".XXXXXX"); }

namespace {

mode_t default_file_mode() {
    // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives 0666
    // & ~022 = 0644, the mode a plainly created file would get.
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}


std::optional<int> whole_number(std::string_view text) {
    // Nine digits at most, since 999999999 still fits an int.
    if (text.empty() || text.size() > 9) return std::nullopt;
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up: "3/x" stops at the slash and names no descriptor.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Follows symbolic links from path to the file they end at (which may not exist
// yet). Stops early, with *descriptor set, at a link to a descriptor's name.
Step follow_links(const std::string& path, std::string& final_path, bool& exists, std::optional<int>& descriptor) {
    std::string current = path;
    for (int hops = 0;; ++hops) {
        // Asked before lstat at every hop: /dev/stdout is itself a link, and following it to the
        // end would give the file behind it, which would then be renamed over instead of written
        // at its position.
        if ((descriptor = descriptor_named_by(current))) return std::nullopt;
        struct stat info {};
        if (lstat(current.c_str(), &info) != 0) {
            // A missing file is a normal end, also behind a dangling link: the new file is then
            // made where the link points, and the link stays.
            if (errno != ENOENT) return fault(reason(errno));
            exists = false;
            break;
        }
        if (!S_ISLNK(info.st_mode)) {
            exists = true;
            break;
        }
        // Forty links are followed and the next one is refused, which also ends a loop of links.
        if (hops == link_hops_max) return fault(reason(ELOOP));
        std::string link(PATH_MAX, '\0');
        const ssize_t length = readlink(current.c_str(), link.data(), link.size());
        if (length < 0) return fault(reason(errno));
        // readlink adds no terminating null, so its return value gives the length.
        link.resize(static_cast<std::size_t>(length));
        // A relative link counts from the folder that holds it: /a/out pointing to ../b/x becomes
        // /a/../b/x.
        current = fs::path(link).is_absolute() ? link : (fs::path(folder_of(current)) / link).string();
    }
    final_path = current;
    return std::nullopt;
}

Result<OutputTarget> descriptor_target(int descriptor, const std::string& out) {
    const int flags = closed_at_start(descriptor) ? -1 : fcntl(descriptor, F_GETFL);
    // A descriptor that is closed or open only for reading is refused here, before any work is
    // done for it.
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return fault(reason(EBADF));
    OutputTarget target;
    target.path = out;
    target.descriptor = descriptor;
    return target;
}

}  // namespace

std::string reason(int error_number) { return std::strerror(error_number); }

std::string folder_of(const std::string& path) {
    const std::string parent = fs::path(path).parent_path().string();
    // A bare name such as "out.json" has no parent and lies in the current folder, and open and
    // stat need a name for that.
    return parent.empty() ? "." : parent;
}

std::optional<int> descriptor_named_by(const std::string& path) {
    // Normalizing works on the text alone, so "/dev//stdout" matches too and no link is resolved.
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

Result<OutputTarget> prepare_output(const std::string& out) {
    std::string final_path;
    bool exists = false;
    std::optional<int> descriptor;
    if (auto failure = follow_links(out, final_path, exists, descriptor)) return *failure;
    if (descriptor) return descriptor_target(*descriptor, out);

    OutputTarget target;
    target.path = final_path;
    if (exists) {
        struct stat info {};
        if (stat(final_path.c_str(), &info) != 0) return fault(reason(errno));
        if (S_ISDIR(info.st_mode)) return fault(reason(EISDIR), FailureKind::folder);
        // A rename needs write permission only on the folder, so without this check a
        // write-protected OUT would be replaced all the same.
        if (access(final_path.c_str(), W_OK) != 0) return fault(reason(errno));
        if (!S_ISREG(info.st_mode)) return target;  // written directly
        // The permission bits carry over to the replacement: a file that was 0600 stays 0600.
        target.mode = info.st_mode & 07777;
    } else {
        target.mode = default_file_mode();
    }
    target.replace = true;

    // The folder must take the temporary file and the rename: try it, with the
    // signals held so that the probe never stays behind.
    std::string probe = temporary_pattern(target.path);
    // Refused now rather than in OutputFile::open, where a name too long for the cleanup would
    // fail only after the work is under way.
    if (probe.size() >= cleanup_path_capacity) return fault(reason(ENAMETOOLONG));
    CleanupSignalsBlocked blocked;
    const int fd = mkstemp(probe.data());
    if (fd < 0) return fault(reason(errno));
    close(fd);
    unlink(probe.c_str());
    return target;
}

bool same_file(const std::string& a, const std::string& b) {
    struct Key {
        dev_t device = 0;
        ino_t inode = 0;
        std::string name;  // for a file that does not exist yet: its name in the folder
        bool known = false;
    };
    // An existing file is known by device and inode, so hard links to it compare equal. A file yet
    // to be made is known by its folder's device and inode plus its own name, so "x/new" and
    // "./x/new" match before either exists.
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
        // If either path cannot be looked up, only their normalized absolute spellings are
        // compared.
        return fs::absolute(a).lexically_normal() == fs::absolute(b).lexically_normal();
    }
    return first.device == second.device && first.inode == second.inode && first.name == second.name;
}

std::string lock_path_for(const std::string& target_path) { return sibling_path(target_path, ".lock"); }

Result<std::string> read_regular_file(const std::string& path) {
    // Non-blocking, so that a FIFO in its place is seen and refused rather than
    // waited on; nothing but a regular file is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // errno is saved first because the calls that follow may change it.
        const int error_number = errno;
        return fault(reason(error_number), error_number == ENOENT ? FailureKind::missing_file : FailureKind::plain);
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        const int error_number = errno;
        close(fd);
        return fault(reason(error_number));
    }
    if (!S_ISREG(info.st_mode)) {
        close(fd);
        return fault("not a regular file");
    }
    std::string bytes;
    // The size is only a hint for the allocation; the loop reads until end of file, so a file that
    // grows or shrinks meanwhile is still read to its end.
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char chunk[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int error_number = errno;
            close(fd);
            return fault(reason(error_number));
        }
        if (got == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    close(fd);
    return bytes;
}

}  // namespace nimparts
