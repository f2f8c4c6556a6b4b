// The reader process's side of isolation: it limits itself, captures what the
// reads print, and answers one request at a time by running the library's own
// reads (isolation is off in this process) on the shared memory.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/messages.hpp"
#include "files/direct_read.hpp"
#include "files/hdf_session.hpp"
#include "isolation/isolation.hpp"
#include "isolation/protocol.hpp"
#include "getanc.h"

// Built with a sanitizer whose shadow memory needs more address space than
// the reader's limit allows (AddressSanitizer, ThreadSanitizer).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define GETANC_READER_SHADOW 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define GETANC_READER_SHADOW 1
#endif
#endif

namespace getanc::files {

namespace {

using reader::Shared;

Shared *g_serving = nullptr;           // the request being served, in the reader only
const char *g_reading_now = nullptr;   // the file being read

// Where the messages go: the read's, or those of ending a request's files.
char *g_capture_at = nullptr;
uint32_t *g_capture_len = nullptr;
std::size_t g_capture_size = 0;

// The descriptors the blocks left in their files were found through, in the
// order of refs (those found): handed to the library beside the reply, so
// that it reads them from the very files this process read, then closed.
int g_handed[4] = {-1, -1, -1, -1};

void close_handed() {
    for (int &fd : g_handed) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

// The reply's byte (1). The handed descriptors go before it in a message of
// their own (byte 2, SCM_RIGHTS) and are closed here before the reply is
// sent: once the library has its reply, this process holds none of them.
bool send_reply(int channel_fd) {
    int fds[4];
    int n = 0;
    for (int fd : g_handed)
        if (fd >= 0) fds[n++] = fd;
    if (n > 0) {
        const char handed = 2;
        iovec iov{const_cast<char *>(&handed), 1};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<std::size_t>(n));
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<std::size_t>(n));
        std::memcpy(CMSG_DATA(c), fds, sizeof(int) * static_cast<std::size_t>(n));
        const bool sent = sendmsg(channel_fd, &msg, MSG_NOSIGNAL) == 1;
        close_handed();
        if (!sent) return false;
    }
    const char done = 1;
    return send(channel_fd, &done, 1, MSG_NOSIGNAL) == 1;
}

// The files kept open for the library's request `g_held` across its reads.
std::optional<RequestFiles> g_request_files;
uint64_t g_held = 0;

// A test reader's hooks (none in the installed reader).
const ReaderHooks *g_hooks = nullptr;

// Every message of a read goes into the reply, in order; what does not fit is
// dropped.
void capture(Severity severity, const char *location, const char *body, const char *clear) {
    if (g_capture_at == nullptr) return;
    const reader::MessageRecord m{static_cast<int32_t>(severity),
                                  static_cast<uint32_t>(std::strlen(location)),
                                  static_cast<uint32_t>(std::strlen(body)),
                                  static_cast<uint32_t>(std::strlen(clear))};
    const std::size_t need = sizeof m + m.location_len + m.body_len + m.clear_len;
    const std::size_t len = *g_capture_len;
    if (len > g_capture_size || need > g_capture_size - len) return;
    char *at = g_capture_at + len;
    std::memcpy(at, &m, sizeof m);
    std::memcpy(at + sizeof m, location, m.location_len);
    std::memcpy(at + sizeof m + m.location_len, body, m.body_len);
    std::memcpy(at + sizeof m + m.location_len + m.body_len, clear, m.clear_len);
    *g_capture_len += static_cast<uint32_t>(need);
}

void capture_into(char *at, uint32_t *len, std::size_t size) {
    g_capture_at = at;
    g_capture_len = len;
    g_capture_size = size;
}

void note_reading(const char *path) {
    g_reading_now = path;
    if (g_serving != nullptr && path != nullptr) {
        std::snprintf(g_serving->reading, sizeof g_serving->reading, "%s", path);
        if (g_hooks != nullptr && g_hooks->reading != nullptr) g_hooks->reading(*g_serving, path);
    }
}

void set_limit(int resource, rlim_t soft, rlim_t hard) {
    const rlimit l{soft, hard};
    setrlimit(resource, &l);
}

// CPU seconds used so far by this process.
rlim_t cpu_used() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<rlim_t>(u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1);
}

