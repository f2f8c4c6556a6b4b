/*
 * Writes an output under a temporary name and gives it the final name only when it is finished.
 * The constructor picks one of two ways: a regular or absent target gets a temporary file beside
 * it, anything else is opened directly. Bytes arrive through stream() or from a writer that opens
 * path(); commit() then puts the result in place, while discard(), reached by the destructor and
 * the failure paths too, takes it away. Meanwhile the temporary file is listed in a fixed table of
 * slots shared with the signal handler, which deletes it if a stop signal ends the command first.
 */
#include "output_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "options.hpp"

namespace cli {

namespace {

// The temporary files the signal handlers remove: fixed storage, so that the
// handler touches nothing but these bytes and unlink(2).
struct Slot {
    // State 1 keeps the handler away while the two paths are half copied; only 2 lets it read
    // them.
    std::atomic<int> state{0};  // 0 free, 1 being filled, 2 a file to remove
    char path[PATH_MAX] = {};
    char journal[PATH_MAX] = {};  // SQLite's "-journal" beside it, or empty
};
Slot g_slots[16];

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Uses write(2) because stdio may not be called in a signal handler; a failed write just ends the
// message.
void put_stderr(const char *s) {
    std::size_t n = std::strlen(s);
    while (n > 0) {
        const ssize_t w = write(STDERR_FILENO, s, n);
        if (w <= 0) return;
        s += w;
        n -= static_cast<std::size_t>(w);
    }
}

extern "C" void on_stop_signal(int sig) {
    bool removed = false;
    for (Slot &s : g_slots) {
        if (s.state.load() != 2) continue;
        removed = unlink(s.path) == 0 || removed;
        if (s.journal[0] != '\0') unlink(s.journal);
    }
    put_stderr(sig == SIGINT ? "getanc: stopped by SIGINT" : sig == SIGTERM ? "getanc: stopped by SIGTERM"
                                                                             : "getanc: stopped by SIGHUP");
    put_stderr(removed ? "; the unfinished output was removed\n" : "\n");
    // End by the same signal, so that the caller sees what stopped the command.
    signal(sig, SIG_DFL);
    // The signal is blocked while its handler runs, so this raise stays pending and ends the
    // process, by the default action, once the handler returns.
    raise(sig);
}

// Blocks the stop signals for the life of the object: a temporary file is
// created and registered with no signal in between.
class StopSignalsBlocked {
public:
    StopSignalsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : kSignals) sigaddset(&set, s);
        sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~StopSignalsBlocked() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
    StopSignalsBlocked(const StopSignalsBlocked &) = delete;
    StopSignalsBlocked &operator=(const StopSignalsBlocked &) = delete;

private:
    sigset_t old_;
};

bool copy_into(char *dst, std::size_t size, const std::string &src) {
    // The extra byte is the terminating NUL: a path that does not fit with it is refused, not cut.
    if (src.size() + 1 > size) return false;
    std::memcpy(dst, src.c_str(), src.size() + 1);
    return true;
}

}  // namespace

