#include "file_readers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The sanitizers' shadow memory needs the address space: no limit on it there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define GETANC_CMD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define GETANC_CMD_SANITIZED 1
#endif
#endif

extern char **environ;

namespace readers {

namespace {

// A request is "NAME\0ARG\0...\0" after its length; an answer is its length,
// the read's exit status, or the signal that ended it, then the bytes the read
// wrote. Both in this machine's byte order: the two ends are one program.
struct AnswerHead {
    uint32_t length;
    int32_t status;
    int32_t signal;  // not 0: the read was killed by this signal, nothing is written
};

constexpr std::size_t kMaxRequest = std::size_t{1} << 20;  // a few paths and numbers
constexpr std::size_t kMaxOutput = std::size_t{64} << 20;  // more is not a description of one file

int time_limit_ms() {
    const char *v = std::getenv("GETANC_READER_TIMEOUT_MS");
    if (v == nullptr || *v == '\0') return 60000;
    char *end = nullptr;
    const long n = std::strtol(v, &end, 10);
    return end != nullptr && *end == '\0' && n > 0 && n < 1000000000 ? static_cast<int>(n) : 60000;
}

long long now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::string self_path() {
    char buf[PATH_MAX + 1];
    const ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) return "";
    buf[n] = '\0';
    return buf;
}

void reap(pid_t pid, int &status) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Starts "getanc __reader" with its standard input the reader's end of a socket
// pair, its standard output /dev/null (the reader puts its own there), its
// standard error the command's own, default signal dispositions and no other
// descriptor of this process.
bool start_reader(pid_t &pid, int &socket_end, std::string &error) {
    const std::string exe = self_path();
    if (exe.empty()) {
        error = "cannot find the running command (/proc/self/exe)";
        return false;
    }
    std::string arg0 = exe, arg1 = kReaderCommand;
    char *argv[] = {arg0.data(), arg1.data(), nullptr};
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        error = std::string("cannot make a socket pair: ") + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all_signals, none;
    sigfillset(&all_signals);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all_signals);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        error = "cannot start " + exe + ": " + std::strerror(rc);
        return false;
    }
    socket_end = fds[0];
    return true;
}

bool send_all(int fd, const std::string &bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

enum class Got { All, End, TimedOut, Failed };

// Reads exactly n bytes before the deadline (milliseconds of now_ms).
Got read_all(int fd, char *to, std::size_t n, long long deadline) {
    for (std::size_t at = 0; at < n;) {
        const long long left = deadline - now_ms();
        if (left <= 0) return Got::TimedOut;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left > INT_MAX ? INT_MAX : left));
        if (r < 0 && errno != EINTR) return Got::Failed;
        if (r <= 0) continue;  // the deadline is checked above
        const ssize_t got = recv(fd, to + at, n - at, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == ECONNRESET) return Got::End;
        if (got < 0) return Got::Failed;
        if (got == 0) return Got::End;
        at += static_cast<std::size_t>(got);
    }
    return Got::All;
}

// Ends a reader: its socket closed (an idle reader then exits by itself), at most
// a second to do so, then killed; reaped in every case.
void end_reader(pid_t pid, int socket_end) {
    close(socket_end);
    int status = 0;
    const long long deadline = now_ms() + 1000;
    for (;;) {
        const pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR)) return;
        if (now_ms() >= deadline) break;
        usleep(1000);
    }
    kill(pid, SIGKILL);
    reap(pid, status);
}

