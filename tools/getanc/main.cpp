// getanc: samples ancillary values through the library, writes sample data,
// describes ancillary files and draws maps.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "commands.hpp"
#include "options.hpp"

namespace {

const char *const kUsage =
    "usage: getanc <command> [options]\n"
    "\n"
    "Ancillary values (winds, pressure, water, ozone, humidity) interpolated in space\n"
    "and time from HDF4 ancillary files, through the getanc library.\n"
    "\n"
    "commands:\n"
    "  sample        sample one request at points; CSV, JSON or a table\n"
    "  map           sample one request on a latitude/longitude raster; a PNG\n"
    "  info          describe an ancillary file (or an ozone correction file)\n"
    "  make-sample   write a synthetic sample set of ancillary files\n"
    "  demo          write a sample set and sample well-known places in both modes\n"
    "  index         index folders of ancillary files (SQLite); list them, coverage and gaps\n"
    "  matchup       every parameter at observations with their own times, from an index\n"
    "\n"
    "'getanc <command> --help' describes a command. Exit codes: 0 done, 1 a request or\n"
    "file failed (the library's message on standard error), 2 a usage error.\n";

}  // namespace

int run_index(int argc, char **argv);
int run_matchup(int argc, char **argv);

int main(int argc, char **argv) {
    // Subcommands that parse their own options (argv[0] is the subcommand's name).
    if (argc > 1 && std::strcmp(argv[1], "index") == 0) return run_index(argc - 1, argv + 1);
    if (argc > 1 && std::strcmp(argv[1], "matchup") == 0) return run_matchup(argc - 1, argv + 1);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fprintf(stderr, "getanc: a command is missing (sample, map, info, make-sample, demo); try getanc --help\n");
        return cli::kExitUsage;
    }
    const std::string cmd = args.front();
    args.erase(args.begin());
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        std::fputs(kUsage, stdout);
        return cli::kExitOk;
    }
    try {
        if (cmd == "sample") return cli::run_sample(args);
        if (cmd == "make-sample") return cli::run_make_sample(args);
        if (cmd == "demo") return cli::run_demo(args);
        if (cmd == "info") return cli::run_info(args);
        if (cmd == "map") return cli::run_map(args);
        throw cli::UsageError("unknown command '" + cmd + "'; try getanc --help");
    } catch (const cli::UsageError &e) {
        std::fprintf(stderr, "getanc %s: %s\n", cmd.c_str(), e.what());
        return cli::kExitUsage;
    } catch (const cli::Failure &e) {
        std::fprintf(stderr, "getanc %s: %s\n", cmd.c_str(), e.what());
        return cli::kExitFailed;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "getanc %s: %s\n", cmd.c_str(), e.what());
        return cli::kExitFailed;
    }
}
