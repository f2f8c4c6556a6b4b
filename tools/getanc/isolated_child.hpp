// Reads of one file in a child process of the command: getanc runs itself on the
// hidden subcommand "__isolated" (posix_spawn, an argv array, no shell), reads
// what the child writes on its standard output through a pipe, and turns a crash
// or a hang of HDF4 in the child into a failure of that one file.
#pragma once

#include <string>
#include <vector>

namespace isolated {

// The hidden subcommand that runs a command in the child: "getanc __isolated
// COMMAND ARGS...".
inline constexpr const char *kChildCommand = "__isolated";

struct Outcome {
    bool started = false;  // false: the child could not be run at all (see error)
    bool exited = false;   // ended by itself with an exit code
    int exit_code = 0;
    int signal = 0;        // killed by this signal (not by the time limit)
    bool timed_out = false;
    int time_limit_s = 0;
    std::string out;       // its standard output
    std::string error;     // why it could not be run, or why it was stopped
};

// Runs "getanc __isolated ARGS..." with the time limit of GETANC_READER_TIMEOUT_MS
// (60 s when unset), its standard input from /dev/null, its standard error the
// command's own. Every child is reaped before this returns.
Outcome run(const std::vector<std::string> &args);

// "file PATH is damaged: reading it failed (signal N)" (or the time limit, the
// error, the exit status), for a started child that did not end as it should.
std::string damaged(const std::string &path, const Outcome &o);

// In the child, before any read: no core file, few descriptors, bounded memory
// (not under AddressSanitizer) and CPU time.
void limit_self();

}  // namespace isolated
