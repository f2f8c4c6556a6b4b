// getanc: samples ancillary values through the library, writes sample data,
// describes ancillary files and draws maps. One table names the subcommands;
// each lives in its own NAME_cmd.cpp.
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "commands.hpp"
#include "file_readers.hpp"
#include "options.hpp"
#include "output_file.hpp"

namespace {

struct Command {
    const char *name;
    int (*run)(int argc, char **argv);
    const char *summary;
};

// A new subcommand: one line here, its run_NAME in commands.hpp, its NAME_cmd.cpp
// in CMakeLists.txt, and its man page docs/man/getanc-NAME.1.
const Command kCommands[] = {
    {"sample", cli::run_sample, "sample one request at points; CSV, JSON or a table"},
    {"map", cli::run_map, "sample one request on a latitude/longitude raster; a PNG figure"},
    {"info", cli::run_info, "describe an ancillary file (or an ozone correction file)"},
    {"make-sample", cli::run_make_sample, "write a synthetic sample set of ancillary files"},
    {"demo", cli::run_demo, "write a sample set and sample well-known places in both modes"},
    {"import", run_import, "CF netCDF reanalysis or forecast fields into ancillary files"},
    {"index", run_index, "index folders of ancillary files (SQLite): coverage and gaps"},
    {"matchup", run_matchup, "every parameter at observations with their own times, from an index"},
    {"plan", run_plan, "the files, gaps and fallbacks a matchup of observations would meet (no grid read)"},
};

void usage(std::FILE *to) {
    std::fputs("Usage: getanc COMMAND [OPTIONS]\n"
               "\n"
               "Ancillary values (winds, pressure, water, ozone, humidity) interpolated in space\n"
               "and time from HDF4 ancillary files, through the getanc library.\n"
               "\n"
               "Commands:\n",
               to);
    for (const Command &c : kCommands) std::fprintf(to, "  %-13s %s\n", c.name, c.summary);
    std::fputs("\n"
               "Options:\n"
               "  -h, --help    print this help and exit\n"
               "  --version     print the version and exit\n"
               "\n"
               "'getanc COMMAND --help' describes a command. Exit codes: 0 done, 1 a request or\n"
               "file failed (the library's message on standard error), 2 a usage error.\n",
               to);
}

// Standard output must have reached its file: a failed write or close is a
// failure (a closed pipe ends quietly).
int close_stdout(const std::string &cmd, int status) {
    const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout);
    const int err = errno;
    const bool close_failed = std::fclose(stdout) != 0;
    if (!failed && !close_failed) return status;
    const int why = failed ? err : errno;
    if (why != EPIPE)
        std::fprintf(stderr, "getanc%s%s: cannot write standard output: %s\n", cmd.empty() ? "" : " ", cmd.c_str(),
                     std::strerror(why));
    return cli::kExitFailed;
}

// One request to a reader process: the scan of a file for the index, what a
// request's file holds for the checks of sample and map, or the description of
// info; its name comes first, then its arguments. What it prints on standard
// output is the answer.
int read_one_file(const std::vector<std::string> &request) {
    std::vector<char *> argv;
    std::vector<std::string> args = request;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());
    try {
        if (request[0] == kScanRequest) return scan_for_reader(argc, argv.data());
        if (request[0] == cli::kContentsRequest) return cli::contents_for_reader(argc, argv.data());
        if (request[0] == cli::kDescribeRequest && argc == 2) return cli::describe_file(request[1]);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "getanc %s: %s\n", request[0].c_str(), e.what());
        return cli::kExitFailed;
    }
    std::fprintf(stderr, "getanc %s: an unknown request '%s'\n", readers::kReaderCommand, request[0].c_str());
    return cli::kExitUsage;
}

// What every scan in a copy of a reader would do first, done once in the reader
// before its first scan: OpenSSL loads its configuration and finds SHA-256 (the
// index's digest of each file), about a millisecond a file otherwise. Readers
// for other requests are left as they started, so that their copies' memory is
// laid out as in a process that has just started.
void prepare_reads(const std::vector<std::string> &request) {
    static bool digest_ready = false;
    if (digest_ready || request.empty() || request[0] != kScanRequest) return;
    digest_ready = true;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (ctx != nullptr) EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_MD_CTX_free(ctx);
}

int run_command(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "getanc: a command is missing (sample, map, info, make-sample, demo); try getanc --help\n");
        return cli::kExitUsage;
    }
    const std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        usage(stdout);
        return close_stdout("", cli::kExitOk);
    }
    if (cmd == "--version") {
        std::printf("%s\n", cli::version_text().c_str());
        return close_stdout("", cli::kExitOk);
    }
    // A reader process of the command (file_readers.hpp): it reads one file at a
    // time for the command that started it, until that command closes its end.
    if (cmd == readers::kReaderCommand && argc == 2) return readers::serve(read_one_file, prepare_reads);
    // A stop signal removes the temporary files of unfinished outputs.
    cli::install_output_signal_handlers();
    const Command *command = nullptr;
    for (const Command &c : kCommands)
        if (cmd == c.name) command = &c;
    if (!command) {
        std::fprintf(stderr, "getanc: unknown command '%s'; try getanc --help\n", cmd.c_str());
        return cli::kExitUsage;
    }
    int status;
    try {
        status = command->run(argc - 1, argv + 1);
    } catch (const cli::UsageError &e) {
        std::fprintf(stderr, "getanc %s: %s\n", cmd.c_str(), e.what());
        status = cli::kExitUsage;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "getanc %s: %s\n", cmd.c_str(), e.what());
        status = cli::kExitFailed;
    }
    return close_stdout(cmd, status);
}

}  // namespace

int main(int argc, char **argv) { return run_command(argc, argv); }
