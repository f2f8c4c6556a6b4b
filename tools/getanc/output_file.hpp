// Outputs of the command that appear at their final path only when complete: each
// is written to a temporary file beside its target (same folder, so the rename is
// atomic) and renamed over the target once written, flushed and synced. A failed
// write removes the temporary file and names the cause (strerror); so does a
// SIGINT, SIGTERM or SIGHUP, after which the command ends by that signal with a
// line saying so. A target that exists and is not a regular file (/dev/stdout, a
// pipe, /dev/full) is written directly: it cannot be replaced by a rename.
#pragma once

#include <cstdio>
#include <string>

namespace cli {

class OutputFile {
public:
    // Creates the temporary file (or opens a target that is not a regular file);
    // throws Failure naming the target and the cause. `sqlite` also removes the
    // journal SQLite keeps beside a database on the way out.
    explicit OutputFile(const std::string &target, bool sqlite = false);
    ~OutputFile();  // not committed: the temporary file is removed
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Where a writer that takes a path (netCDF, SQLite) writes.
    const std::string &path() const { return write_path_; }
    // A stream on it, for writers that take one; the first failed write's cause
    // is kept for commit().
    std::FILE *stream();
    // Flushes, syncs and closes the stream (if one was taken) and renames the
    // temporary file over the target; throws Failure with the cause.
    void commit();
    // Removes the temporary file now; idempotent.
    void discard();
    // A writer failed with `why`: removes the temporary file and throws Failure
    // naming the failed write's cause when a write failed, else `why`.
    [[noreturn]] void give_up(const std::string &why);

private:
    static ssize_t cookie_write(void *self, const char *buf, std::size_t n);
    void fail(const std::string &what, int err);

    std::string target_, write_path_;
    bool direct_ = false, sqlite_ = false, done_ = false;
    int fd_ = -1;
    std::FILE *stream_ = nullptr;
    int write_errno_ = 0;
    int slot_ = -1;
};

// Installs the handlers of SIGINT, SIGTERM and SIGHUP that remove the temporary
// files of unfinished outputs, say which signal stopped the command and end it by
// that signal. A signal the command was started with ignored stays ignored.
void install_output_signal_handlers();

// Registers a temporary file written by other code (the importer) for removal on
// such a signal; -1 when the table is full. unregister_temporary forgets it.
int register_temporary(const std::string &path, bool sqlite = false);
void unregister_temporary(int slot);

}  // namespace cli
