// The library's side of the reader process: starting it with posix_spawn (an
// argv array, no shell, no fork) in a session of its own, tracked by a pidfd,
// one request at a time through shared memory and a socket pair, a
// wall-clock limit on every exchange, every reply checked against what was
// asked before any of it is used, and the restart after a reader that died,
// hung or hit a limit. A process forked from one that started a reader starts
// its own.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/locks.hpp"
#include "common/messages.hpp"
#include "files/direct_read.hpp"
#include "files/file_identity.hpp"
#include "files/hdf_session.hpp"
#include "isolation/isolation.hpp"
#include "isolation/protocol.hpp"
#include "files/time_attrs.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

extern char **environ;

namespace getanc::files {

namespace {

using reader::Shared;

// The default wall-clock limit of one exchange: a few seconds, and one more
// for every kDefaultBytesPerSecond of the files the exchange reads (a read
// touches at most its files' bytes; a 721 x 1440 grid takes milliseconds).
constexpr int kDefaultBaseMs = 5000;
constexpr long long kDefaultBytesPerSecond = 32LL << 20;
constexpr int kDefaultMaxMs = 120000;

// -1: not decided yet (the environment decides on first use).
std::atomic<int> g_isolation{-1};
std::atomic<int> g_pid{0};  // the reader's process id, for reader_pid()

struct Reader {
    pid_t pid = 0;
    pid_t owner = 0;                     // the process that started it
    int pidfd = -1;                      // the reader's pidfd (-1: none, the kernel has none)
    bool reapable = true;                // false: its pid may name another process now
    int channel = -1;
    int shm_fd = -1;
    Shared *shm = nullptr;
    int timeout_env = 0;                 // GETANC_READER_TIMEOUT_MS (0: the default)
    int cpu_env = 0;                     // GETANC_READER_CPU_SECONDS (0: the default)
    int timeout_ms = 0;                  // wall clock of the exchange in progress
    int cpu_seconds = 0;                 // CPU time per file of it (setrlimit in the reader)
    uint64_t exchanges = 0;              // exchanges numbered so far
    uint64_t kept_for = 0;               // the request whose files the reader keeps open (0: none)
};

Reader g_reader;
std::mutex g_mutex;

// The descriptors the reader handed over beside its last reply (those of the
// files its block references were found in, in their order), guarded by
// g_mutex and closed once the reply is taken.
struct HandedDescriptors {
    int fd[4] = {-1, -1, -1, -1};
    int n = 0;
    void close_all() {
        for (int k = 0; k < n; ++k) ::close(fd[k]);
        n = 0;
    }
};
HandedDescriptors g_handed;

// Receives the reply's byte (1), after the message of the descriptors the
// reader hands over (byte 2, SCM_RIGHTS; at most four are kept, any others
// closed), which it sends just before. The reply byte's count, or -1 / 0.
ssize_t receive_reply(int channel, char *reply) {
    g_handed.close_all();
    while (true) {
        iovec iov{reply, 1};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)] = {};
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t got;
        while ((got = ::recvmsg(channel, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
        }
        if (got <= 0) return got;
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t k = 0; k < count; ++k) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof fd);
                if (g_handed.n < 4 && *reply == 2)
                    g_handed.fd[g_handed.n++] = fd;
                else
                    ::close(fd);
            }
        }
        if (*reply != 2) return got;
    }
}

// g_reader.kept_for, read without the lock at the end of every request.
std::atomic<uint64_t> g_kept_for{0};
// The messages of ending this thread's request's files in the reader, for
// the end of the request.
thread_local std::string t_end_messages;

void set_kept_for(Reader &r, uint64_t request) {
    r.kept_for = request;
    g_kept_for.store(request, std::memory_order_relaxed);
}

int env_int(const char *name, int fallback) {
    const char *v = std::getenv(name);
    if (v == nullptr || v[0] == '\0') return fallback;
    char *end = nullptr;
    const long n = std::strtol(v, &end, 10);
    return (end != nullptr && *end == '\0' && n > 0 && n < 1000000000) ? static_cast<int>(n)
                                                                        : fallback;
}

// getanc-reader beside this library, or GETANC_READER.
std::string reader_path() {
    if (const char *p = std::getenv("GETANC_READER"); p != nullptr && p[0] != '\0') return p;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&isolation_on), &info) != 0 && info.dli_fname != nullptr) {
        std::string lib = info.dli_fname;
        const std::size_t slash = lib.rfind('/');
        return (slash == std::string::npos ? std::string(".") : lib.substr(0, slash)) +
               "/getanc-reader";
    }
    return "getanc-reader";
}

// Forgets a reader without a signal or a wait: this process's descriptors and
// mapping of it are let go. For a reader another process started (this one
// is a fork of it): the reader stays that process's.
void let_go(Reader &r) {
    g_handed.close_all();
    if (r.channel >= 0) ::close(r.channel);
    if (r.pidfd >= 0) ::close(r.pidfd);
    if (r.shm_fd >= 0) ::close(r.shm_fd);
    if (r.shm != nullptr) ::munmap(r.shm, sizeof(Shared));
    r = Reader{};
    g_pid = 0;
    g_kept_for.store(0, std::memory_order_relaxed);
}

// How a reader ended, when this process reaped it (known false: another part
// of the process reaped it first, or ignores SIGCHLD so that nobody can).
struct Ending {
    bool known = false;
    bool signaled = false;
    int code = 0;  // the signal, or the exit status
};