// True while the reader has not ended (an idle one may be killed from outside).
bool alive(pid_t pid) {
    int status = 0;
    pid_t w;
    while ((w = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    return w == 0;
}

}  // namespace

ReaderPool::~ReaderPool() {
    for (const Reader &r : idle_) end_reader(r.pid, r.socket);
}

Outcome ReaderPool::read(const std::vector<std::string> &request) {
    Outcome o;
    const int limit_ms = time_limit_ms();
    o.time_limit_s = (limit_ms + 999) / 1000;
    std::string frame(sizeof(uint32_t), '\0');
    for (const std::string &field : request) frame += field + '\0';
    const uint32_t length = static_cast<uint32_t>(frame.size() - sizeof(uint32_t));
    std::memcpy(frame.data(), &length, sizeof length);

    Reader r;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!idle_.empty()) {
            r = idle_.back();
            idle_.pop_back();
        }
    }
    // An idle reader that ended meanwhile, or whose end of the socket is gone
    // before it took the request, is replaced by a new one: no file was given to it.
    bool sent = false;
    for (int attempt = 0; attempt < 2 && !sent; ++attempt) {
        if (r.pid > 0 && !alive(r.pid)) {
            close(r.socket);
            r = Reader{};
        }
        if (r.pid <= 0 && !start_reader(r.pid, r.socket, o.error)) return o;
        sent = send_all(r.socket, frame);
        if (!sent) {
            const int err = errno;
            end_reader(r.pid, r.socket);
            r = Reader{};
            o.error = std::string("cannot send it a file: ") + std::strerror(err);
        }
    }
    if (!sent) return o;
    o.started = true;
    o.error.clear();

    const long long deadline = now_ms() + limit_ms;
    AnswerHead head{};
    Got got = read_all(r.socket, reinterpret_cast<char *>(&head), sizeof head, deadline);
    if (got == Got::All) {
        if (head.length > kMaxOutput) {
            o.error = "its output passed " + std::to_string(kMaxOutput >> 20) + " MB";
            got = Got::Failed;
        } else if (head.status < 0 || head.status > 255 || head.signal < 0 || head.signal > 127 ||
                   (head.signal != 0 && (head.status != 0 || head.length != 0))) {
            o.error = "its answer is malformed";
            got = Got::Failed;
        } else {
            o.out.resize(head.length);
            got = read_all(r.socket, o.out.data(), head.length, deadline);
            if (got == Got::End) {
                o.error = "its answer is cut short";
                got = Got::Failed;
            }
        }
    }
    if (got == Got::All) {
        // The read ended by itself (an answer) or was killed by a signal (a crash,
        // the CPU limit, a kill from outside); the reader is ready for the next file.
        if (head.signal != 0) {
            o.out.clear();
            o.signal = head.signal;
        } else {
            o.replied = true;
            o.status = head.status;
        }
        std::lock_guard<std::mutex> hold(mutex_);
        idle_.push_back(r);
        return o;
    }
    o.out.clear();
    int status = 0;
    if (got != Got::End) {
        // Timed out, or an answer that cannot be taken: the reader is killed.
        o.timed_out = got == Got::TimedOut;
        if (got == Got::Failed && o.error.empty()) o.error = std::string("cannot read its answer: ") + std::strerror(errno);
        close(r.socket);
        kill(r.pid, SIGKILL);
        reap(r.pid, status);
        return o;
    }
    // Its end is closed without an answer: it ends now, or it hangs on its way out
    // until the deadline.
    close(r.socket);
    for (;;) {
        const pid_t w = waitpid(r.pid, &status, WNOHANG);
        if (w == r.pid) break;
        if (w < 0 && errno != EINTR) {
            o.error = std::string("cannot wait for it: ") + std::strerror(errno);
            return o;
        }
        if (now_ms() >= deadline) {
            o.timed_out = true;
            kill(r.pid, SIGKILL);
            reap(r.pid, status);
            return o;
        }
        usleep(1000);
    }
    if (WIFEXITED(status)) {
        o.exited = true;
        o.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        o.signal = WTERMSIG(status);
    }
    return o;
}

std::string damaged(const std::string &path, const Outcome &o) {
    std::string why;
    if (o.timed_out) why = "time limit of " + std::to_string(o.time_limit_s) + " s";
    else if (o.signal != 0) why = "signal " + std::to_string(o.signal);
    else if (!o.error.empty()) why = o.error;
    else why = "exit status " + std::to_string(o.replied ? o.status : o.exit_code);
    return "file " + path + " is damaged: reading it failed (" + why + ")";
}

