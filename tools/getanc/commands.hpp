// The subcommands of the getanc command. Each takes its own arguments (argv[0]
// is the subcommand's name), parses them with CLI11 and returns the exit code;
// usage mistakes may also be thrown as UsageError, failures as Failure.
#pragma once

namespace cli {

int run_sample(int argc, char **argv);
int run_map(int argc, char **argv);
int run_info(int argc, char **argv);
int run_make_sample(int argc, char **argv);
int run_demo(int argc, char **argv);

}  // namespace cli

// CF netCDF fields into ancillary files (tools/importer).
int run_import(int argc, char **argv);

// The archive's subcommands: index folders, match observations up (archive/).
int run_index(int argc, char **argv);
int run_matchup(int argc, char **argv);
int run_plan(int argc, char **argv);

// The child of an isolated index scan: "getanc __isolated __scan FILE SIZE MTIME_NS"
// writes the scanned record on standard output (index_cmd.cpp).
inline constexpr const char *kScanChild = "__scan";
int run_scan_child(int argc, char **argv);

namespace cli {
// The child of an isolated check of a request's file: "getanc __isolated
// __contents FILE" writes what hdf_contents finds on standard output (info_hdf.cpp).
inline constexpr const char *kContentsChild = "__contents";
int run_contents_child(int argc, char **argv);
}  // namespace cli