// Waits for the reader to end and reaps it: through its pidfd, which names
// that process alone; without one, by its pid.
Ending reap(const Reader &r) {
    Ending e;
    if (!r.reapable) return e;
    if (r.pidfd >= 0) {
        siginfo_t info{};
        int rc;
        while ((rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(r.pidfd), &info, WEXITED)) < 0 &&
               errno == EINTR) {
        }
        if (rc == 0 && info.si_pid != 0) {
            e.known = true;
            e.signaled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
            e.code = info.si_status;
            return e;
        }
        // ECHILD: reaped elsewhere. EINVAL: a kernel with pidfds but without
        // waitid on them (5.3): its end is then waited for below.
        if (rc == 0 || errno != EINVAL) return e;
        pollfd p{r.pidfd, POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
    }
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(r.pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (got == r.pid) {
        e.known = true;
        e.signaled = WIFSIGNALED(status);
        e.code = e.signaled ? WTERMSIG(status) : WEXITSTATUS(status);
    }
    return e;
}

// Kills the reader: through its pidfd; without one, only while waitpid shows
// it unreaped (a pid reaped elsewhere may name another process by now).
void kill_reader(const Reader &r) {
    if (!r.reapable) return;
    if (r.pidfd >= 0) {
#ifdef SYS_pidfd_send_signal
        if (::syscall(SYS_pidfd_send_signal, r.pidfd, SIGKILL, nullptr, 0) == 0 || errno != ENOSYS) return;
#endif
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(r.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0)
        ::kill(r.pid, SIGKILL);
}

void stop(Reader &r, bool kill_it) {
    if (r.owner != ::getpid()) {
        let_go(r);
        return;
    }
    if (r.channel >= 0) ::close(r.channel);
    r.channel = -1;
    if (r.pid > 0) {
        if (kill_it) kill_reader(r);
        reap(r);
    }
    let_go(r);
}

// True once the reader has ended (or can no longer be waited for).
bool has_ended(const Reader &r) {
    if (!r.reapable) return true;
    if (r.pidfd >= 0) {
        pollfd p{r.pidfd, POLLIN, 0};
        return ::poll(&p, 1, 0) != 0;
    }
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(r.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

// True when the reader ended while idle: its end of the channel closed (it
// never writes unasked), or its pidfd shows it gone.
bool ended_while_idle(const Reader &r) {
    pollfd p[2] = {{r.channel, POLLIN, 0}, {r.pidfd, POLLIN, 0}};
    if (::poll(p, r.pidfd >= 0 ? 2 : 1, 0) <= 0) return false;
    return p[0].revents != 0 || (r.pidfd >= 0 && p[1].revents != 0);
}

// Moves a descriptor above the fixed ones of the reader (and so above 0, 1
// and 2, which a host that closed them would otherwise see reused).
int above_fixed(int fd) {
    if (fd > reader::kShmFd) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, reader::kShmFd + 1);
    ::close(fd);
    return moved;
}

// Around fork(): the child of a process whose reader runs (or whose thread
// was in an exchange) starts a reader of its own; the lock is held across
// fork so that the reader's state is whole in the child.
void fork_prepare() { g_mutex.lock(); }
void fork_parent() { g_mutex.unlock(); }
void fork_child() {
    // The mutex was locked by this thread in the parent: made anew here.
    new (&g_mutex) std::mutex;
    let_go(g_reader);
}
const bool g_fork_handlers = (at_fork_after_locks(fork_prepare, fork_parent, fork_child), true);

// Starts the reader; false with a reason when it can't be started.
bool start(Reader &r, std::string &why) {
    (void)g_fork_handlers;
    r.timeout_env = env_int("GETANC_READER_TIMEOUT_MS", 0);
    r.cpu_env = env_int("GETANC_READER_CPU_SECONDS", 0);
    const int shm_fd = ::memfd_create("getanc-reader", MFD_CLOEXEC);
    if (shm_fd < 0 || ::ftruncate(shm_fd, sizeof(Shared)) != 0) {
        why = "shared memory: " + std::string(std::strerror(errno));
        if (shm_fd >= 0) ::close(shm_fd);
        return false;
    }
    void *map = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, shm_fd, 0);
    if (map == MAP_FAILED) {
        why = "shared memory: " + std::string(std::strerror(errno));
        ::close(shm_fd);
        return false;
    }
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        why = "socket pair: " + std::string(std::strerror(errno));
        ::munmap(map, sizeof(Shared));
        ::close(shm_fd);
        return false;
    }
    r.owner = ::getpid();
    r.shm_fd = above_fixed(shm_fd);
    r.shm = static_cast<Shared *>(map);
    r.channel = above_fixed(sv[0]);
    sv[1] = above_fixed(sv[1]);
    if (r.shm_fd < 0 || r.channel < 0 || sv[1] < 0) {
        why = "descriptors: " + std::string(std::strerror(errno));
        if (sv[1] >= 0) ::close(sv[1]);
        stop(r, false);
        return false;
    }

    // The reader's end and the memory go to fixed descriptors (their sources
    // lie above them, so that dup2 clears close-on-exec), /dev/null to 0, 1
    // and 2; every other descriptor of this process is close-on-exec or
    // closed by the reader. Its own session keeps the signals of the host's
    // terminal (Ctrl-C) away from it.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, sv[1], reader::kChannelFd);
    posix_spawn_file_actions_adddup2(&fa, r.shm_fd, reader::kShmFd);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGSEGV, SIGBUS, SIGXCPU, SIGTERM, SIGINT, SIGCHLD})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
    flags |= POSIX_SPAWN_SETSID;
#else
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
#endif
    posix_spawnattr_setflags(&attr, flags);

    const std::string path = reader_path();
    const std::string cpu = std::to_string(r.cpu_env);
    char *const argv[] = {const_cast<char *>("getanc-reader"), const_cast<char *>("--cpu-seconds"),
                          const_cast<char *>(cpu.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(sv[1]);
    // The mapping stays; the reader has its own descriptor of the memory.
    ::close(r.shm_fd);
    r.shm_fd = -1;
    if (rc != 0) {
        why = "can't start " + path + ": " + std::strerror(rc);
        stop(r, false);
        return false;
    }
    r.pid = pid;
    g_pid = pid;
#ifdef SYS_pidfd_open
    // A kernel without pidfds (before 5.3) leaves the pid alone to track it.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        r.pidfd = above_fixed(pidfd);
        // A reader that ended at once may have been reaped elsewhere and its
        // pid taken before pidfd_open: while its channel is open it runs and
        // the pidfd is its; once closed, only an unreaped child of this
        // process under that pid is it.
        pollfd p{r.channel, POLLIN, 0};
        siginfo_t info{};
        if (r.pidfd >= 0 && ::poll(&p, 1, 0) != 0 &&
            !(::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(r.pidfd), &info,
                       WEXITED | WNOHANG | WNOWAIT) == 0 &&
              info.si_pid != 0)) {
            ::close(r.pidfd);
            r.pidfd = -1;
            r.reapable = false;
        }
    }
