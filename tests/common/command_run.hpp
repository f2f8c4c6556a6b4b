// Running a built program from a test: its exit code and what it wrote on
// standard output and standard error, through files in the test's folder.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace testsupport {

struct CommandOutcome {
    int status = -1;  // exit code, -1 when the program did not exit normally
    std::string out, err;
};

// The whole content of a file ("" when it cannot be read).
inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The lines of a text, without their line ends.
inline std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The argv of execv for program and args, null-terminated; it points into
// `storage`, which must outlive it.
inline std::vector<char *> exec_argv(std::vector<std::string> &storage, const std::string &program,
                                     const std::vector<std::string> &args) {
    storage.assign(1, program);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// Runs program with args (no shell), standard output and error into run.out and
// run.err of tmp. With `input`, standard input reads it (from run.in); without,
// the program keeps the test's standard input.
inline CommandOutcome run_command(const TempDir &tmp, const std::string &program, const std::vector<std::string> &args,
                                  const std::optional<std::string> &input = std::nullopt) {
    const std::string in = tmp.file("run.in"), out = tmp.file("run.out"), err = tmp.file("run.err");
    if (input) std::ofstream(in, std::ios::binary) << *input;
    std::vector<std::string> storage;
    std::vector<char *> argv = exec_argv(storage, program, args);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fi = input ? open(in.c_str(), O_RDONLY) : 0,
                  fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
                  fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fi < 0 || fo < 0 || fe < 0) _exit(127);
        if (input) dup2(fi, 0);
        dup2(fo, 1);
        dup2(fe, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    CommandOutcome r;
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// Runs program as run_command does, with no file of the process allowed past
// max_bytes (RLIMIT_FSIZE, SIGXFSZ ignored): a write beyond fails with EFBIG as a
// write to a full disk fails with ENOSPC. Standard output and error are the
// test's own files, opened before the limit.
inline CommandOutcome run_with_file_limit(const TempDir &tmp, const std::string &program,
                                          const std::vector<std::string> &args, rlim_t max_bytes) {
    const std::string out = tmp.file("run.out"), err = tmp.file("run.err");
    std::vector<std::string> storage;
    std::vector<char *> argv = exec_argv(storage, program, args);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
                  fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fo < 0 || fe < 0) _exit(127);
        dup2(fo, 1);
        dup2(fe, 2);
        signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{max_bytes, max_bytes};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    CommandOutcome r;
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

}  // namespace testsupport
