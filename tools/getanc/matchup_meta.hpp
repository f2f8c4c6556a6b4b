// The record of what made a matchup: the library's version, the options, the
// index's state over the files used, every file used (size, modification time,
// checksum) and the files of every row, so that a later run can tell which rows
// a changed archive touches (getanc matchup --update).
#pragma once

#include <string>

#include "getanc_archive.h"
#include "matchup.hpp"

namespace CLI {
class App;
}

namespace archive_cli {

// The line a CSV output starts with: this prefix, then the metadata as JSON.
extern const char *const kCsvMetaPrefix;

struct RunOptions {
    double max_hours = 12, max_ozone_days = 1;
    std::string ozone_correction, stale = "rescan";
};

// The options that decide the choice of files, --stale, --max-hours and
// --max-ozone-days, on the app of a command that chooses (matchup, plan).
void add_choice_options(CLI::App &app, RunOptions &o);
// The run's options set on an open archive.
void apply_options(getanc_archive *a, const RunOptions &o);

// Fills t.used_files, t.index_sha256 and t.metadata from the table's choices and
// the archive's index.
void record_run(getanc_archive *a, const RunOptions &o, MatchupTable &t);

// SHA-256 of a text, in lower-case hex.
std::string sha256_text(const std::string &text);

}  // namespace archive_cli