#endif
    return true;
}

// The bytes of the files an exchange reads (those that can be looked up).
long long exchange_bytes(const Shared &s) {
    const char *names[4] = {s.path, nullptr, nullptr, nullptr};
    if (s.op == reader::Op::kTimes) {
        if (s.times_count > 1) names[1] = s.path2;
        if (s.times_count > 2) names[2] = s.path3;
    } else if (s.op == reader::Op::kNrt) {
        names[1] = s.path2;
        names[2] = s.oz_corr_file;
    }
    long long bytes = 0;
    for (const char *name : names) {
        struct stat st{};
        if (name != nullptr && name[0] != '\0' && ::stat(name, &st) == 0 && st.st_size > 0) bytes += st.st_size;
    }
    return bytes;
}

// The limits of the exchange about to be sent: the environment's, else the
// default scaled by the bytes it reads.
void set_limits(Reader &r, Shared &s) {
    if (r.timeout_env > 0) {
        r.timeout_ms = r.timeout_env;
    } else {
        const long long ms = kDefaultBaseMs + exchange_bytes(s) * 1000 / kDefaultBytesPerSecond;
        r.timeout_ms = static_cast<int>(std::min<long long>(ms, kDefaultMaxMs));
    }
    r.cpu_seconds = r.cpu_env > 0 ? r.cpu_env : (r.timeout_ms + 999) / 1000;
    s.cpu_seconds = r.cpu_seconds;
}

// A run of message records, whole: every record's header and texts inside
// `len` bytes, a known severity, and nothing left over.
bool valid_records(const char *records, uint32_t len, std::size_t size) {
    if (len > size) return false;
    std::size_t at = 0;
    while (at < len) {
        reader::MessageRecord m;
        if (len - at < sizeof m) return false;
        std::memcpy(&m, records + at, sizeof m);
        at += sizeof m;
        if (m.location_len > len - at || m.body_len > len - at - m.location_len ||
            m.clear_len > len - at - m.location_len - m.body_len)
            return false;
        const auto severity = static_cast<Severity>(m.severity);
        if (severity != Severity::Info && severity != Severity::Warning && severity != Severity::Error)
            return false;
        at += m.location_len + m.body_len + m.clear_len;
    }
    return true;
}

// Messages recorded by the reader, emitted in order through the calling
// context's message path.
void emit_records(const char *records, std::size_t end) {
    std::size_t at = 0;
    while (at + sizeof(reader::MessageRecord) <= end) {
        reader::MessageRecord m;
        std::memcpy(&m, records + at, sizeof m);
        at += sizeof m;
        if (m.location_len > end - at || m.body_len > end - at - m.location_len ||
            m.clear_len > end - at - m.location_len - m.body_len)
            break;
        const std::string location(records + at, m.location_len);
        const std::string body(records + at + m.location_len, m.body_len);
        const std::string clear(records + at + m.location_len + m.body_len, m.clear_len);
        at += m.location_len + m.body_len + m.clear_len;
        const auto severity = static_cast<Severity>(m.severity);
        if (severity != Severity::Info && severity != Severity::Warning &&
            severity != Severity::Error)
            continue;
        emit(severity, location.c_str(), body.c_str(), clear.c_str());
    }
}

// What the read printed, emitted here: the text printed past the message path
// (by netCDF or HDF5) first, then every message of the library.
void emit_texts(const Shared &s) {
    if (s.out_len > 0)
        std::fwrite(s.out_text, 1, std::min<std::size_t>(s.out_len, sizeof s.out_text), stdout);
    if (s.err_len > 0)
        std::fwrite(s.err_text, 1, std::min<std::size_t>(s.err_len, sizeof s.err_text), stderr);
    emit_records(s.messages, std::min<std::size_t>(s.messages_len, sizeof s.messages));
}

// The messages of the request's files ended in the reader, kept for the end of
// the request.
void keep_end_messages(const Shared &s) {
    if (s.end_messages_len == 0) return;
    t_end_messages.append(s.end_messages,
                          std::min<std::size_t>(s.end_messages_len, sizeof s.end_messages));
}

// The error state of the calling context, to the reader and back.
void give_error_state(Shared &s) {
    const MessageState &st = messages();
    std::memcpy(s.err_msg_in, st.err_msg, sizeof s.err_msg_in);
    s.category_in = static_cast<int32_t>(st.last_error);
    std::memcpy(s.last_message_in, st.last_message, sizeof s.last_message_in);
}

// What every request to the reader starts with: the caller's error state,
// the file (also named as the one being read), no reply yet (no texts,
// messages or completed reads: a reply lost with the reader is never read as
// this one's), and the request whose files the reader keeps (0: none), ended
// after this read when `end` is set.
void begin_request(Shared &s, const char *path, uint64_t request, bool end) {
    give_error_state(s);
    std::snprintf(s.path, sizeof s.path, "%s", path);
    std::snprintf(s.reading, sizeof s.reading, "%s", path);
    s.out_len = s.err_len = s.messages_len = s.end_messages_len = 0;
    __atomic_store_n(&s.times_done, 0, __ATOMIC_RELAXED);
    s.answered = 0;
    s.rc = -1;
    s.request = request;
    s.end_request = end ? 1 : 0;
}

void take_error_state(Shared &s) {
    MessageState &st = messages();
    std::memcpy(st.err_msg, s.err_msg_out, GETANC_ERR_MSG_SIZE);
    st.last_error = static_cast<Category>(s.category_out);
    std::memcpy(st.last_message, s.last_message_out, sizeof st.last_message);
}

bool valid_category(int32_t c) {
    return c >= static_cast<int32_t>(Category::None) && c <= static_cast<int32_t>(Category::Internal);
}

template <std::size_t N>
bool terminated(const char (&text)[N]) {
    return std::memchr(text, '\0', N) != nullptr;
}

