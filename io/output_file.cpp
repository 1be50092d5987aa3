// Result files written so that they are never lost or left half-written:
// temporary file, sync, rename, and files that belong together renamed together.
#include "io/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "io/process_cleanup.hpp"

namespace nimparts {

namespace {

// Bytes gather in a buffer and go out through one descriptor, and the way it was opened decides
// the rest: a duplicate of one the process already has, the path itself, or a temporary file that
// takes the path's place at the end. The order is open, write as often as needed, then finish, or
// seal and commit. The first error stays in error_ and the later steps return it. finish_together
// seals a whole group before its first rename and puts old files back if a later rename fails.
constexpr std::size_t buffer_capacity = std::size_t{1} << 20;

}  // namespace

OutputFile::OutputFile(OutputTarget target) : target_(std::move(target)) { buffer_.reserve(buffer_capacity); }

OutputFile::~OutputFile() { discard(); }

Step OutputFile::open() {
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
            // No file was made, so the name is emptied to keep discard from unlinking it.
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
    // mkostemp creates the file with mode 0600; without this step an OUT that was 0644 would
    // become unreadable to other users after the rename.
    if (fchmod(fd_, target_.mode) != 0) fail(errno);
    return error_;
}

void OutputFile::write(const char* data, std::size_t size) {
    if (error_) return;
    // With 1,000,000 bytes waiting, 100,000 more would pass 1,048,576, so the waiting ones go out
    // first. A single piece larger than the capacity is still taken whole, and the buffer grows
    // for it.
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
        // write may take only part: if 600 of 1000 bytes went out, the loop goes on with the 400
        // that follow them.
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    buffer_.clear();
}

void OutputFile::fail(int error_number) {
    if (!error_) error_ = fault(reason(error_number));
}

Step OutputFile::seal() {
    if (sealed_ || fd_ < 0) return error_;
    flush_buffer();
    if (!error_ && target_.replace && fsync(fd_) != 0) fail(errno);
    // Some file systems report a failed write only at close, so an error here also keeps commit
    // from renaming.
    if (close(fd_) != 0) fail(errno);
    fd_ = -1;
    sealed_ = true;
    return error_;
}

Step OutputFile::commit() {
    if (error_ || !target_.replace) return error_;
    // The name is empty once the rename is done, so a second commit does nothing.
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

Step OutputFile::finish() {
    // The slow flush and sync run before the signals are blocked, so a stop can still get through
    // during them.
    if (auto failure = seal()) return failure;
    CleanupSignalsBlocked blocked;
    return commit();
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

Step finish_together(const std::vector<OutputFile*>& files, const std::vector<std::string>& names,
                     const std::function<void()>& committed) {
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (auto failure = files[i]->seal()) return cannot_write(names[i], failure->message);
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
            // link refuses a name that exists, so mkstemp finds a free one and its empty file is
            // removed to make room. The hard link then keeps the old contents reachable after the
            // rename takes the target's name from them.
            const int fd = mkstemp(kept.data());
            if (fd >= 0) {
                close(fd);
                unlink(kept.c_str());
                if (link(target.path.c_str(), kept.c_str()) == 0) step.kept = kept;
            }
        }
        if (auto failure = files[i]->commit()) {
            if (!step.kept.empty()) unlink(step.kept.c_str());
            // Undone newest first: a kept old file is renamed back over the new one, and a target
            // that did not exist before is removed.
            for (auto earlier = undo.rbegin(); earlier != undo.rend(); ++earlier) {
                if (!earlier->kept.empty()) {
                    rename(earlier->kept.c_str(), earlier->target.c_str());
                } else if (!earlier->had_old) {
                    unlink(earlier->target.c_str());
                }
            }
            return cannot_write(names[i], failure->message);
        }
        // Recorded only after its commit succeeded, so the undo loop never touches a target that
        // was not replaced.
        if (target.replace) undo.push_back(std::move(step));
    }
    for (const Undo& step : undo) {
        if (!step.kept.empty()) unlink(step.kept.c_str());
    }
    if (committed) committed();
    return std::nullopt;
}

Step write_file_safely(const std::string& path, const std::string& text) {
    const auto target = prepare_output(path);
    if (const auto* failure = std::get_if<Failure>(&target)) return *failure;
    OutputFile file(std::get<OutputTarget>(target));
    if (auto failure = file.open()) return failure;
    file.write(text.data(), text.size());
    return file.finish();
}

}  // namespace nimparts
