// getanc plan --db FILE --points obs.csv: what a matchup of these observations
// would use, from the index alone. Per parameter the files chosen (with how many
// observations use each), the gaps of the archive that observations fall into,
// and every row that would not be bracketed by near-real-time files: served by
// the one nearest file, by the climatology, or by nothing (with the reason).
// Only the choice of files is made (getanc_archive_choose_row); no grid is read.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "archive_util.hpp"
#include "getanc_archive.h"
#include "matchup.hpp"
#include "matchup_meta.hpp"
#include "matchup_update.hpp"
#include "options.hpp"

namespace {

using namespace archive_cli;
using cli::json_string;

// Drops only blanks and tabs at the ends, so " Press " becomes "press" and a string of blanks
// becomes empty. The cast to unsigned char is needed because tolower is undefined for most
// negative values.
std::string lower_trim(const std::string &s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    std::string out = s.substr(b, s.find_last_not_of(" \t") - b + 1);
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The column that names a row: one called id, else one called station, else the
// first column that is not a place or a time; -1 when there is none.
int id_column(const MatchupTable &t) {
    // The wanted name is the outer loop, so a column id wins even when a column station stands
    // before it. Headers are compared trimmed and in lower case: " ID " matches.
    for (const char *want : {"id", "station"})
        for (std::size_t c = 0; c < t.columns.size(); ++c)
            if (lower_trim(t.columns[c]) == want) return static_cast<int>(c);
    for (std::size_t c = 0; c < t.columns.size(); ++c)
        if (!t.place_or_time[c]) return static_cast<int>(c);
    return -1;
}

std::string hours_text(double h) {
    char buf[32];
    // Six significant digits without trailing zeros: 12 gives "12 h" and 7.5 gives "7.5 h".
    std::snprintf(buf, sizeof buf, "%.6g h", h);
    return buf;
}

// The Julian date of a time, as the index dates its files.
double julian(const UtcTime &t) { return epoch_seconds(t) / 86400.0 + 2440587.5; }

// One indexed file that holds the parameter being planned. The start text is for people; the
// Julian dates serve for sorting and for finding gaps.
struct FileInfo {
    std::string path, start;
    int32_t kind = 0;
    double start_jd = 0, end_jd = 0;
};

// A row that the near-real-time files around its time do not serve.
struct PlanRow {
    // Index of the observation, the same for the table's times, its line numbers and the row
    // names.
    std::size_t row;
    int32_t tier;
    std::string reason;
};

// A stretch between two consecutive files. The texts and the hours run from the start of one file
// to the start of the next, while start_jd is the end of the earlier file, so that start_jd to
// end_jd is the part between the two.
struct Gap {
    std::string start, end;
    double hours = 0, start_jd = 0, end_jd = 0;
    std::vector<std::size_t> rows;
};

struct ParmPlan {
    int parm = 0;
    std::vector<std::pair<std::string, std::size_t>> files;  // path, observations, in time order
    // Start text by path, empty for a climatology; the printers turn an empty one into
    // "climatology" or null.
    std::map<std::string, std::string> file_time;
    std::vector<Gap> gaps;
    // Holds just the rows whose tier is not GETANC_TIER_NRT, so the number of bracketed rows is
    // the total less this size.
    std::vector<PlanRow> rows;
};

// The gaps of a parameter's near-real-time files, by the rule of index --stats:
// a step between consecutive files longer than 1.5 times the usual step (the
// most frequent one).
std::vector<Gap> gaps_of(std::vector<FileInfo> nrt) {
    // Steps are taken between neighbours, so the files must be in time order; the path settles
    // equal times.
    std::sort(nrt.begin(), nrt.end(), [](const FileInfo &x, const FileInfo &y) {
        return x.start_jd != y.start_jd ? x.start_jd < y.start_jd : x.path < y.path;
    });
    std::vector<double> starts;
    for (const FileInfo &f : nrt) starts.push_back(f.start_jd);
    const long long step = usual_step_ms(starts);
    std::vector<Gap> out;
    // A usual step of 0 gives no gaps, and neither does a list of fewer than two files. With
    // starts at 0, 6, 12 and 24 h the steps are 6, 6 and 12 h: the usual one is 6 h, the limit 9
    // h, and the last step is a gap.
    for (std::size_t k = 1; step > 0 && k < nrt.size(); ++k) {
        const long long d = step_ms(nrt[k - 1].start_jd, nrt[k].start_jd);
        if (!is_gap(d, step)) continue;
        Gap g;
        g.start = nrt[k - 1].start;
        g.end = nrt[k].start;
        g.start_jd = nrt[k - 1].end_jd;
        g.end_jd = nrt[k].start_jd;
        // d is in milliseconds and measured from start to start: 43200000 gives 12 h.
        g.hours = static_cast<double>(d) / 3600000.0;
        out.push_back(std::move(g));
    }
    return out;
}

// Turns --parm into parameter numbers, without duplicates and in the order named. Bit p of held is
// set when some file has parameter p; it matters for "all" only, where held = 20 (bits 2 and 4)
// gives 2 and 4. A wrong name throws CLI::ValidationError, which run_plan turns into exit 2, while
// an index that holds no parameter is a runtime_error and exit 1.
std::vector<int> parse_parms(const std::string &text, uint32_t held) {
    std::vector<int> out;
    if (text == "all") {
        for (int p = 0; p < 6; ++p)
            if (held & (1u << p)) out.push_back(p);
        if (out.empty()) throw std::runtime_error("the index holds no ancillary file");
        return out;
    }
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        item = lower_trim(item);
        int found = -1;
        for (int p = 0; p < 6; ++p)
            if (item == kParmTable[p].name || item == std::to_string(p)) found = p;
        if (found < 0)
            throw CLI::ValidationError("--parm", "unknown parameter '" + item +
                                                     "' (z_wind, m_wind, press, p_water, ozone, rel_hum, 0 to 5, or all)");
        // "press,2" names one parameter twice; it is kept once, or its plan would be made and
        // printed twice.
        if (std::find(out.begin(), out.end(), found) == out.end()) out.push_back(found);
    }
    if (out.empty()) throw CLI::ValidationError("--parm", "no parameter named");
    return out;
}

// The plan of one parameter: the choice of every row with its tier and reason
// as a matchup gives them (getanc_archive_choose_row).
ParmPlan plan_parm(getanc_archive *a, int parm, const MatchupTable &t, const std::map<std::string, FileInfo> &files) {
    ParmPlan pp;
    pp.parm = parm;
    std::vector<FileInfo> nrt;
    for (const auto &[path, f] : files)
        if (f.kind != GETANC_KIND_CLIMATOLOGY && f.kind != GETANC_KIND_UNREADABLE) nrt.push_back(f);
    // The gaps come before the walk over the rows, because each observation is then filed under
    // the gap it falls into.
    pp.gaps = gaps_of(nrt);
    std::map<std::string, std::size_t> uses;
    for (std::size_t i = 0; i < t.time.size(); ++i) {
        const UtcTime &when = t.time[i];
        const double jd = julian(when);
        // Both bounds are strict: an observation exactly at the end of one file or at the start of
        // the next is not in the gap.
        for (Gap &g : pp.gaps)
            if (jd > g.start_jd && jd < g.end_jd) g.rows.push_back(i);
        getanc_archive_choice c{};
        int32_t tier = GETANC_TIER_NONE;
        if (getanc_archive_choose_row(a, parm, when.year, when.day, when.msec, &c, &tier) != 0) {
            // A failed choice does not stop the plan: the row is kept as none with the library's
            // message, and the continue leaves it out of the file counts.
            pp.rows.push_back({i, GETANC_TIER_NONE, getanc_archive_last_error()});
            continue;
        }
        // A file counts once per observation even when it fills two of the three places: A, B, B
        // adds one to A and one to B. A climatology choice counts file1 alone.
        std::vector<std::string> used{c.file1};
        if (!c.climatology)
            for (const char *f : {c.file2, c.file3})
                if (std::find(used.begin(), used.end(), f) == used.end()) used.emplace_back(f);
        for (const auto &f : used) ++uses[f];
        if (tier != GETANC_TIER_NRT) pp.rows.push_back({i, tier, c.reason});
    }
    for (const auto &[path, n] : uses) pp.files.emplace_back(path, n);
    // The counts come out of the map in path order; this puts them in time order. A path that the
    // index list lacks gets date 0.
    std::sort(pp.files.begin(), pp.files.end(), [&](const auto &x, const auto &y) {
        const auto fx = files.find(x.first), fy = files.find(y.first);
        const double jx = fx == files.end() ? 0 : fx->second.start_jd, jy = fy == files.end() ? 0 : fy->second.start_jd;
        return jx != jy ? jx < jy : x.first < y.first;
    });
    for (const auto &[path, n] : pp.files) {
        const auto f = files.find(path);
        pp.file_time[path] = f == files.end() || f->second.kind == GETANC_KIND_CLIMATOLOGY ? "" : f->second.start;
    }
    return pp;
}

// The names are parallel to the table's rows, and the row numbers kept in gaps and plan rows index
// into them.
void print_text(const std::vector<ParmPlan> &plans, const MatchupTable &t, const std::vector<std::string> &names) {
    std::printf("%zu observations\n", t.rows.size());
    for (const ParmPlan &pp : plans) {
        std::printf("%s:\n", kParmTable[pp.parm].name);
        for (const auto &[path, n] : pp.files) {
            const std::string &when = pp.file_time.at(path);
            std::printf("  file %s %s: %zu observation%s\n", when.empty() ? "climatology" : when.c_str(), path.c_str(),
                        n, n == 1 ? "" : "s");
        }
        for (const Gap &g : pp.gaps) {
            // Gaps without observations stay in the plan but are not printed, as they do not touch
            // this matchup.
            if (g.rows.empty()) continue;
            std::printf("  gap: %s to %s (%s): %zu observation%s:", g.start.c_str(), g.end.c_str(),
                        hours_text(g.hours).c_str(), g.rows.size(), g.rows.size() == 1 ? "" : "s");
            for (std::size_t k = 0; k < g.rows.size(); ++k)
                std::printf("%s %s", k ? "," : "", names[g.rows[k]].c_str());
            std::printf("\n");
        }
        std::size_t counts[6] = {};
        // The tier number is used as an index, so it has to lie between 0 and 5.
        for (const PlanRow &r : pp.rows) ++counts[r.tier];
        for (const PlanRow &r : pp.rows)
            std::printf("  %s: %s: %s\n", getanc_archive_tier_name(r.tier), names[r.row].c_str(), r.reason.c_str());
        // Rows absent from pp.rows are the bracketed ones: with 10 observations and 3 listed rows
        // the line begins with 7 nrt.
        std::printf("  %zu nrt, %zu nrt-nearest, %zu climatology, %zu none\n",
                    t.rows.size() - pp.rows.size(), counts[GETANC_TIER_NRT_NEAREST], counts[GETANC_TIER_CLIMATOLOGY],
                    counts[GETANC_TIER_NONE]);
    }
}

// Builds the whole document in one string and writes it at the end. Texts go through json_string,
// numbers are appended bare, and an empty time becomes null.
void print_json(const std::vector<ParmPlan> &plans, const MatchupTable &t, const std::vector<std::string> &names) {
    std::string out = "{\"observations\": " + std::to_string(t.rows.size()) + ", \"parms\": [";
    auto row = [&](std::size_t i) {
        return "{\"row\": " + json_string(names[i]) + ", \"line\": " + std::to_string(t.line[i]) + "}";
    };
    for (std::size_t p = 0; p < plans.size(); ++p) {
        const ParmPlan &pp = plans[p];
        out += std::string(p ? ",\n " : "\n ") + "{\"parm\": " + json_string(kParmTable[pp.parm].name) + ", \"files\": [";
        for (std::size_t k = 0; k < pp.files.size(); ++k) {
            const std::string &when = pp.file_time.at(pp.files[k].first);
            out += std::string(k ? ", " : "") + "{\"path\": " + json_string(pp.files[k].first) +
                   ", \"time\": " + (when.empty() ? "null" : json_string(when)) +
                   ", \"observations\": " + std::to_string(pp.files[k].second) + "}";
        }
        out += "], \"gaps\": [";
        // A flag instead of the index: when the first gap is skipped as empty, a test of the index
        // would put a comma before the first one printed.
        bool first = true;
        for (const Gap &g : pp.gaps) {
            if (g.rows.empty()) continue;
            char h[32];
            // 17 significant digits let a reader get back the same double; the text format rounds
            // to 6.
            std::snprintf(h, sizeof h, "%.17g", g.hours);
            out += std::string(first ? "" : ", ") + "{\"start\": " + json_string(g.start) + ", \"end\": " +
                   json_string(g.end) + ", \"hours\": " + h + ", \"rows\": [";
            for (std::size_t k = 0; k < g.rows.size(); ++k) out += (k ? ", " : "") + row(g.rows[k]);
            out += "]}";
            first = false;
        }
        out += "], \"rows\": [";
        for (std::size_t k = 0; k < pp.rows.size(); ++k) {
            const PlanRow &r = pp.rows[k];
            std::string item = row(r.row);
            // row() returns a closed object; dropping its last brace lets the tier and the reason
            // join the same object, which the brace after the reason then closes.
            item.pop_back();
            out += (k ? ",\n   " : "\n   ") + item + ", \"tier\": " + json_string(getanc_archive_tier_name(r.tier)) +
                   ", \"reason\": " + json_string(r.reason) + "}";
        }
        out += "]}";
    }
    out += "]}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace

int run_plan(int argc, char **argv) {
    CLI::App app("What a matchup of the observations of a CSV would use, from the index alone (no grid is read):\n"
                 "per parameter the files chosen with the number of observations that use each, the gaps of the\n"
                 "archive that observations fall into, and every row served by the one nearest file (nrt-nearest),\n"
                 "by the climatology, or by nothing (none), with the reason. Rows are named by their column id,\n"
                 "else station, else the first column that is not a place or a time; without one as \"line N\".\n"
                 "Exit 0 when every row of every parameter would have a value, 1 when some would have none.",
                 "getanc plan");
    std::string db, points, parm_text = "all", format = "text";
    RunOptions run;
    app.add_option("--db", db, "the archive index (getanc index)")->required()->check(cli::index_file_name());
    app.add_option("--points", points, "observations as CSV (as getanc matchup reads them), - for standard input")
        ->required();
    app.add_option("--parm", parm_text, "all (every parameter the index holds) or a list: press,ozone,...")
        ->capture_default_str();
    app.add_option("--format", format, "text or json")->check(CLI::IsMember({"text", "json"}))->capture_default_str();
    add_choice_options(app, run);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // CLI11 reports --help as an exception too: app.exit prints the text and returns 0 for it,
        // while its various error codes all become 2.
        return app.exit(e) == 0 ? cli::kExitOk : cli::kExitUsage;
    }

    getanc_archive *a = getanc_archive_open(db.c_str());
    if (a == nullptr) {
        std::fprintf(stderr, "getanc plan: %s\n", getanc_archive_last_error());
        return cli::kExitFailed;
    }
    // Closes the index on every return below; it is declared after the null check, so it holds an
    // open archive.
    struct Closer {
        getanc_archive *a;
        ~Closer() { getanc_archive_close(a); }
    } closer{a};
    apply_options(a, run);

    std::vector<int> parms;
    MatchupTable t;
    try {
        uint32_t held = 0;
        for (std::size_t k = 0; k < getanc_archive_file_count(a); ++k) {
            getanc_archive_file f{};
            getanc_archive_file_get(a, k, &f);
            held |= f.parms;
        }
        // The parameters are checked before the points are read, so a wrong --parm is reported
        // without waiting for standard input.
        parms = parse_parms(parm_text, held);
        std::string text;
        if (points == "-") {
            text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        } else {
            std::ifstream in(points, std::ios::binary);
            if (!in) throw std::runtime_error("cannot open " + points);
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        t = points_from_csv(text, points == "-" ? "standard input" : points);
    } catch (const CLI::ParseError &e) {
        // CLI::ParseError derives from std::runtime_error, so its handler has to stand before the
        // one for std::exception; otherwise a wrong --parm would exit with 1 instead of 2.
        return app.exit(e) == 0 ? cli::kExitOk : cli::kExitUsage;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "getanc plan: %s\n", e.what());
        return cli::kExitFailed;
    }

    const int idc = id_column(t);
    std::vector<std::string> names(t.rows.size());
    // An empty cell in the naming column falls back to the line number as well, so no row is
    // printed without a name.
    for (std::size_t i = 0; i < t.rows.size(); ++i)
        names[i] = idc >= 0 && !t.rows[i][static_cast<std::size_t>(idc)].empty()
                       ? t.rows[i][static_cast<std::size_t>(idc)]
                       : "line " + std::to_string(t.line[i]);

    std::vector<ParmPlan> plans;
    bool nothing = false;
    for (const int p : parms) {
        // The stale-index rule first, as a matchup applies it: a sample of no
        // observation compares the parameter's files with the disk (and reads a
        // changed one again, or refuses it), and samples nothing.
        if (getanc_archive_sample(a, p, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr) != 0) {
            std::fprintf(stderr, "getanc plan: %s\n", getanc_archive_last_error());
            return cli::kExitFailed;
        }
        // The files as the index now holds them (after any re-scan).
        std::map<std::string, FileInfo> files;
        // Rebuilt for each parameter, since the call above may have changed the entries. The bit
        // test leaves out files that do not hold p.
        for (std::size_t k = 0; k < getanc_archive_file_count(a); ++k) {
            getanc_archive_file f{};
            if (getanc_archive_file_get(a, k, &f) != 0 || !(f.parms & (1u << p))) continue;
            UtcTime st{f.start_year, f.start_day, f.start_msec};
            files[f.path] = FileInfo{f.path, iso(st), f.kind, f.start_jd, f.end_jd};
        }
        plans.push_back(plan_parm(a, p, t, files));
        // One row without a value in one parameter is enough for exit 1; later parameters do not
        // reset it.
        for (const PlanRow &r : plans.back().rows) nothing = nothing || r.tier == GETANC_TIER_NONE;
    }
    // Printing waits until all plans are made, so a refused file leaves standard output empty.
    if (format == "json") print_json(plans, t, names);
    else print_text(plans, t, names);
    return nothing ? cli::kExitFailed : cli::kExitOk;
}