// The parts of every reply: the exchange it answers, the error state, the
// texts and the messages. False with what is wrong in `why`.
bool valid_reply(const Shared &s, uint64_t exchange, std::string &why) {
    if (__atomic_load_n(&s.answered, __ATOMIC_ACQUIRE) != exchange)
        why = "the reply of another request";
    else if (!valid_category(s.category_out))
        why = "error category " + std::to_string(s.category_out);
    else if (!terminated(s.err_msg_out) || !terminated(s.last_message_out))
        why = "an error text without its end";
    else if (s.out_len > sizeof s.out_text || s.err_len > sizeof s.err_text)
        why = "printed text of " + std::to_string(std::max(s.out_len, s.err_len)) + " bytes";
    else if (!valid_records(s.messages, s.messages_len, sizeof s.messages) ||
             !valid_records(s.end_messages, s.end_messages_len, sizeof s.end_messages))
        why = "messages that do not fit their records";
    else if (s.files_kept < 0)
        why = std::to_string(s.files_kept) + " files kept";
    else
        return true;
    return false;
}

// The first `done` time-range reads of a kTimes reply of `n` files: each
// with a known result and error state, ends inside the texts and in order,
// and none after one that failed.
bool valid_times(const Shared &s, int done, int n, std::string &why) {
    if (done < 0 || done > n) {
        why = std::to_string(done) + " time-range reads of " + std::to_string(n);
        return false;
    }
    uint32_t messages_end = 0, out_end = 0, err_end = 0;
    for (int k = 0; k < done; ++k) {
        const reader::TimesReply &t = s.time_reads[k];
        const bool known = t.rc == static_cast<int32_t>(TimesRead::kRead) ||
                           t.rc == static_cast<int32_t>(TimesRead::kNotRead) ||
                           t.rc == static_cast<int32_t>(TimesRead::kNotOpened);
        if (!known) {
            why = "time-range result " + std::to_string(t.rc);
            return false;
        }
        if (!valid_category(t.category) || !terminated(t.err_msg) || !terminated(t.last_message)) {
            why = "a time-range read's error state";
            return false;
        }
        if (t.messages_end < messages_end || t.messages_end > sizeof s.messages || t.out_end < out_end ||
            t.out_end > sizeof s.out_text || t.err_end < err_end || t.err_end > sizeof s.err_text) {
            why = "a time-range read's texts out of place";
            return false;
        }
        messages_end = t.messages_end;
        out_end = t.out_end;
        err_end = t.err_end;
        if (t.rc != static_cast<int32_t>(TimesRead::kRead) && k + 1 < done) {
            why = "a time-range read after one that failed";
            return false;
        }
    }
    return true;
}

enum class Exchanged { kAnswered, kNeverTakenUp, kFailed };

// Sends the request in shared memory and waits for the reply, at most the
// exchange's wall-clock limit in all. kNeverTakenUp: the reader had ended before
// it took the request up (killed while idle), so that nothing of the file
// is to blame; kFailed: it died, hung or could not be reached while on it,
// with `why` saying what happened (naming the limit when one was hit). The
// caller then stops the reader.
Exchanged exchange(Reader &r, std::string &why) {
    const char go = 1;
    const uint64_t number = ++r.exchanges;
    r.shm->exchange = number;
    const uint32_t replies = __atomic_load_n(&r.shm->replies_sent, __ATOMIC_ACQUIRE);
    const int64_t deadline = reader::monotonic_ns() + static_cast<int64_t>(r.timeout_ms) * 1000000;
    int n = 1;
    if (::send(r.channel, &go, 1, MSG_NOSIGNAL) == 1) {
        __atomic_add_fetch(&r.shm->requests_sent, 1, __ATOMIC_RELEASE);
        // A quick reply is seen in the memory; its byte is then waiting below.
        reader::watch_count(&r.shm->replies_sent, replies, reader::kReplyWatchNs);
        pollfd p{r.channel, POLLIN, 0};
        while (true) {
            const int64_t left = deadline - reader::monotonic_ns();
            n = ::poll(&p, 1, left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000));
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        if (n == 0) {
            char text[64];
            std::snprintf(text, sizeof text, "time limit of %d ms", r.timeout_ms);
            why = text;
            return Exchanged::kFailed;
        }
        char reply = 0;
        if (n > 0 && receive_reply(r.channel, &reply) == 1) return Exchanged::kAnswered;
    }

    // The channel closed: the reader ended, or is ending (one that closed its
    // channel but runs on is killed at the limit). Before it took the request
    // up?
    const bool taken = __atomic_load_n(&r.shm->answered, __ATOMIC_ACQUIRE) == number;
    ::close(r.channel);
    r.channel = -1;
    bool killed = false;
    while (!has_ended(r)) {
        if (reader::monotonic_ns() >= deadline) {
            kill_reader(r);
            killed = true;
            break;
        }
        pollfd p{r.pidfd, POLLIN, 0};
        if (r.pidfd >= 0)
            ::poll(&p, 1, 1);
        else
            ::usleep(1000);
    }
    const Ending e = reap(r);
    r.pid = 0;
    char text[96];
    if (killed)
        std::snprintf(text, sizeof text, "time limit of %d ms", r.timeout_ms);
    else if (!e.known)
        std::snprintf(text, sizeof text, "the reader process ended");
    else if (e.signaled && e.code == SIGXCPU)
        std::snprintf(text, sizeof text, "CPU time limit of %d s", r.cpu_seconds);
    else if (e.signaled)
        std::snprintf(text, sizeof text, "signal %d", e.code);
    else
        std::snprintf(text, sizeof text, "exit status %d", e.code);
    why = text;
    return taken ? Exchanged::kFailed : Exchanged::kNeverTakenUp;
}

// The reader of this process, ready for a request: one inherited from the
// process this one was forked from is let go, one that ended while idle is
// replaced, not blamed on the next file. False with op's message when none
// can be started.
bool ready(Reader &r, const char *op, const char *path) {
    if (r.pid != 0 && r.owner != ::getpid()) let_go(r);
    if (r.pid != 0 && ended_while_idle(r)) stop(r, false);
    std::string why;
    if (r.pid == 0 && !start(r, why)) {
        set_err(Category::Open, op, "file %s can't be read: %s", path, why.c_str());
        return false;
    }
    return true;
}