void install_output_signal_handlers() {
    for (int s : kSignals) {
        struct sigaction old {};
        if (sigaction(s, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction sa {};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        // With all three masked, a second stop signal cannot interrupt the handler halfway through
        // its removals.
        for (int t : kSignals) sigaddset(&sa.sa_mask, t);
        sigaction(s, &sa, nullptr);
    }
}

int register_temporary(const std::string &path, bool sqlite) {
    for (int k = 0; k < static_cast<int>(std::size(g_slots)); ++k) {
        Slot &s = g_slots[k];
        int expected = 0;
        // The exchange claims a free slot in one step, so two callers cannot take the same one.
        if (!s.state.compare_exchange_strong(expected, 1)) continue;
        if (!copy_into(s.path, sizeof s.path, path) ||
            !copy_into(s.journal, sizeof s.journal, sqlite ? path + "-journal" : std::string())) {
            s.state = 0;
            return -1;
        }
        s.state = 2;
        return k;
    }
    return -1;
}

// Accepts -1, so callers need not check whether the registration succeeded.
void unregister_temporary(int slot) {
    if (slot >= 0 && slot < static_cast<int>(std::size(g_slots))) g_slots[slot].state = 0;
}

OutputFile::OutputFile(const std::string &target, bool sqlite) : target_(target), sqlite_(sqlite) {
    struct stat st {};
    const bool exists = stat(target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) throw Failure("cannot write " + target + ": it is a folder");
    if (exists && !S_ISREG(st.st_mode)) {
        direct_ = true;
        write_path_ = target;
        fd_ = open(target.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) throw Failure("cannot write " + target + ": " + std::strerror(errno));
        return;
    }
    const std::filesystem::path t(target);
    const std::filesystem::path dir = t.has_parent_path() ? t.parent_path() : std::filesystem::path(".");
    // For out/a.csv the template is out/.a.csv.XXXXXX; mkostemp replaces the X's in place, so tmpl
    // then holds the real name.
    std::string tmpl = (dir / ("." + t.filename().string() + ".XXXXXX")).string();
    {
        const StopSignalsBlocked blocked;
        fd_ = mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd_ < 0) throw Failure("cannot write " + target + ": " + std::strerror(errno));
        slot_ = register_temporary(tmpl, sqlite);
    }
    write_path_ = tmpl;
    // The mode a new file would get (or the target's own), not mkstemp's 0600.
    mode_t mode = 0666;
    if (exists) {
        mode = st.st_mode & 07777;
    } else {
        // umask can only be read by setting it, hence the second call that puts it back; a mask of
        // 022 turns 0666 into 0644.
        const mode_t mask = umask(0);
        umask(mask);
        mode &= ~mask;
    }
    fchmod(fd_, mode);
}

OutputFile::~OutputFile() { discard(); }

ssize_t OutputFile::cookie_write(void *self, const char *buf, std::size_t n) {
    auto *f = static_cast<OutputFile *>(self);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = write(f->fd_, buf + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // The bytes written so far (0 at least): glibc marks the stream as
            // failed on a short count, and mishandles -1 in a large fwrite.
            if (f->write_errno_ == 0) f->write_errno_ = w < 0 ? errno : ENOSPC;
            return static_cast<ssize_t>(done);
        }
        done += static_cast<std::size_t>(w);
    }
    return static_cast<ssize_t>(done);
}

std::FILE *OutputFile::stream() {
    if (stream_ == nullptr && !done_) {
        // No close callback is given, so fclose flushes but leaves fd_ open for commit() to sync
        // and close.
        cookie_io_functions_t io{nullptr, &OutputFile::cookie_write, nullptr, nullptr};
        stream_ = fopencookie(this, "w", io);
        if (stream_ == nullptr) fail("cannot write", errno);
        setvbuf(stream_, nullptr, _IOFBF, 1 << 16);
    }
    return stream_;
}

void OutputFile::fail(const std::string &what, int err) {
    // err was passed by value, so the calls in discard() cannot change the cause reported below.
    discard();
    throw Failure(what + " " + target_ + ": " + std::strerror(err != 0 ? err : EIO));
}

void OutputFile::commit() {
    if (done_) throw Failure("cannot write " + target_ + ": the output was given up");
    if (stream_ != nullptr) {
        const bool flushed = std::fflush(stream_) == 0 && !std::ferror(stream_);
        // errno is taken before fclose can overwrite it; write_errno_, when set, is preferred
        // because it is the first failed write's own cause.
        const int err = errno;
        std::fclose(stream_);
        stream_ = nullptr;
        if (!flushed) fail("cannot write", write_errno_ != 0 ? write_errno_ : err);
    }
    if (write_errno_ != 0) fail("cannot write", write_errno_);
    if (!direct_ && fsync(fd_) != 0 && errno != EINVAL) fail("cannot write", errno);
    const int fd = fd_;
    // Cleared before the close, so that a failure here does not make discard() close the same
    // descriptor number twice.
    fd_ = -1;
    if (close(fd) != 0 && errno != EINTR) fail("cannot write", errno);
    if (!direct_ && std::rename(write_path_.c_str(), target_.c_str()) != 0)
        fail("cannot move the new file into place as", errno);
    // Set only after the rename; from here on discard(), and so the destructor, does nothing.
    done_ = true;
    unregister_temporary(slot_);
    slot_ = -1;
}

void OutputFile::give_up(const std::string &why) {
    // Read before discard(), whose fclose flushes what is left and could record a write error of
    // its own.
    const int err = write_errno_;
    discard();
    throw Failure("cannot write " + target_ + ": " + (err != 0 ? std::string(std::strerror(err)) : why));
}

void OutputFile::discard() {
    if (done_) return;
    done_ = true;
    // The stream goes before the descriptor, because the flush in fclose still writes through fd_.
    if (stream_ != nullptr) std::fclose(stream_);
    stream_ = nullptr;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!direct_) {
        unlink(write_path_.c_str());
        if (sqlite_) unlink((write_path_ + "-journal").c_str());
    }
    unregister_temporary(slot_);
    slot_ = -1;
}

}  // namespace cli
