// getanc-test-reader: the reader process with test hooks, built with the tests
// only and never installed. The hooks are chosen by environment variables,
// each naming a text that the path of a file must contain:
//   GETANC_READER_TEST_CRASH    a read that comes to the file dies of SIGSEGV
//   GETANC_READER_TEST_SLEEP    ... sleeps (a hang)
//   GETANC_READER_TEST_SLEEP_GRIDS  ... sleeps, in a near-real-time grid read only
//   GETANC_READER_TEST_PAUSE    ... pauses GETANC_READER_TEST_PAUSE_MS, then reads on
//   GETANC_READER_TEST_SPIN     ... spins (CPU time)
//   GETANC_READER_TEST_HANGUP   ... closes its end of the channel and sleeps
//   GETANC_READER_TEST_CHANGE   after a near-real-time read, the grids it left in the
//                               file are overwritten there with other bytes (the
//                               file keeps its size), as if the file were replaced
//                               before the library reads them
// and GETANC_READER_TEST_FORGE=WHAT makes every reply of a read that succeeded
// false in one way (see forge()), as a reader whose memory a file corrupted
// might answer.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "isolation/isolation.hpp"
#include "isolation/protocol.hpp"

namespace {

using getanc::files::reader::Op;
using getanc::files::reader::Shared;

bool hit(const char *var, const char *path) {
    const char *v = std::getenv(var);
    return v != nullptr && v[0] != '\0' && path != nullptr && std::strstr(path, v) != nullptr;
}

void reading(const Shared &s, const char *path) {
    if (hit("GETANC_READER_TEST_CRASH", path)) {
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
    }
    if (hit("GETANC_READER_TEST_SLEEP", path) ||
        (s.op == Op::kNrt && hit("GETANC_READER_TEST_SLEEP_GRIDS", path))) {
        for (int k = 0; k < 3600; ++k) sleep(1);
    }
    if (hit("GETANC_READER_TEST_PAUSE", path)) {
        const char *ms = std::getenv("GETANC_READER_TEST_PAUSE_MS");
        usleep(static_cast<useconds_t>(ms != nullptr ? std::atoi(ms) : 0) * 1000);
    }
    if (hit("GETANC_READER_TEST_HANGUP", path)) {
        close(getanc::files::reader::kChannelFd);
        for (int k = 0; k < 3600; ++k) sleep(1);
    }
    if (hit("GETANC_READER_TEST_SPIN", path)) {
        volatile unsigned long k = 0;
        while (true) k = k + 1;
    }
}

void change_blocks(const Shared &s) {
    const char *v = std::getenv("GETANC_READER_TEST_CHANGE");
    if (v == nullptr || v[0] == '\0') return;
    const char *paths[4] = {s.path, s.path2, s.path, s.path2};
    for (int k = 0; k < 4; ++k) {
        const getanc::files::BlockRef &ref = s.refs[k];
        if (ref.found == 0 || std::strstr(paths[k], v) == nullptr) continue;
        const int fd = open(paths[k], O_WRONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::vector<unsigned char> bytes(static_cast<std::size_t>(ref.count) * static_cast<std::size_t>(ref.size));
        if (pread(fd, bytes.data(), bytes.size(), ref.offset) < 0) {
        }
        for (unsigned char &b : bytes) b = static_cast<unsigned char>(~b);
        if (pwrite(fd, bytes.data(), bytes.size(), ref.offset) < 0) {
        }
        close(fd);
    }
}

// One false part of a reply to a read that succeeded.
void forge(Shared &s) {
    const char *what = std::getenv("GETANC_READER_TEST_FORGE");
    if (what == nullptr || what[0] == '\0' || s.op == Op::kEndRequest) return;
    const std::string w = what;
    const bool grids = s.op == Op::kNrt || s.op == Op::kClimatology;
    if (w == "record" && grids && s.rc == 0) {
        s.rec.rows = s.rec2.rows = 5000;  // beyond every axis buffer
    } else if (w == "sizes" && grids && s.rc == 0) {
        s.dims[0] = MAX_GRID_ROWS + 1;
    } else if (w == "block" && s.op == Op::kNrt && s.rc == 0) {
        for (getanc::files::BlockRef &ref : s.refs)
            if (ref.found != 0) ref.count = MAX_GRID_POINTS * 4ULL;
    } else if (w == "order" && grids && s.rc == 0) {
        s.grid_order = s.grid_order2 = 8;
    } else if (w == "category") {
        s.category_out = 99;
    } else if (w == "text") {
        std::memset(s.err_msg_out, 'x', sizeof s.err_msg_out);
    } else if (w == "printed") {
        s.out_len = sizeof s.out_text + 4096;
    } else if (w == "messages") {
        // A record whose body runs past the messages.
        getanc::files::reader::MessageRecord m{2, 0, 1u << 30, 0};
        std::memcpy(s.messages, &m, sizeof m);
        s.messages_len = sizeof m;
    } else if (w == "result") {
        s.rc = 7;
    } else if (w == "count" && s.op == Op::kTimes) {
        __atomic_store_n(&s.times_done, 9, __ATOMIC_RELEASE);
    } else if (w == "exchange") {
        s.answered = s.exchange + 1;
    }
}

void replying(Shared &s) {
    if (s.op == Op::kNrt) change_blocks(s);
    forge(s);
}

const getanc::files::ReaderHooks kHooks{reading, replying};

}  // namespace

int main(int argc, char **argv) {
    int cpu_seconds = 0;
    for (int k = 1; k + 1 < argc; ++k)
        if (std::strcmp(argv[k], "--cpu-seconds") == 0) cpu_seconds = std::atoi(argv[k + 1]);
    return getanc::files::serve_reader(getanc::files::reader::kChannelFd, getanc::files::reader::kShmFd,
                                       cpu_seconds, &kHooks);
}