// The salvage of a failed exchange that takes nothing of it: the whole
// request fails as "damaged".
struct NothingSalvaged {
    int32_t operator()(Shared &, const std::string &) const { return kNone; }
    static constexpr int32_t kNone = -2;
};

// Runs one request whose fields `fill` writes; on a reply that `check` finds
// whole (with the parts of every reply), `take` copies the results and
// returns 0 (done), -1 (the read failed) or 1 (done, but a later part of the
// reply failed: the reader is stopped all the same). A failed exchange
// becomes op's "damaged" message, -1, unless `salvage` takes what the reader
// completed before it failed (its result, or NothingSalvaged::kNone); a reply
// that does not fit the request, op's "answered" message, -1. After either
// failure the reader is stopped; the next read starts a fresh one. A reader
// that ended before it took the request up is replaced and the request sent
// once more. `last`: no read of the request follows (the reader ends its files).
template <class Fill, class Check, class Take, class Salvage = NothingSalvaged>
int32_t run(const char *op, const char *path, bool last, Fill &&fill, Check &&check, Take &&take,
            Salvage &&salvage = Salvage{}) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Reader &r = g_reader;
    if (std::strlen(path) >= reader::kPathSize) {
        if (!ready(r, op, path)) return -1;
        set_err(Category::Open, op, "file name of %zu bytes is too long for the reader process", std::strlen(path));
        return -1;
    }
    for (int attempt = 0;; ++attempt) {
        if (!ready(r, op, path)) return -1;
        Shared &s = *r.shm;
        // The reader keeps the files of one request open across its reads (those
        // of another request meanwhile open their own).
        const uint64_t serial = request_files_serial();
        const uint64_t request = serial != 0 && (r.kept_for == 0 || r.kept_for == serial) ? serial : 0;
        begin_request(s, path, request, last && request != 0);
        fill(s);
        set_limits(r, s);
        std::string why;
        const Exchanged got = exchange(r, why);
        if (got == Exchanged::kNeverTakenUp && attempt == 0) {
            stop(r, true);
            continue;
        }
        if (got != Exchanged::kAnswered) {
            // The reader names the file it was in (the correction file inside a
            // near-real-time read); the memory outlives it until stop().
            s.reading[sizeof s.reading - 1] = '\0';
            const int32_t kept = got == Exchanged::kFailed ? salvage(s, why) : NothingSalvaged::kNone;
            if (kept == NothingSalvaged::kNone)
                set_err(Category::Open, op, "file %s is damaged: reading it failed (%s)", s.reading, why.c_str());
            stop(r, true);
            return kept == NothingSalvaged::kNone ? -1 : kept;
        }
        std::string bad;
        if (!valid_reply(s, r.exchanges, bad) || !check(s, bad)) {
            set_err(Category::Internal, op, "file %s: the reader process answered %s", path, bad.c_str());
            stop(r, true);
            return -1;
        }
        emit_texts(s);
        take_error_state(s);
        keep_end_messages(s);
        if (request != 0) set_kept_for(r, s.files_kept > 0 ? request : 0);
        const int32_t rc = take(s);
        g_handed.close_all();
        // HDF4 may keep broken state after a file it gave up on (access elements
        // left attached, so that every later close fails): a reader whose read
        // failed is not used again.
        if (rc != 0) stop(r, true);
        return rc < 0 ? rc : 0;
    }
}

}  // namespace

bool isolation_on() {
    if (t_call.isolation >= 0) return t_call.isolation == 1;
    int on = g_isolation.load();
    if (on < 0) {
        const char *v = std::getenv("GETANC_ISOLATE");
        on = (v != nullptr && std::strcmp(v, "1") == 0) ? 1 : 0;
        int unset = -1;
        if (!g_isolation.compare_exchange_strong(unset, on)) on = g_isolation.load();
    }
    return on == 1;
}

void set_isolation(bool on) {
    g_isolation = on ? 1 : 0;
    if (!on) {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_reader.pid != 0) stop(g_reader, true);
    }
}

int reader_pid() { return g_pid.load(); }