// What the read printed on a captured stream: into text, then the stream is
// emptied for the next read.
uint32_t drain(int fd, char *text, std::size_t size) {
    const off_t end = lseek(fd, 0, SEEK_CUR);
    if (end == 0) return 0;  // nothing printed: nothing to empty
    uint32_t n = 0;
    if (end > 0) {
        const std::size_t want = static_cast<std::size_t>(end) < size ? static_cast<std::size_t>(end) : size;
        const ssize_t got = pread(fd, text, want, 0);
        n = got > 0 ? static_cast<uint32_t>(got) : 0;
    }
    if (ftruncate(fd, 0) != 0) {
    }
    lseek(fd, 0, SEEK_SET);
    return n;
}

// The CPU time a read may use: the soft limit is raised before each read to
// what was used so far plus the allowance. The hard limit only falls, and only
// this process sets the soft one: it is set again when the read's allowance
// moves (once a second of CPU time).
rlim_t g_cpu_per_read = 60;
rlimit g_cpu_limit{};

void allow_cpu() {
    rlim_t want = cpu_used() + g_cpu_per_read;
    if (g_cpu_limit.rlim_max != RLIM_INFINITY && want >= g_cpu_limit.rlim_max)
        want = g_cpu_limit.rlim_max;
    if (want != g_cpu_limit.rlim_cur) {
        set_limit(RLIMIT_CPU, want, g_cpu_limit.rlim_max);
        g_cpu_limit.rlim_cur = want;
    }
}

// The reader comes to another file: it is named in the reply, and has the
// CPU time of a read again (the library's wall clock runs on: it is the
// limit of the whole exchange).
void start_file(const char *path) {
    note_reading(path);
    if (g_serving == nullptr) return;
    allow_cpu();
}

// The time ranges of up to three files in turn, up to the first that fails,
// each with the error state the one before left, as the lookups of set_files
// read them. Each read's result, error state and the ends of its messages and
// texts go into time_reads; times_done counts the complete ones, so that the
// library keeps them when the reader dies in a later one.
void serve_times(Shared &s) {
    const int n = s.times_count < 1 ? 1 : (s.times_count > reader::kMaxTimes ? reader::kMaxTimes : s.times_count);
    s.path2[sizeof s.path2 - 1] = '\0';
    s.path3[sizeof s.path3 - 1] = '\0';
    const char *paths[reader::kMaxTimes] = {s.path, s.path2, s.path3};
    MessageState &st = messages();
    __atomic_store_n(&s.times_done, 0, __ATOMIC_RELEASE);
    s.out_len = s.err_len = 0;
    for (int k = 0; k < n; ++k) {
        if (k > 0) start_file(paths[k]);
        reader::TimesReply &t = s.time_reads[k];
        t.rc = static_cast<int32_t>(read_file_times_here(paths[k], t.times));
        std::memcpy(t.err_msg, st.err_msg, sizeof t.err_msg);
        t.category = static_cast<int32_t>(st.last_error);
        std::memcpy(t.last_message, st.last_message, sizeof t.last_message);
        t.messages_end = s.messages_len;
        std::fflush(stdout);
        std::fflush(stderr);
        s.out_len += drain(STDOUT_FILENO, s.out_text + s.out_len, sizeof s.out_text - s.out_len);
        s.err_len += drain(STDERR_FILENO, s.err_text + s.err_len, sizeof s.err_text - s.err_len);
        t.out_end = s.out_len;
        t.err_end = s.err_len;
        __atomic_store_n(&s.times_done, k + 1, __ATOMIC_RELEASE);
        if (t.rc != static_cast<int32_t>(TimesRead::kRead)) break;
    }
}

// NowReading's hook: a file the read comes to is named and has the CPU time
// of a read of its own; back from it, the file before it is named again (the
// request's own file at the outermost).
void now_reading(const char *path, bool starting) {
    if (starting)
        start_file(path);
    else
        note_reading(path != nullptr || g_serving == nullptr ? path : g_serving->path);
}

// Ends the files kept for the request, their messages into end_messages.
void end_request_files(Shared &s) {
    if (!g_request_files) return;
    capture_into(s.end_messages, &s.end_messages_len, sizeof s.end_messages);
    g_request_files.reset();
    g_held = 0;
    capture_into(s.messages, &s.messages_len, sizeof s.messages);
}

