// Reads of files in reader processes of the command, so that a file that crashes
// or hangs HDF4 fails alone: getanc runs itself on the hidden subcommand
// "__reader" (posix_spawn, an argv array, no shell) once per worker, sends it one
// file's read at a time over a socket pair and reads its answer, whole, within a
// time limit per file. The reader reads each file in a fresh copy of itself
// (fork), so that nothing a damaged file leaves in HDF4 reaches the next file,
// and reports how the copy ended; a reader that hangs or cannot answer is
// killed and a new one takes the next file.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

namespace readers {

// The hidden subcommand of a reader process: "getanc __reader".
inline constexpr const char *kReaderCommand = "__reader";

// How one read ended.
struct Outcome {
    bool started = false;  // false: no reader could be run or reached (see error)
    bool replied = false;  // the reader answered: status and out are its answer
    int status = 0;        // the answer's status (0: done)
    bool exited = false;   // the reader ended by itself, without an answer
    int exit_code = 0;
    int signal = 0;        // the read (or the reader) was killed by this signal (not by the time limit)
    bool timed_out = false;
    int time_limit_s = 0;
    std::string out;       // the answer: what the read wrote on the reader's standard output
    std::string error;     // why no reader could be run, or why its answer was refused
};

// Reader processes for one run of a command; each read takes an idle one, or
// starts one when none is idle, so that there are never more readers than reads
// at once (one per worker of index --jobs). Reads may run on several threads.
class ReaderPool {
public:
    ReaderPool() = default;
    ReaderPool(const ReaderPool &) = delete;
    ReaderPool &operator=(const ReaderPool &) = delete;
    // Ends every reader (its end of the socket closed) and reaps it.
    ~ReaderPool();

    // Sends one request (its name, then its arguments) and waits for the answer
    // up to the time limit of GETANC_READER_TIMEOUT_MS (60 s when unset or not a
    // positive count of milliseconds). A reader that does not answer in time is
    // killed; a reader that did not answer is reaped before this returns.
    Outcome read(const std::vector<std::string> &request);

private:
    struct Reader {
        pid_t pid = -1;
        int socket = -1;  // this process's end
    };
    std::mutex mutex_;
    std::vector<Reader> idle_;
};

// "file PATH is damaged: reading it failed (signal N)" (or the time limit, the
// error, the exit status), for a started read that did not end as it should.
std::string damaged(const std::string &path, const Outcome &o);

// The reader's side, "getanc __reader": reads each request from standard input
// (its end of the socket pair), runs handle on it in a fresh copy of itself and
// answers with the status handle returns (or the signal that killed the copy) and
// what it wrote on standard output, until the command closes its end. Returns
// the reader's exit code. prepare runs in the reader before each copy is made:
// work every copy would otherwise redo, none of it on a file.
using Handler = int (*)(const std::vector<std::string> &request);
using Preparer = void (*)(const std::vector<std::string> &request);
int serve(Handler handle, Preparer prepare);

}  // namespace readers
