// The subcommands of the getanc command. Each takes its own arguments (argv[0]
// is the subcommand's name), parses them with CLI11 and returns the exit code;
// usage mistakes may also be thrown as UsageError, failures as Failure.
#pragma once

#include <string>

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

// The reads of a reader process of the command (file_readers.hpp), each run on
// a request's name and arguments (argv[0] is the name) and answering on standard
// output. "__scan FILE SIZE MTIME_NS": the scanned record of one file for the
// index (index_cmd.cpp).
inline constexpr const char *kScanRequest = "__scan";
int scan_for_reader(int argc, char **argv);

namespace cli {
// "__contents FILE": what hdf_contents finds in a request's file, for the checks
// of sample and map (info_hdf.cpp).
inline constexpr const char *kContentsRequest = "__contents";
int contents_for_reader(int argc, char **argv);
// "info FILE": the description getanc info --no-isolation prints of one file
// (info_hdf.cpp); returns its exit code.
inline constexpr const char *kDescribeRequest = "info";
int describe_file(const std::string &path);
}  // namespace cli