void serve_one(Shared &s) {
    // Taken up: from here on the reply's fields are this exchange's.
    __atomic_store_n(&s.answered, s.exchange, __ATOMIC_RELEASE);
    s.path[sizeof s.path - 1] = '\0';
    s.oz_corr_file[sizeof s.oz_corr_file - 1] = '\0';
    s.err_msg_in[sizeof s.err_msg_in - 1] = '\0';
    s.last_message_in[sizeof s.last_message_in - 1] = '\0';
    MessageState &st = messages();
    std::memcpy(st.err_msg, s.err_msg_in, GETANC_ERR_MSG_SIZE);
    st.last_error = static_cast<Category>(s.category_in);
    std::memcpy(st.last_message, s.last_message_in, sizeof st.last_message);
    s.messages_len = 0;
    s.end_messages_len = 0;
    capture_into(s.messages, &s.messages_len, sizeof s.messages);
    // The request's files: kept for it across its reads, or (a read for
    // another request while they are kept, or for none) opened and ended by
    // the read itself. The library sends one request's reads at a time.
    if (s.request != 0 && g_request_files && g_held != s.request) end_request_files(s);
    if (s.request != 0 && !g_request_files) {
        g_request_files.emplace();
        g_held = s.request;
    }
    std::optional<FilesOfNoRequest> no_request;
    if (s.request == 0 && g_request_files) no_request.emplace();
    note_reading(s.path);
    s.grid_order = s.grid_order2 = 0;
    for (BlockRef &ref : s.refs) ref = {};
    switch (s.op) {
        case reader::Op::kTimes:
            serve_times(s);
            break;
        case reader::Op::kNrt: {
            // The library swaps the grids' bytes as it copies them out.
            s.path2[sizeof s.path2 - 1] = '\0';
            // Grids read directly are left in their files: the library reads
            // them from there into its own storage.
            const DeferredByteOrder order(true, s.grid, s.grid2, s.qc, s.qc2);
            s.rc = read_nrt_grids(s.null1 != 0 ? nullptr : s.path,
                                  s.null2 != 0 ? nullptr : s.path2, s.oz_corr_file, s.parm_flag, s.read_flag,
                                  &s.rec, &s.rec2, s.dims, s.lat, s.lon, s.grid, s.grid2, s.qc,
                                  s.qc2, s.grid_files);
            if (s.rc == 0 && order.failed()) {
                set_err(Category::Layout, "read_NRT", "file %s: reading a data set came up short", g_reading_now != nullptr ? g_reading_now : s.path);
                s.rc = -1;
            }
            s.grid_order = order.pending(s.grid);
            s.grid_order2 = order.pending(s.grid2);
            s.refs[0] = order.reference(s.grid);
            s.refs[1] = order.reference(s.grid2);
            s.refs[2] = order.reference(s.qc);
            s.refs[3] = order.reference(s.qc2);
            const void *bufs[4] = {s.grid, s.grid2, s.qc, s.qc2};
            for (int k = 0; k < 4; ++k) g_handed[k] = s.refs[k].found != 0 ? order.take_descriptor(bufs[k]) : -1;
            s.lon1_count = 0;
            if (s.rc == 0 && s.parm_flag == GETANC_OZONE && (s.read_flag & 1) != 0) {
                const float *axis = nullptr;
                const int32_t n = file1_longitudes(&axis);
                if (axis != nullptr && n > 0 && n <= MAX_GRID_COLS) {
                    std::memcpy(s.lon1, axis, sizeof(float) * static_cast<std::size_t>(n));
                    s.lon1_count = n;
                }
            }
            break;
        }
        case reader::Op::kClimatology: {
            const DeferredByteOrder order(s.grid);
            s.rc = read_climatology_grid(s.path, s.parm_flag, s.month, &s.rec, s.dims, s.lat,
                                         s.lon, s.grid);
            s.grid_order = order.pending(s.grid);
            break;
        }
        case reader::Op::kEndRequest:
            s.rc = 0;
            break;
        default:
            set_err(Category::Internal, "getanc-reader", "unknown request %d", static_cast<int>(s.op));
            s.rc = -1;
    }
    std::memcpy(s.err_msg_out, st.err_msg, sizeof s.err_msg_out);
    s.category_out = static_cast<int32_t>(st.last_error);
    std::memcpy(s.last_message_out, st.last_message, sizeof s.last_message_out);
    no_request.reset();
    // Ended after the read's error state is taken: the library emits their
    // messages at the end of its request, where ending them there would.
    if (s.op == reader::Op::kEndRequest ||
        (s.request != 0 && (s.end_request != 0 || kept_files() == 0)))
        end_request_files(s);
    s.files_kept = g_request_files ? kept_files() : 0;
    std::fflush(stdout);
    std::fflush(stderr);
    if (s.op == reader::Op::kTimes) {
        // The reply's own fields are the first read's; the others follow in
        // time_reads, their messages and texts after the first's.
        const reader::TimesReply &first = s.time_reads[0];
        s.rc = first.rc;
        s.times = first.times;
        std::memcpy(s.err_msg_out, first.err_msg, sizeof s.err_msg_out);
        s.category_out = first.category;
        std::memcpy(s.last_message_out, first.last_message, sizeof s.last_message_out);
        s.messages_len = first.messages_end;
        s.out_len = first.out_end;
        s.err_len = first.err_end;
        return;
    }
    s.out_len = drain(STDOUT_FILENO, s.out_text, sizeof s.out_text);
    s.err_len = drain(STDERR_FILENO, s.err_text, sizeof s.err_text);
}

}  // namespace

