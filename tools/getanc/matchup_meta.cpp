/*
 * Builds the record of how a matchup came about and holds the options that steer the choice of
 * files. add_choice_options binds the command line to a RunOptions, and apply_options hands its
 * values to an open archive. record_run needs a table whose results are already filled, because it
 * starts from the choice of each row: it collects the files used, looks them up in the archive's
 * index, hashes their index rows and writes everything as one JSON text into t.metadata. The order
 * of t.used_files ties the parts together, since the JSON names files by their position in it.
 */
#include "matchup_meta.hpp"

#include <CLI/CLI.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "getanc.h"
#include "options.hpp"

namespace archive_cli {

const char *const kCsvMetaPrefix = "# getanc matchup metadata: ";

// The options write straight into o, so o must outlive the parsing of app. The defaults shown in
// the help are taken from o as it stands during this call.
void add_choice_options(CLI::App &app, RunOptions &o) {
    app.add_option("--stale", o.stale,
                   "an indexed file changed since the index (size, modification time, inode): rescan reads it "
                   "again, refuse stops the run naming it")
        ->check(CLI::IsMember({"rescan", "refuse"}))
        ->capture_default_str();
    app.add_option("--max-hours", o.max_hours,
                   "largest distance to a near-real-time grid before the climatology is used")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    app.add_option("--max-ozone-days", o.max_ozone_days, "largest distance to a daily ozone file, days")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
}

void apply_options(getanc_archive *a, const RunOptions &o) {
    // Hours become days here, the unit of the ozone limit below: the default of 12 is passed as
    // 0.5.
    getanc_archive_set_max_distance(a, GETANC_KIND_NRT_GRID, o.max_hours / 24.0);
    getanc_archive_set_max_distance(a, GETANC_KIND_DAILY_OZONE, o.max_ozone_days);
    getanc_archive_set_ozone_correction(a, o.ozone_correction.c_str());
    getanc_archive_set_stale(a, o.stale == "refuse" ? GETANC_STALE_REFUSE : GETANC_STALE_RESCAN);
}

std::string sha256_text(const std::string &text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // EVP_Digest returns 1 on success and sets len to the digest's length, 32 bytes for SHA-256,
    // so the text returned has 64 characters.
    if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    static const char *const kHex = "0123456789abcdef";
    std::string out;
    for (unsigned int k = 0; k < len; ++k) {
        // The high half of the byte comes first: 0x3a gives "3a".
        out += kHex[md[k] >> 4];
        out += kHex[md[k] & 15];
    }
    return out;
}

namespace {

std::string real(double v) {
    char buf[40];
    // Seventeen significant digits let a double be read back to exactly the same value; 0.1 is
    // written as 0.10000000000000001. Changing the format would also change the hash made by
    // index_state.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// The index's state over the files used: SHA-256 of their index rows in the
// byte order of their paths, each row as path, size, mtime_ns, sha256, kind,
// parms (the bit mask), start_jd and end_jd (%.17g), every field followed by a
// NUL byte (which no path holds) and the row by a line feed.
std::string index_state(const std::vector<UsedFile> &files) {
    std::string text;
    for (const UsedFile &f : files) {
        for (const std::string &field : {f.path, std::to_string(f.size), std::to_string(f.mtime_ns), f.sha256,
                                         std::to_string(f.kind), std::to_string(f.parms), real(f.start_jd),
                                         real(f.end_jd)}) {
            text += field;
            // The separator keeps neighbouring fields apart: without it, size 1 before time 23
            // would hash the same as size 12 before time 3.
            text += '\0';
        }
        text += '\n';
    }
    return sha256_text(text);
}

}  // namespace

void record_run(getanc_archive *a, const RunOptions &o, MatchupTable &t) {
    std::map<std::string, getanc_archive_file> index;
    for (std::size_t k = 0; k < getanc_archive_file_count(a); ++k) {
        getanc_archive_file f{};
        if (getanc_archive_file_get(a, k, &f) == 0) index[f.path] = f;
    }
    // Every file some row used.
    std::set<std::string> used;
    // The set drops files shared by several rows or parameters and sorts the rest by bytes, the
    // order index_state relies on.
    for (const ParmResult &r : t.results) {
        // A row's choice is an index into r.files, negative where it has none. File sets that no
        // row chose stay unmarked and add nothing to the record.
        std::vector<bool> seen(r.files.size(), false);
        for (const int32_t c : r.choice)
            if (c >= 0) seen[static_cast<std::size_t>(c)] = true;
        for (std::size_t c = 0; c < r.files.size(); ++c)
            if (seen[c])
                for (const auto &p : r.files[c])
                    if (!p.empty()) used.insert(p);
    }
    t.used_files.clear();
    std::map<std::string, std::size_t> number;
    for (const auto &p : used) {
        const auto f = index.find(p);
        // Without its index entry a used file has no size, time or checksum to record, so the run
        // stops here.
        if (f == index.end()) throw std::runtime_error("the index no longer holds " + p);
        const getanc_archive_file &g = f->second;
        // The number is taken before the push, so it is the zero-based position the file is about
        // to get.
        number[p] = t.used_files.size();
        t.used_files.push_back(UsedFile{p, g.size, g.mtime_ns, g.sha256 ? g.sha256 : "", g.kind, g.parms, g.start_jd,
                                        g.end_jd});
    }
    t.index_sha256 = index_state(t.used_files);

    using cli::json_string;
    std::string m = "{\"getanc_version\": " + json_string(getanc_version()) +
                    ", \"index_sha256\": " + json_string(t.index_sha256) +
                    ", \"index_sha256_rule\": \"SHA-256 over the index rows of the files used, in the byte order of "
                    "their paths: path, size, mtime_ns, sha256, kind, parms, start_jd, end_jd (%.17g), each field "
                    "followed by a NUL byte, each row by a line feed\"";
    m += ", \"options\": {\"max_hours\": " + real(o.max_hours) + ", \"max_ozone_days\": " + real(o.max_ozone_days) +
         ", \"ozone_correction\": " + json_string(o.ozone_correction) + ", \"stale\": " + json_string(o.stale) +
         ", \"provenance\": " + (t.provenance ? "true" : "false") + "}";
    m += ", \"columns\": [";
    for (std::size_t c = 0; c < t.columns.size(); ++c) m += (c ? ", " : "") + json_string(t.columns[c]);
    m += "], \"place_or_time\": [";
    for (std::size_t c = 0; c < t.columns.size(); ++c) m += std::string(c ? ", " : "") + (t.place_or_time[c] ? "true" : "false");
    m += "]";
    m += ", \"files\": [";
    for (std::size_t k = 0; k < t.used_files.size(); ++k) {
        const UsedFile &f = t.used_files[k];
        m += std::string(k ? ", " : "") + "{\"path\": " + json_string(f.path) + ", \"size\": " + std::to_string(f.size) +
             ", \"mtime_ns\": " + std::to_string(f.mtime_ns) + ", \"sha256\": " + json_string(f.sha256) +
             ", \"kind\": " + std::to_string(f.kind) + ", \"parms\": " + std::to_string(f.parms) +
             ", \"start_jd\": " + real(f.start_jd) + ", \"end_jd\": " + real(f.end_jd) + "}";
    }
    m += "], \"choices\": {";
    for (std::size_t k = 0; k < t.results.size(); ++k) {
        const ParmResult &r = t.results[k];
        m += std::string(k ? ", " : "") + json_string(kParmTable[r.parm].name) + ": {\"files\": [";
        for (std::size_t c = 0; c < r.files.size(); ++c) {
            m += c ? ", [" : "[";
            bool first = true;
            for (const auto &p : r.files[c]) {
                const auto n = number.find(p);
                // Empty names and files that no row used have no number and become -1: a set of a,
                // an empty name and b, with a at 0 and b at 3, is written [0, -1, 3].
                m += (first ? "" : ", ") + (n == number.end() ? std::string("-1") : std::to_string(n->second));
                first = false;
            }
            m += "]";
        }
        m += "], \"reasons\": [";
        for (std::size_t c = 0; c < r.reason.size(); ++c) m += (c ? ", " : "") + json_string(r.reason[c]);
        m += "], \"rows\": [";
        // Each entry belongs to one row and points into this parameter's own "files" and "reasons"
        // lists, so 2 means the third of each; negative entries are written as they are.
        for (std::size_t i = 0; i < r.choice.size(); ++i) m += (i ? "," : "") + std::to_string(r.choice[i]);
        m += "]}";
    }
    m += "}}";
    t.metadata = std::move(m);
}

}  // namespace archive_cli
