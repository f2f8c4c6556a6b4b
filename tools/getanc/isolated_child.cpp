/*
 * Starts the running executable again as a child, collects what it prints through a pipe and
 * reports how it ended. The parent drains the pipe until end of file, the size limit or a
 * deadline, then waits for the exit under the same deadline; a child that overstays is killed and
 * reaped. The resulting Outcome can be turned into a message by damaged(). The child calls
 * limit_self() on its own side, and both sides take their time limit from the same environment
 * variable, which the child inherits.
 */
#include "isolated_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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

namespace isolated {

namespace {

// Bounds the parent's memory, since the whole output is kept in one string.
constexpr std::size_t kMaxOutput = std::size_t{64} << 20;  // more is not a description of one file

// The whole text must be a number from 1 to 999999999; "5s", "0" or a negative value falls back to
// 60000. The upper bound keeps the result, and the + 999 used for rounding to seconds, within an
// int.
int time_limit_ms() {
    const char *v = std::getenv("GETANC_READER_TIMEOUT_MS");
    if (v == nullptr || *v == '\0') return 60000;
    char *end = nullptr;
    const long n = std::strtol(v, &end, 10);
    return end != nullptr && *end == '\0' && n > 0 && n < 1000000000 ? static_cast<int>(n) : 60000;
}

// The monotonic clock is used so that setting the system time cannot move a deadline.
long long now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// readlink does not end the text with a null byte, so the buffer keeps one spare byte for it.
// Empty on failure.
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

// Sets the soft and the hard limit together, so an unprivileged process cannot raise it again. A
// value above the present hard limit is lowered to it: 64 becomes 32 under a hard limit of 32.
void set_limit(int resource, rlim_t value) {
    rlimit l{};
    if (getrlimit(resource, &l) != 0) return;
    if (l.rlim_max != RLIM_INFINITY && value > l.rlim_max) value = l.rlim_max;
    l.rlim_cur = l.rlim_max = value;
    setrlimit(resource, &l);
}

}  // namespace

Outcome run(const std::vector<std::string> &args) {
    Outcome o;
    const int limit_ms = time_limit_ms();
    // Rounded up for the message: 1500 ms is reported as 2 s.
    o.time_limit_s = (limit_ms + 999) / 1000;
    const std::string exe = self_path();
    if (exe.empty()) {
        o.error = "cannot find the running command (/proc/self/exe)";
        return o;
    }
    std::vector<std::string> all{exe, kChildCommand};
    all.insert(all.end(), args.begin(), args.end());
    // argv points into the strings of all, which must stay unchanged until posix_spawn has
    // returned.
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy made on descriptor 1 does not
    // carry the flag and stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        o.error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return o;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Closes whatever else the parent holds open without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
    // The child's reads start with default signal dispositions.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all_signals, none;
    sigfillset(&all_signals);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all_signals);
    // A blocked signal would stay blocked across exec, so the child gets an empty mask.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, which is why the message below uses rc and not
    // errno.
    const int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The parent must give up its own write end, or the pipe would never reach end of file.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        o.error = "cannot start " + exe + ": " + std::strerror(rc);
        return o;
    }
    o.started = true;

    // One deadline covers both the reading and the wait for the exit.
    const long long deadline = now_ms() + limit_ms;
    bool eof = false, too_much = false;
    char buf[65536];
    while (!eof && !o.timed_out && !too_much) {
        const long long left = deadline - now_ms();
        if (left <= 0) {
            o.timed_out = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int n = poll(&p, 1, static_cast<int>(left > INT_MAX ? INT_MAX : left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) continue;  // the deadline is checked above
        const ssize_t got = read(fds[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            eof = true;
            break;
        }
        o.out.append(buf, static_cast<std::size_t>(got));
        // Checked after appending, so the text can pass the limit by at most one buffer, 64 KiB.
        too_much = o.out.size() > kMaxOutput;
    }
    close(fds[0]);
    int status = 0;
    // The child may still be running here. A timeout leaves error empty, as damaged() words it
    // from timed_out.
    if (!eof) {
        kill(pid, SIGKILL);
        reap(pid, status);
        if (too_much) o.error = "its output passed " + std::to_string(kMaxOutput >> 20) + " MB";
        else if (!o.timed_out) o.error = std::string("cannot read its output: ") + std::strerror(errno);
        return o;
    }
    // Its output is closed: it ends now, or it hangs on its way out until the deadline.
    for (;;) {
        // waitpid has no timeout of its own, so the exit is polled every 2 ms until the deadline.
        const pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) return o;
        if (now_ms() >= deadline) {
            o.timed_out = true;
            kill(pid, SIGKILL);
            reap(pid, status);
            return o;
        }
        usleep(2000);
    }
    if (WIFEXITED(status)) {
        o.exited = true;
        o.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        o.signal = WTERMSIG(status);
    }
    return o;
}

// The causes are tried in a fixed order. A child stopped for too much output has signal 0, because
// run() returns before decoding its status, so its error text is used.
std::string damaged(const std::string &path, const Outcome &o) {
    std::string why;
    if (o.timed_out) why = "time limit of " + std::to_string(o.time_limit_s) + " s";
    else if (o.signal != 0) why = "signal " + std::to_string(o.signal);
    else if (!o.error.empty()) why = o.error;
    else why = "exit status " + std::to_string(o.exit_code);
    return "file " + path + " is damaged: reading it failed (" + why + ")";
}

// With the default of 60000 ms the CPU limit is 60 + 2 = 62 s. The address space is held to 4 GiB
// except in sanitizer builds.
void limit_self() {
    set_limit(RLIMIT_CORE, 0);
    set_limit(RLIMIT_NOFILE, 64);
#ifndef GETANC_CMD_SANITIZED
    set_limit(RLIMIT_AS, rlim_t{4} << 30);
#endif
    // A little beyond the parent's wall-clock limit, which names the hang.
    set_limit(RLIMIT_CPU, static_cast<rlim_t>((time_limit_ms() + 999) / 1000 + 2));
}

}  // namespace isolated