int serve_reader(int channel_fd, int shm_fd, int cpu_seconds, const ReaderHooks *hooks) {
    set_isolation(false);
    g_hooks = hooks;
    close_range(static_cast<unsigned>(reader::kShmFd) + 1, ~0U, 0);
    // Descriptors 0, 1 and 2 are taken (the library gives /dev/null), so
    // that neither the captures below nor a file a read opens land there.
    for (int fd = 0; fd <= STDERR_FILENO; ++fd)
        if (fcntl(fd, F_GETFD) < 0) {
            const int null = open("/dev/null", O_RDWR);
            if (null != fd) return 4;
        }
    // Limits on itself: no core files, few descriptors, bounded memory (not
    // under a sanitizer whose shadow memory needs the address space), and
    // CPU time per read (raised before each read, see below).
    set_limit(RLIMIT_CORE, 0, 0);
    set_limit(RLIMIT_NOFILE, 64, 64);
#ifndef GETANC_READER_SHADOW
    set_limit(RLIMIT_AS, rlim_t{4} << 30, rlim_t{4} << 30);
#endif
    const rlim_t cpu_default = cpu_seconds > 0 ? static_cast<rlim_t>(cpu_seconds) : 5;
    getrlimit(RLIMIT_CPU, &g_cpu_limit);

    void *map = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, shm_fd, 0);
    if (map == MAP_FAILED) return 3;
    Shared &s = *static_cast<Shared *>(map);
    g_serving = &s;
    set_emit_capture(&capture);
    set_now_reading_hook(&now_reading);

    // What the reads print is captured and sent back with the reply.
    const int out = memfd_create("getanc-reader-out", MFD_CLOEXEC);
    const int err = memfd_create("getanc-reader-err", MFD_CLOEXEC);
    if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) return 4;
    close(out);
    close(err);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);

    uint32_t requests = 0;  // received
    while (true) {
        // The next read (the grids after the time ranges, or the next
        // request's) is seen in the memory; its byte is then waiting.
        reader::watch_count(&s.requests_sent, requests, reader::kNextWatchNs);
        char go = 0;
        const ssize_t n = recv(channel_fd, &go, 1, 0);
        if (n <= 0) return 0;  // the library closed the channel
        ++requests;
        g_cpu_per_read = s.cpu_seconds > 0 ? static_cast<rlim_t>(s.cpu_seconds) : cpu_default;
        allow_cpu();
        serve_one(s);
        if (g_hooks != nullptr && g_hooks->replying != nullptr) g_hooks->replying(s);
        if (!send_reply(channel_fd)) return 0;
        __atomic_add_fetch(&s.replies_sent, 1, __ATOMIC_RELEASE);
    }
}

}  // namespace getanc::files