namespace {

void set_limit(int resource, rlim_t value) {
    rlimit l{};
    if (getrlimit(resource, &l) != 0) return;
    if (l.rlim_max != RLIM_INFINITY && value > l.rlim_max) value = l.rlim_max;
    l.rlim_cur = l.rlim_max = value;
    setrlimit(resource, &l);
}

bool read_exact(int fd, char *to, std::size_t n, bool &at_end) {
    at_end = false;
    for (std::size_t at = 0; at < n;) {
        const ssize_t got = ::read(fd, to + at, n - at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            at_end = got == 0 && at == 0;
            return false;
        }
        at += static_cast<std::size_t>(got);
    }
    return true;
}

// What the read wrote on standard output (a memory file), and that file emptied
// for the next read.
bool take_output(std::string &out) {
    out.clear();
    std::fflush(stdout);
    std::clearerr(stdout);
    const off_t size = lseek(1, 0, SEEK_CUR);
    if (size < 0) return false;
    out.resize(static_cast<std::size_t>(size));
    for (std::size_t at = 0; at < out.size();) {
        const ssize_t n = pread(1, out.data() + at, out.size() - at, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return ftruncate(1, 0) == 0 && lseek(1, 0, SEEK_SET) == 0;
}

// Reads one file in a fresh copy of the reader (fork), which has read nothing
// before, so that whatever a damaged file leaves behind in HDF4 (its heap, its
// tables, open descriptors) never reaches the next file: the copy has the limits
// of one file, its standard input /dev/null, writes to the output file, and ends
// when the reader does. Returns its wait status, or -1 when it could not be made.
int read_in_copy(Handler handle, const std::vector<std::string> &request, int limit_ms) {
    const pid_t reader = getpid();
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != reader) _exit(1);
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null < 0 || dup2(null, 0) != 0) _exit(1);
        close(null);
        // A little beyond the command's wall-clock limit, which names the hang.
        set_limit(RLIMIT_CPU, static_cast<rlim_t>((limit_ms + 999) / 1000 + 2));
        const int status = handle(request);
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(status & 0xff);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

}  // namespace

int serve(Handler handle, Preparer prepare) {
    // No core file, few descriptors, bounded memory (not under the sanitizers).
    set_limit(RLIMIT_CORE, 0);
    set_limit(RLIMIT_NOFILE, 64);
#ifndef GETANC_CMD_SANITIZED
    set_limit(RLIMIT_AS, rlim_t{4} << 30);
#endif
    const int memory = memfd_create("getanc-reader-output", MFD_CLOEXEC);
    if (memory < 0 || dup2(memory, 1) != 1) {
        std::fprintf(stderr, "getanc %s: cannot make its output file: %s\n", kReaderCommand, std::strerror(errno));
        return 1;
    }
    close(memory);
    const int limit_ms = time_limit_ms();
    std::string payload, out;
    for (;;) {
        uint32_t length = 0;
        bool at_end = false;
        if (!read_exact(0, reinterpret_cast<char *>(&length), sizeof length, at_end)) return at_end ? 0 : 1;
        if (length == 0 || length > kMaxRequest) {
            std::fprintf(stderr, "getanc %s: a request of %u bytes\n", kReaderCommand, length);
            return 2;
        }
        payload.resize(length);
        if (!read_exact(0, payload.data(), length, at_end) || payload.back() != '\0') {
            std::fprintf(stderr, "getanc %s: a request cut short\n", kReaderCommand);
            return 2;
        }
        std::vector<std::string> request;
        for (std::size_t at = 0; at < payload.size();) {
            const std::size_t nul = payload.find('\0', at);
            request.emplace_back(payload, at, nul - at);
            at = nul + 1;
        }
        if (prepare != nullptr) prepare(request);
        const int status = read_in_copy(handle, request, limit_ms);
        if (status < 0) {
            std::fprintf(stderr, "getanc %s: cannot make a copy of itself: %s\n", kReaderCommand, std::strerror(errno));
            return 1;
        }
        if (!take_output(out)) {
            std::fprintf(stderr, "getanc %s: cannot read its output file: %s\n", kReaderCommand, std::strerror(errno));
            return 1;
        }
        AnswerHead head{0, 0, 0};
        if (WIFSIGNALED(status)) {
            head.signal = WTERMSIG(status);
        } else {
            head.status = WEXITSTATUS(status);
            head.length = static_cast<uint32_t>(out.size() > kMaxOutput ? kMaxOutput + 1 : out.size());
        }
        std::string answer(reinterpret_cast<const char *>(&head), sizeof head);
        if (head.length <= kMaxOutput) answer.append(out, 0, head.length);
        if (!send_all(0, answer)) return 1;
        if (head.length > kMaxOutput) return 0;  // the command refuses the answer and ends this reader
    }
}

}  // namespace readers
