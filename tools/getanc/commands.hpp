// The subcommands of the getanc command. Each takes the arguments after its
// name and returns the exit code; usage mistakes are thrown as UsageError.
#pragma once

#include <string>
#include <vector>

namespace cli {

using Args = std::vector<std::string>;

int run_sample(const Args &args);
int run_make_sample(const Args &args);
int run_demo(const Args &args);
int run_info(const Args &args);
int run_map(const Args &args);

// The help text of the request options, shared by sample and map.
extern const char *const kRequestHelp;

}  // namespace cli