namespace {

// The error state of the calling context, as a read starts or ends with it.
struct ErrorState {
    std::string err_msg;
    int32_t category = 0;
    std::string last_message;
    bool operator==(const ErrorState &) const = default;
};

ErrorState error_state_now() {
    const MessageState &st = messages();
    return {std::string(st.err_msg, strnlen(st.err_msg, GETANC_ERR_MSG_SIZE)),
            static_cast<int32_t>(st.last_error),
            std::string(st.last_message, strnlen(st.last_message, sizeof st.last_message))};
}

ErrorState error_state_of(const reader::TimesReply &t) {
    return {std::string(t.err_msg, strnlen(t.err_msg, sizeof t.err_msg)), t.category,
            std::string(t.last_message, strnlen(t.last_message, sizeof t.last_message))};
}

// A time-range read that the reader made ahead of its lookup, with what it
// printed, kept until set_files looks the name up.
struct TimeRangeReadAhead {
    std::string name;
    int32_t rc = 0;
    TimeAttrs times;
    ErrorState before;  // read with this error state
    ErrorState after;
    std::string messages;
    std::string out_text;
    std::string err_text;
    std::string lost;  // not empty: the reader died in it, for this reason
    std::string reading;
};

struct TimeRangesReadAhead {
    uint64_t request = 0;
    std::vector<TimeRangeReadAhead> reads;
    std::size_t next = 0;
};
thread_local TimeRangesReadAhead t_read_ahead;

void drop_times_ahead() {
    t_read_ahead.request = 0;
    t_read_ahead.reads.clear();
    t_read_ahead.next = 0;
}

// Emits what the read printed and leaves the error state it left: what the
// read would have done here.
TimesRead replay(const TimeRangeReadAhead &a, TimeAttrs &t) {
    if (!a.lost.empty()) {
        set_err(Category::Open, "anc_get_time", "file %s is damaged: reading it failed (%s)",
                a.reading.c_str(), a.lost.c_str());
        return TimesRead::kNotOpened;
    }
    if (!a.out_text.empty()) std::fwrite(a.out_text.data(), 1, a.out_text.size(), stdout);
    if (!a.err_text.empty()) std::fwrite(a.err_text.data(), 1, a.err_text.size(), stderr);
    emit_records(a.messages.data(), a.messages.size());
    MessageState &st = messages();
    std::snprintf(st.err_msg, GETANC_ERR_MSG_SIZE, "%s", a.after.err_msg.c_str());
    st.last_error = static_cast<Category>(a.after.category);
    std::snprintf(st.last_message, sizeof st.last_message, "%s", a.after.last_message.c_str());
    const auto got = static_cast<TimesRead>(a.rc);
    if (got == TimesRead::kRead) t = a.times;
    return got;
}

// Keeps the reads after the first of a kTimes reply: the complete ones, and,
// when the reader died (`lost` not empty), the one it died in.
void keep_times_ahead(const Shared &s, const char *const *names, int n, const std::string &lost) {
    drop_times_ahead();
    const int done = std::min(__atomic_load_n(&s.times_done, __ATOMIC_ACQUIRE), n);
    for (int k = 1; k < n && k <= done; ++k) {
        const reader::TimesReply &prev = s.time_reads[k - 1];
        // The reads stop at the first that fails.
        if (prev.rc != static_cast<int32_t>(TimesRead::kRead)) break;
        TimeRangeReadAhead a;
        a.name = names[k];
        a.before = error_state_of(prev);
        if (k == done) {
            if (lost.empty()) break;
            a.lost = lost;
            a.reading = names[k];
        } else {
            const reader::TimesReply &t = s.time_reads[k];
            a.rc = t.rc;
            a.times = t.times;
            a.after = error_state_of(t);
            auto part = [](const char *text, std::size_t size, uint32_t from, uint32_t to) {
                const std::size_t a0 = std::min<std::size_t>(from, size);
                const std::size_t b0 = std::min<std::size_t>(to, size);
                return b0 > a0 ? std::string(text + a0, b0 - a0) : std::string();
            };
            a.messages = part(s.messages, sizeof s.messages, prev.messages_end, t.messages_end);
            a.out_text = part(s.out_text, sizeof s.out_text, prev.out_end, t.out_end);
            a.err_text = part(s.err_text, sizeof s.err_text, prev.err_end, t.err_end);
        }
        t_read_ahead.reads.push_back(std::move(a));
    }
    if (!t_read_ahead.reads.empty()) t_read_ahead.request = request_files_serial();
}

// The end of the request numbered `serial` (RequestFiles): the reader
// process ends the files it still keeps open for it, and what ending them
// printed is emitted here, as ending them in this process would have.
void end_reader_request(uint64_t serial) {
    if (serial == 0) return;
    if (g_kept_for.load(std::memory_order_relaxed) == serial) {
        std::lock_guard<std::mutex> lock(g_mutex);
        Reader &r = g_reader;
        if (r.pid != 0 && r.owner != ::getpid()) let_go(r);
        if (r.kept_for == serial && r.pid != 0) {
            Shared &s = *r.shm;
            begin_request(s, "", serial, true);
            s.op = reader::Op::kEndRequest;
            set_limits(r, s);
            std::string why;
            const Exchanged got = exchange(r, why);
            if (got == Exchanged::kAnswered && !valid_reply(s, r.exchanges, why)) {
                why = "it answered " + why;
            } else if (got == Exchanged::kAnswered) {
                emit_texts(s);
                keep_end_messages(s);
                set_kept_for(r, 0);
                why.clear();
            }
            // A reader that ended while idle took the request's files with it.
            if (got == Exchanged::kNeverTakenUp) {
                stop(r, true);
            } else if (!why.empty()) {
                stop(r, true);
                emitf(Severity::Warning, "", "closing SDS: the reader process failed (%s)\n",
                      why.c_str());
            }
        }
    }
    if (t_read_ahead.request != 0) drop_times_ahead();
    if (t_end_messages.empty()) return;
    const std::string records = std::move(t_end_messages);
    t_end_messages.clear();
    emit_records(records.data(), records.size());
}

// Grid sizes from the reader are checked again before anything is copied.
bool sane_dims(const int32_t *dims) {
    return dims[0] >= 1 && dims[0] <= MAX_GRID_ROWS && dims[1] >= 1 && dims[1] <= MAX_GRID_COLS;
}

void take_geometry(const Shared &s, int32_t *dims, float *lat, float *lon) {
    dims[0] = s.dims[0];
    dims[1] = s.dims[1];
    std::memcpy(lat, s.lat, sizeof(float) * static_cast<std::size_t>(s.dims[0]));
    std::memcpy(lon, s.lon, sizeof(float) * static_cast<std::size_t>(s.dims[1]));
}

std::size_t points(const Shared &s) {
    return static_cast<std::size_t>(s.dims[0]) * static_cast<std::size_t>(s.dims[1]);
}

// The grid parts of a reply of a read that succeeded, against what was
// asked: sizes, the records of the files read (a record rebuilds its grid's
// axes later), the byte order of the grids left in the memory and the
// blocks left in files (near-real-time: file1 `one`, file2 `two`). False with
// what is wrong in `why`.
bool valid_grids(const Shared &s, int16_t parm_flag, bool nrt, bool one, bool two, std::string &why) {
    char text[160];
    const auto size = static_cast<int32_t>(reader::value_size(parm_flag));
    const GridRecord *records[2] = {one ? &s.rec : nullptr, two ? &s.rec2 : nullptr};
    const int32_t orders[2] = {s.grid_order, s.grid_order2};
    if (!sane_dims(s.dims)) {
        std::snprintf(text, sizeof text, "sizes %d x %d", static_cast<int>(s.dims[0]), static_cast<int>(s.dims[1]));
        why = text;
        return false;
    }
    for (int k = 0; k < 2; ++k) {
        if (records[k] == nullptr) continue;
        const GridRecord &g = *records[k];
        if (g.rows != s.dims[0] || g.cols != s.dims[1]) {
            std::snprintf(text, sizeof text, "a grid record of %d x %d for sizes %d x %d",
                          static_cast<int>(g.rows), static_cast<int>(g.cols), static_cast<int>(s.dims[0]),
                          static_cast<int>(s.dims[1]));
            why = text;
            return false;
        }
        if (orders[k] != 0 && orders[k] != size) {
            std::snprintf(text, sizeof text, "values of %d bytes", static_cast<int>(orders[k]));
            why = text;
            return false;
        }
    }
    if (!nrt) return true;
    for (int k = 0; k < 4; ++k) {
        const BlockRef &ref = s.refs[k];
        const bool read = k % 2 == 0 ? one : two;
        const int32_t want = k < 2 ? size : 1;
        if (ref.found == 0) continue;
        if (ref.found != 1 || !read || ref.size != want || ref.count != points(s) || ref.offset < 0) {
            std::snprintf(text, sizeof text, "a block of %llu values of %d bytes",
                          static_cast<unsigned long long>(ref.count), static_cast<int>(ref.size));
            why = text;
            return false;
        }
    }
    if (s.lon1_count < 0 || s.lon1_count > MAX_GRID_COLS) {
        why = std::to_string(s.lon1_count) + " longitudes of file1";
        return false;
    }
    return true;
}

// The result of a grid read: 0 or -1, and a whole grid for 0.
bool valid_grid_reply(const Shared &s, int16_t parm_flag, bool nrt, bool one, bool two, std::string &why) {
    if (s.rc != 0 && s.rc != -1) {
        why = "result " + std::to_string(s.rc);
        return false;
    }
    return s.rc != 0 || valid_grids(s, parm_flag, nrt, one, two, why);
}

// The grid out of the shared memory into the caller's buffer, its bytes
// swapped on the way when the reader left them in the file's order. False,
// with op's message naming path, for an order that is not the parameter's
// value size.
bool take_grid(const Shared &s, const unsigned char *grid, int32_t order, int16_t parm_flag,
               void *data, const char *op, const char *path) {
    const auto size = static_cast<int>(reader::value_size(parm_flag));
    if (order == 0) {
        std::memcpy(data, grid, points(s) * static_cast<std::size_t>(size));
        return true;
    }
    if (order != size) {
        set_err(Category::Internal, op, "file %s: the reader process answered values of %d bytes",
                path, static_cast<int>(order));
        return false;
    }
    copy_to_host(data, grid, points(s), size);
    return true;
}

// The time range of r.file, with those of r.later in the same round trip.
TimesRead isolated_read_times(const TimeRangeRead &r) {
    const char *path = r.file;
    TimeAttrs &t = *r.times;
    const uint64_t serial = request_files_serial();
    // A read made ahead for this lookup, when the lookups went as foreseen.
    if (t_read_ahead.request != 0) {
        if (t_read_ahead.request == serial && t_read_ahead.next < t_read_ahead.reads.size() &&
            t_read_ahead.reads[t_read_ahead.next].name == path &&
            t_read_ahead.reads[t_read_ahead.next].before == error_state_now()) {
            const TimeRangeReadAhead a = std::move(t_read_ahead.reads[t_read_ahead.next++]);
            if (t_read_ahead.next == t_read_ahead.reads.size()) drop_times_ahead();
            return replay(a, t);
        }
        drop_times_ahead();
    }

    // The files the caller looks up after this one are read in the same
    // round trip, within the request that keeps its files (their answers
    // are kept for it alone).
    const char *names[reader::kMaxTimes] = {path, nullptr, nullptr};
    int n = 1;
    if (serial != 0)
        for (int k = 0; k < r.later_count && n < reader::kMaxTimes; ++k)
            if (r.later[k] != nullptr && std::strlen(r.later[k]) < reader::kPathSize) names[n++] = r.later[k];

    TimesRead got = TimesRead::kNotOpened;
    run(
        "anc_get_time", path, false,
        [&](Shared &s) {
            s.op = reader::Op::kTimes;
            s.times_count = n;
            std::snprintf(s.path2, sizeof s.path2, "%s", n > 1 ? names[1] : "");
            std::snprintf(s.path3, sizeof s.path3, "%s", n > 2 ? names[2] : "");
        },
        [&](const Shared &s, std::string &why) {
            // Reads up to the first that fails, the first one's the reply's own.
            const int done = __atomic_load_n(&s.times_done, __ATOMIC_ACQUIRE);
            if (!valid_times(s, done, n, why)) return false;
            if (done < 1 || s.rc != s.time_reads[0].rc ||
                (done < n && s.time_reads[done - 1].rc == static_cast<int32_t>(TimesRead::kRead))) {
                why = std::to_string(done) + " time-range reads of " + std::to_string(n);
                return false;
            }
            return true;
        },
        [&](const Shared &s) -> int32_t {
            got = static_cast<TimesRead>(s.rc);
            if (got != TimesRead::kRead) return -1;
            t = s.times;
            if (n == 1) return 0;
            keep_times_ahead(s, names, n, "");
            // A read ahead that failed leaves HDF4 as suspect as any failed read.
            for (const TimeRangeReadAhead &a : t_read_ahead.reads)
                if (a.rc != static_cast<int32_t>(TimesRead::kRead)) return 1;
            return 0;
        },
        [&](Shared &s, const std::string &why) -> int32_t {
            // The reader died after the first read was complete: it stands, and
            // the one it died in fails when set_files comes to it.
            const int done = __atomic_load_n(&s.times_done, __ATOMIC_ACQUIRE);
            std::string bad;
            if (n == 1 || done < 1 || !valid_times(s, done, n, bad)) return NothingSalvaged::kNone;
            const reader::TimesReply &first = s.time_reads[0];
            TimeRangeReadAhead a;
            a.rc = first.rc;
            a.times = first.times;
            a.after = error_state_of(first);
            a.messages.assign(s.messages, std::min<std::size_t>(first.messages_end, sizeof s.messages));
            a.out_text.assign(s.out_text, std::min<std::size_t>(first.out_end, sizeof s.out_text));
            a.err_text.assign(s.err_text, std::min<std::size_t>(first.err_end, sizeof s.err_text));
            keep_times_ahead(s, names, n, why);
            got = replay(a, t);
            return got == TimesRead::kRead ? 0 : -1;
        });
    return got;
}

int32_t isolated_read_nrt(const NrtPairRead &r) {
    if (!names_file_alone(r.file1, "read_NRT") || !names_file_alone(r.file2, "read_NRT")) return -1;
    const char *file1 = r.file1.file;
    const char *file2 = r.file2.file;
    const char *oz_corr_file = r.oz_corr_file;
    const int16_t parm_flag = r.parm_flag;
    const int16_t read_flag = r.read_flag;
    if (r.ids != nullptr) r.ids[0] = r.ids[1] = FileIdentity{};
    // The scratch axis of resampling is obtained in this process too, as a
    // read here obtains it (a host's allocator sees the same requests).
    reserve_longitude_scratch();
    const bool one = read_flag == 1 || read_flag == 3;
    const bool two = read_flag == 2 || read_flag == 3;
    if (!one && !two) return 0;  // nothing to read
    const char *oz = oz_corr_file != nullptr ? oz_corr_file : "";
    const char *f1 = one && file1 != nullptr ? file1 : "";
    const char *f2 = two && file2 != nullptr ? file2 : "";
    for (const char *name : {oz, f2}) {
        if (std::strlen(name) >= reader::kPathSize) {
            set_err(Category::Open, "read_NRT", "file name of %zu bytes is too long for the reader process",
                    std::strlen(name));
            return -1;
        }
    }
    return run(
        "read_NRT", one ? f1 : f2, true,
        [&](Shared &s) {
            s.op = reader::Op::kNrt;
            s.parm_flag = parm_flag;
            s.read_flag = read_flag;
            s.null1 = file1 == nullptr ? 1 : 0;
            s.null2 = file2 == nullptr ? 1 : 0;
            std::snprintf(s.path, sizeof s.path, "%s", f1);
            std::snprintf(s.path2, sizeof s.path2, "%s", f2);
            std::snprintf(s.oz_corr_file, sizeof s.oz_corr_file, "%s", oz);
        },
        [&](const Shared &s, std::string &why) { return valid_grid_reply(s, parm_flag, true, one, two, why); },
        [&](const Shared &s) -> int32_t {
            if (s.rc < 0) return -1;
            // A grid the reader left in its file is read from there through
            // the descriptor the reader read it through (handed over beside
            // the reply, in the order of the references), after checking
            // that it is still the file the reader described.
            auto read_left_block = [&](int k, const char *path, int size, void *dst) -> int {
                const BlockRef &ref = s.refs[k];
                if (ref.found == 0) return 0;
                int at = 0;
                for (int j = 0; j < k; ++j) at += s.refs[j].found != 0 ? 1 : 0;
                const int fd = at < g_handed.n ? g_handed.fd[at] : -1;
                const char *why = "";
                if (ref.size != size || ref.count != points(s)) {
                    set_err(Category::Internal, "read_NRT",
                            "file %s: the reader process answered a block of %llu values of %d bytes",
                            path, static_cast<unsigned long long>(ref.count), static_cast<int>(ref.size));
                    return -1;
                }
                if (!read_referenced_block(fd, ref, dst, &why)) {
                    set_err(Category::Open, "read_NRT", "file %s can't be read: %s", path, why);
                    return -1;
                }
                return 1;
            };
            const auto grid_size = static_cast<int>(reader::value_size(parm_flag));
            // File k's grid (refs[k]) and quality grid (refs[k + 2]): from the
            // file when the reader left them there, else out of the memory.
            auto take_file_grids = [&](int k, const char *path, const unsigned char *grid, int32_t order,
                                 const uint8_t *qc_in, void *data, uint8_t *qc) {
                int got = read_left_block(k, path, grid_size, data);
                if (got < 0) return false;
                if (got == 0 && !take_grid(s, grid, order, parm_flag, data, "read_NRT", path)) return false;
                if ((got = read_left_block(k + 2, path, 1, qc)) < 0) return false;
                if (got == 0) copy_to_host(qc, qc_in, points(s), 1);
                return true;
            };
            if (one && !take_file_grids(0, f1, s.grid, s.grid_order, s.qc, r.data1, r.qc1)) return -1;
            if (two && !take_file_grids(1, f2, s.grid2, s.grid_order2, s.qc2, r.data2, r.qc2)) return -1;
            if (one) {
                *r.rec1 = s.rec;
                if (s.lon1_count > 0) keep_file1_longitudes(s.lon1, s.lon1_count);
            }
            if (two) *r.rec2 = s.rec2;
            if (r.ids != nullptr) {
                if (one) r.ids[0] = s.grid_files[0];
                if (two) r.ids[1] = s.grid_files[1];
            }
            take_geometry(s, r.dims, r.lat, r.lon);
            return 0;
        });
}

int32_t isolated_read_climatology(const ClimatologyRead &r) {
    if (!names_file_alone(r.file, "read_climatology")) return -1;
    const char *path = r.file.file != nullptr ? r.file.file : "";
    const int16_t parm_flag = r.parm_flag;
    const int16_t month = r.month;
    return run(
        "read_climatology", path, false,
        [&](Shared &s) {
            s.op = reader::Op::kClimatology;
            s.parm_flag = parm_flag;
            s.month = month;
        },
        [&](const Shared &s, std::string &why) { return valid_grid_reply(s, parm_flag, false, true, false, why); },
        [&](const Shared &s) -> int32_t {
            if (s.rc < 0) return -1;
            if (!take_grid(s, s.grid, s.grid_order, parm_flag, r.data, "read_climatology", path))
                return -1;
            take_geometry(s, r.dims, r.lat, r.lon);
            *r.rec = s.rec;
            return 0;
        });
}

constexpr ReadOps kThroughReader{&isolated_read_times, &isolated_read_nrt, &isolated_read_climatology,
                                 &end_reader_request};

}  // namespace

const ReadOps &reads_through_reader() { return kThroughReader; }

const ReadOps &chosen_reads() { return isolation_on() ? reads_through_reader() : reads_here(); }

}  // namespace getanc::files

extern "C" void getanc_set_isolation(int on) { getanc::files::set_isolation(on != 0); }

extern "C" int getanc_isolation(void) { return getanc::files::isolation_on() ? 1 : 0; }
