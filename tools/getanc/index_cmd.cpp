// getanc index DIR... [--db FILE] [--list | --stats]: brings the archive index up
// to date and shows what it holds: every file, or the coverage per parameter with
// the gaps in time.
#include <CLI/CLI.hpp>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive_util.hpp"
#include "commands.hpp"
#include "getanc_archive.h"
#include "file_readers.hpp"
#include "output_file.hpp"
#include "progress.hpp"
#include "csv_table.hpp"

namespace {

using archive_cli::UtcTime;
using cli::csv_record;

// Keeps the archive index current and prints what it holds. run_index hands the folders to the
// archive library, which calls scan_in_reader for the files to be read; that sends a request to a
// reader process, where scan_for_reader scans the file and prints it with serialize, and parse
// turns the text back into a record. Afterwards the database is opened again for list, which
// writes CSV, or stats, which reports coverage, gaps and duplicates. The request's argument order
// and the record's text format are shared by both processes and must change on both sides
// together.
const char *kind_name(int32_t kind) {
    switch (kind) {
    case GETANC_KIND_CLIMATOLOGY: return "climatology";
    case GETANC_KIND_NRT_GRID: return "nrt_grid";
    case GETANC_KIND_DAILY_OZONE: return "daily_ozone";
    default: return "unreadable";
    }
}

// Bit p of the mask stands for entry p of kParmTable, so a mask of 5 (bits 0 and 2) gives the
// names of entries 0 and 2 with a space between them. No bit set gives an empty text.
std::string parm_list(uint32_t mask) {
    std::string s;
    for (int p = 0; p < 6; ++p)
        if (mask & (1u << p)) {
            if (!s.empty()) s += ' ';
            s += archive_cli::kParmTable[p].name;
        }
    return s;
}

std::string start_of(const getanc_archive_file &f) { return archive_cli::iso(UtcTime{f.start_year, f.start_day, f.start_msec}); }
std::string end_of(const getanc_archive_file &f) { return archive_cli::iso(UtcTime{f.end_year, f.end_day, f.end_msec}); }

// One CSV record per file under a header whose columns must stay in the order of the fields below.
// Start and end are left empty for climatologies and unreadable files, which have no time range of
// their own to show.
void list(const std::vector<getanc_archive_file> &files) {
    std::fputs(csv_record({"path", "kind", "parameters", "start", "end", "grid", "data_source", "error"}).c_str(),
               stdout);
    for (const auto &f : files) {
        const bool timed = f.kind == GETANC_KIND_NRT_GRID || f.kind == GETANC_KIND_DAILY_OZONE;
        char grid[128] = "";
        // An unreadable file has no grid to describe, so its column stays empty.
        if (f.kind != GETANC_KIND_UNREADABLE)
            std::snprintf(grid, sizeof grid, "%dx%d step %gx%g from %g,%g", f.rows, f.cols, f.lat_step, f.lon_step,
                          f.sw_lat, f.sw_lon);
        std::fputs(csv_record({f.path, kind_name(f.kind), parm_list(f.parms), timed ? start_of(f) : "",
                               timed ? end_of(f) : "", grid, f.data_source, f.error})
                       .c_str(),
                   stdout);
    }
}

// Takes days and writes hours: 0.25 gives "6 h", 0.01 gives "0.240 h". The tolerance lets a value
// such as 5.9999999 h, off by rounding of the days, still print as a whole number.
std::string duration(double days) {
    char buf[64];
    const double h = days * 24.0;
    if (std::fabs(h - std::round(h)) < 1e-6)
        std::snprintf(buf, sizeof buf, "%.0f h", h);
    else
        std::snprintf(buf, sizeof buf, "%.3f h", h);
    return buf;
}

// Files of one parameter for one time: the one the archive chooses (asked of it,
// at that time) and the others, which no matchup uses.
void duplicates(getanc_archive *a, int parm, const std::vector<const getanc_archive_file *> &nrt) {
    // Walks runs of neighbours with equal start and end, k being the first of a run and e one past
    // its last. The list must come sorted by start time, as stats leaves it, or files of one time
    // would not stand side by side.
    for (std::size_t k = 0; k < nrt.size();) {
        std::size_t e = k + 1;
        while (e < nrt.size() && nrt[e]->start_jd == nrt[k]->start_jd && nrt[e]->end_jd == nrt[k]->end_jd) ++e;
        if (e - k > 1) {
            getanc_archive_choice c{};
            const getanc_archive_file &f = *nrt[k];
            std::string used;
            // The choice is asked for at the run's own start time. Daily ozone files are compared
            // with the second file of the choice, other kinds with the first.
            if (getanc_archive_choose(a, parm, f.start_year, f.start_day, f.start_msec, &c) == 0)
                used = f.kind == GETANC_KIND_DAILY_OZONE ? c.file2 : c.file1;
            std::printf("  %zu files for %s:", e - k, start_of(f).c_str());
            for (std::size_t j = k; j < e; ++j)
                std::printf("%s %s (%s)", j == k ? "" : ",", nrt[j]->path, used == nrt[j]->path ? "used" : "not used");
            std::printf("\n");
        }
        k = e;
    }
}

// Coverage per parameter: files of each kind, first and last time, the usual
// step between files and every gap longer than it, and the times held by more
// than one file.
void stats(getanc_archive *a, const std::vector<getanc_archive_file> &files) {
    std::size_t unreadable = 0;
    for (const auto &f : files) unreadable += f.kind == GETANC_KIND_UNREADABLE;
    std::printf("%zu files indexed, %zu unreadable\n", files.size(), unreadable);
    for (int p = 0; p < 6; ++p) {
        std::vector<const getanc_archive_file *> nrt;
        std::vector<std::string> clim;
        for (const auto &f : files) {
            // A file is counted under every parameter whose bit it carries, so the counts per
            // parameter can add up to more than the number of files.
            if (!(f.parms & (1u << p))) continue;
            // Climatologies are kept apart because they take no part in the search for steps and
            // gaps.
            if (f.kind == GETANC_KIND_CLIMATOLOGY) clim.push_back(f.path);
            else nrt.push_back(&f);
        }
        if (nrt.empty() && clim.empty()) continue;
        std::printf("%s:\n", archive_cli::kParmTable[p].name);
        for (const auto &c : clim) std::printf("  climatology: %s\n", c.c_str());
        if (nrt.empty()) {
            std::printf("  near-real-time: none\n");
            continue;
        }
        // The gap search and duplicates both rely on this order. The path breaks ties, so that the
        // output does not depend on the order in which the archive returns the files; one side is
        // made a std::string so that texts are compared, not pointers.
        std::sort(nrt.begin(), nrt.end(), [](auto *x, auto *y) {
            return x->start_jd != y->start_jd ? x->start_jd < y->start_jd : std::string(x->path) < y->path;
        });
        std::vector<double> starts;
        for (const auto *f : nrt) starts.push_back(f->start_jd);
        // In milliseconds. A step of 0 or less means that there is no usual step: it is not
        // printed, and the gap loop, which divides by it, is not entered.
        const long long step = archive_cli::usual_step_ms(starts);
        const char *kind = nrt.front()->kind == GETANC_KIND_DAILY_OZONE ? "daily ozone" : "near-real-time grids";
        std::printf("  %s: %zu files, %s to %s", kind, nrt.size(), start_of(*nrt.front()).c_str(),
                    start_of(*nrt.back()).c_str());
        if (step > 0) std::printf(", every %s", duration(static_cast<double>(step) / 86400000.0).c_str());
        std::printf("\n");
        std::size_t gaps = 0;
        for (std::size_t k = 1; step > 0 && k < nrt.size(); ++k) {
            const long long d = archive_cli::step_ms(nrt[k - 1]->start_jd, nrt[k]->start_jd);
            if (!archive_cli::is_gap(d, step)) continue;
            // Rounds the distance to whole steps and takes one off, since the file that ends the
            // gap exists. With a 6 h step, files 24 h apart give (24 + 3) / 6 = 4 in whole
            // numbers, so 3 files are missing; at 23 h it is 26 / 6 = 4, also 3.
            const long long missing = (d + step / 2) / step - 1;
            std::printf("  gap: %s to %s (%s, %lld file%s missing)\n", start_of(*nrt[k - 1]).c_str(),
                        start_of(*nrt[k]).c_str(), duration(static_cast<double>(d) / 86400000.0).c_str(), missing,
                        missing == 1 ? "" : "s");
            ++gaps;
        }
        if (gaps == 0) std::printf("  no gaps\n");
        duplicates(a, p, nrt);
    }
}

// The scanned record between a reader and the command: one "key value" line per
// field, texts with backslash, newline and carriage return escaped, and "end"
// last, so that a reader cut short is told from one that finished.
std::string escape(const char *s) {
    // A line break inside a text would end its line early and make parse see an unknown key. The
    // backslash is escaped as well, so that a text that holds a backslash followed by n comes back
    // unchanged. A null pointer gives an empty text.
    std::string out;
    for (; s != nullptr && *s != '\0'; ++s) {
        if (*s == '\\') out += "\\\\";
        else if (*s == '\n') out += "\\n";
        else if (*s == '\r') out += "\\r";
        else out += *s;
    }
    return out;
}

// Undoes escape in one pass from left to right, so an escaped backslash followed by n becomes a
// backslash and an n, not a line break. A backslash at the very end is kept as it is.
std::string unescape(const std::string &s) {
    std::string out;
    for (std::size_t k = 0; k < s.size(); ++k) {
        if (s[k] != '\\' || k + 1 == s.size()) {
            out += s[k];
            continue;
        }
        const char c = s[++k];
        out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return out;
}

// Writes ten field lines and then "end"; parse counts those ten, so a field added here needs a
// branch there and a new count. 17 significant digits bring a double back exactly and 9 a float,
// the types parse reads them into. A null sha256 is written as an empty value.
std::string serialize(const getanc_archive_file &f) {
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "kind %d\nparms %u\nstart %d %d %d\nstop %d %d %d\njd %.17g %.17g\ngrid %d %d %.9g %.9g %.9g %.9g\n",
                  f.kind, f.parms, f.start_year, f.start_day, f.start_msec, f.end_year, f.end_day, f.end_msec,
                  f.start_jd, f.end_jd, f.rows, f.cols, f.lat_step, f.lon_step, f.sw_lat, f.sw_lon);
    char ident[160];
    std::snprintf(ident, sizeof ident, "ident %lld %lld %lld %lld\n", static_cast<long long>(f.size),
                  static_cast<long long>(f.mtime_ns), static_cast<long long>(f.device),
                  static_cast<long long>(f.inode));
    return std::string(buf) + ident + "sha256 " + (f.sha256 ? f.sha256 : "") + "\nsource " + escape(f.data_source) +
           "\nerror " + escape(f.error) + "\nend\n";
}

// Fills f from the reader's lines; false when the record is incomplete or
// malformed, or when anything follows its "end" line.
bool parse(const std::string &text, getanc_archive_file &f, std::string &source, std::string &error,
           std::string &sha256) {
    // Fields are stored as their lines are read, so a false return can leave f and the texts
    // partly filled. The caller therefore passes a copy of its record.
    std::istringstream in(text);
    std::string line;
    int fields = 0;
    bool ended = false;
    while (std::getline(in, line)) {
        // Only the first space separates key and value, so the spaces inside a source or error
        // text survive.
        const std::size_t sp = line.find(' ');
        const std::string key = line.substr(0, sp), rest = sp == std::string::npos ? "" : line.substr(sp + 1);
        int a = 0, b = 0, c = 0, rows = 0, cols = 0;
        unsigned u = 0;
        double x = 0, y = 0;
        float g[4] = {};
        // After the line "end" the read position must be the end of the text. If more follows, it
        // is smaller; if the final line break is missing, the stream has already hit its end and
        // tellg gives -1. Both are refused.
        if (key == "end") {
            ended = in.tellg() == static_cast<std::streamoff>(text.size());
            break;
        } else if (key == "kind" && std::sscanf(rest.c_str(), "%d", &a) == 1) {
            f.kind = a;
        } else if (key == "parms" && std::sscanf(rest.c_str(), "%u", &u) == 1) {
            f.parms = u;
        } else if (key == "start" && std::sscanf(rest.c_str(), "%d %d %d", &a, &b, &c) == 3) {
            f.start_year = static_cast<int16_t>(a);
            f.start_day = static_cast<int16_t>(b);
            f.start_msec = c;
        } else if (key == "stop" && std::sscanf(rest.c_str(), "%d %d %d", &a, &b, &c) == 3) {
            f.end_year = static_cast<int16_t>(a);
            f.end_day = static_cast<int16_t>(b);
            f.end_msec = c;
        } else if (key == "jd" && std::sscanf(rest.c_str(), "%lg %lg", &x, &y) == 2) {
            f.start_jd = x;
            f.end_jd = y;
        } else if (key == "grid" && std::sscanf(rest.c_str(), "%d %d %g %g %g %g", &rows, &cols, &g[0], &g[1], &g[2],
                                                &g[3]) == 6) {
            f.rows = rows;
            f.cols = cols;
            f.lat_step = g[0];
            f.lon_step = g[1];
            f.sw_lat = g[2];
            f.sw_lon = g[3];
        } else if (key == "ident") {
            long long v[4] = {};
            if (std::sscanf(rest.c_str(), "%lld %lld %lld %lld", &v[0], &v[1], &v[2], &v[3]) != 4) return false;
            f.size = v[0];
            f.mtime_ns = v[1];
            f.device = v[2];
            f.inode = v[3];
        } else if (key == "sha256") {
            sha256 = rest;
        } else if (key == "source") {
            source = unescape(rest);
        } else if (key == "error") {
            error = unescape(rest);
        } else {
            // Reached by an unknown key and also by a known one whose values do not scan, because
            // the sscanf is part of the condition of its branch.
            return false;
        }
        ++fields;
    }
    // A record cut after its "grid" line has six fields and no "end", and fails on both counts.
    return ended && fields == 10;
}

// True when the reader's end says nothing of the file: it was killed from
// outside (an operator, the out-of-memory killer, an interrupt of the terminal)
// or stopped by a limit of time, and the file is read again by the next run.
bool stopped_from_outside(const readers::Outcome &o) {
    if (!o.started || o.timed_out) return true;
    // Other signals, such as SIGSEGV or SIGABRT from a crash, are laid to the file itself, as is
    // signal 0, a reader that ended or answered without being killed.
    switch (o.signal) {
    case SIGKILL:
    case SIGTERM:
    case SIGINT:
    case SIGHUP:
    case SIGQUIT:
    case SIGXCPU:
        return true;
    default:
        return false;
    }
}

// Scans one file in a reader process of the run; a reader that crashes or
// answers nothing whole leaves the file recorded as unreadable with the reason,
// one stopped from outside or by a limit leaves it for the next run.
// Runs on the archive's threads, up to --jobs at once, each with its own reader.
struct ScanRun {
    cli::ProgressLine &line;
    readers::ReaderPool &readers;
};

// Returns 0 when f holds a record to keep, be it a scanned one or one marked unreadable, and
// GETANC_ARCHIVE_SCAN_LATER when nothing was learnt of the file.
int scan_in_reader(void *user, getanc_archive_file *f) {
    auto &run = *static_cast<ScanRun *>(user);
    // The record handed back points into these strings, so they must outlive the call; being one
    // set per thread, they stay valid until the same thread scans its next file, and parallel
    // scans do not overwrite each other's texts.
    thread_local std::string source, error, sha256;
    source.clear();
    error.clear();
    sha256.clear();
    const std::string path = f->path;
    readers::Outcome o =
        run.readers.read({kScanRequest, path, std::to_string(f->size), std::to_string(f->mtime_ns)});
    // parse works on this copy, so that f is replaced only by a complete record. The path is not
    // part of the reader's text and stays the one set here.
    getanc_archive_file got = *f;
    if (o.replied && o.status == 0 && parse(o.out, got, source, error, sha256)) {
        *f = got;
    } else if (stopped_from_outside(o)) {
        const std::string why = !o.started   ? "cannot be read in a child process: " + o.error
                                : o.timed_out ? "was not read within the time limit of " +
                                                    std::to_string(o.time_limit_s) + " s"
                                              : "was not read: its reader was stopped by signal " +
                                                    std::to_string(o.signal);
        run.line.note("getanc index: file " + path + " " + why + "; it is not recorded and the next run reads it again");
        return GETANC_ARCHIVE_SCAN_LATER;
    } else {
        // A reader that answered with status 0 but whose text parse refused has given no reason of
        // its own, so one is supplied for the message.
        if (o.replied && o.status == 0) o.error = "its report is incomplete";
        error = readers::damaged(path, o);
        run.line.note("getanc index: " + error);
        *f = getanc_archive_file{};
        // The rest of the record stays zero. With no parameter bits set, the file counts as
        // unreadable in stats but appears under no parameter.
        f->path = got.path;
        f->size = got.size;
        f->mtime_ns = got.mtime_ns;
        f->kind = GETANC_KIND_UNREADABLE;
    }
    // Set for both kinds of record and after the assignments to *f, which would otherwise
    // overwrite these pointers.
    f->data_source = source.c_str();
    f->error = error.c_str();
    f->sha256 = sha256.c_str();
    return 0;
}

// The run's progress: the new or changed files read of those to read.
void show_progress(void *user, size_t done, size_t total) {
    // user is the ProgressLine passed as the last argument of getanc_archive_index_jobs, not the
    // ScanRun that the scanner gets.
    static_cast<cli::ProgressLine *>(user)->draw("getanc index: " + cli::ProgressLine::bar(done, total) +
                                                 " files read");
}

}  // namespace

// Updates the index first when folders are named, then reads it back for --list or --stats;
// without folders these two show an existing index as it stands. Returns 0 when done, 1 when the
// archive library fails and 2 for a usage error.
int run_index(int argc, char **argv) {
    CLI::App app("Brings the index of folders of ancillary files up to date: path, size, modification time,\n"
                 "kind, parameters, time range (from the files' own attributes), grid and source of every\n"
                 "file, and the reason for every file that cannot be read. A second run reads only new or\n"
                 "changed files and drops removed ones. The files are read by reader processes of the run\n"
                 "(unless --no-isolation), one per job, each file in a fresh copy of its reader, so that a\n"
                 "damaged file that crashes or hangs HDF4 is recorded as damaged and the run goes on. The index does not depend\n"
                 "on --jobs. On a terminal, the run shows its progress on standard error.",
                 "getanc index");
    std::vector<std::string> dirs;
    std::string db = "getanc_index.db";
    bool do_list = false, do_stats = false;
    app.add_option("DIR", dirs, "folders to index (walked recursively)");
    app.add_option("--db", db, "the index database (SQLite)")->capture_default_str();
    auto *l = app.add_flag("--list", do_list, "list every indexed file as CSV");
    app.add_flag("--stats", do_stats, "coverage per parameter and the gaps in time")->excludes(l);
    bool no_isolation = false;
    app.add_flag("--no-isolation", no_isolation,
                 "read the files in this process (default: in reader processes, where a crash or a hang of "
                 "HDF4 on a damaged file records that file as unreadable and the run goes on)");
    // hardware_concurrency may return 0 when the count is unknown, which gives one job. The cap of
    // 1024 keeps the default inside the range that --jobs accepts.
    const unsigned cores = std::thread::hardware_concurrency();
    int jobs = cores > 0 ? static_cast<int>(std::min(cores, 1024u)) : 1;
    app.add_option("-j,--jobs", jobs,
                   "files read at once, each job with its reader process (default: the cores; one with "
                   "--no-isolation)")
        ->check(CLI::Range(1, 1024))
        ->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // CLI11 reports a request for help as a parse error too, with exit code 0; its other codes
        // are all turned into 2.
        return app.exit(e) == 0 ? 0 : 2;
    }
    if (dirs.empty() && !do_list && !do_stats) {
        std::fprintf(stderr, "getanc index: name at least one folder (or --list / --stats); try --help\n");
        return 2;
    }
    if (!dirs.empty()) {
        // These pointers refer to the strings in dirs, which must stay unchanged until the
        // indexing call returns.
        std::vector<const char *> p;
        for (const auto &d : dirs) p.push_back(d.c_str());
        // A new index is made beside its name and appears there once the run is
        // complete; an existing one is updated in one SQLite transaction, which
        // a failed or stopped run leaves as it was.
        std::optional<cli::OutputFile> fresh;
        struct stat st_db {};
        // Only a name that does not exist counts as a new index. After any other failure of stat
        // the name is passed to the archive library as given.
        if (stat(db.c_str(), &st_db) != 0 && errno == ENOENT) fresh.emplace(db, true);
        const std::string db_written = fresh ? fresh->path() : db;
        getanc_index_stats st{};
        cli::ProgressLine line;
        readers::ReaderPool pool;
        // Holds references to line and pool, which the scanning threads share during the call
        // below.
        ScanRun scan_run{line, pool};
        // Reads in this process take one file at a time (the archive's choice with no scanner).
        if (getanc_archive_index_jobs(db_written.c_str(), p.data(), static_cast<int>(p.size()), &st,
                                      no_isolation ? nullptr : scan_in_reader, &scan_run, jobs, show_progress,
                                      &line) != 0) {
            // Leaves before the commit, so a new index whose run failed does not appear under its
            // name.
            line.note(std::string("getanc index: ") + getanc_archive_last_error());
            return 1;
        }
        line.finish();
        // Must come before getanc_archive_open below, which looks for the index under its final
        // name.
        if (fresh) fresh->commit();
        // The summary goes to standard error, so that standard output carries nothing but the CSV
        // or the statistics.
        std::fprintf(stderr, "getanc index: %lld files: %lld read (%lld of them unreadable), %lld unchanged, %lld removed\n",
                     static_cast<long long>(st.seen), static_cast<long long>(st.read),
                     static_cast<long long>(st.unreadable), static_cast<long long>(st.unchanged),
                     static_cast<long long>(st.removed));
    }
    if (!do_list && !do_stats) return 0;
    getanc_archive *a = getanc_archive_open(db.c_str());
    if (a == nullptr) {
        std::fprintf(stderr, "getanc index: %s\n", getanc_archive_last_error());
        return 1;
    }
    std::vector<getanc_archive_file> files(getanc_archive_file_count(a));
    for (std::size_t k = 0; k < files.size(); ++k) getanc_archive_file_get(a, k, &files[k]);
    if (do_list) list(files);
    else stats(a, files);
    // Closed only after the printing, since stats still asks the archive which of several files it
    // chooses.
    getanc_archive_close(a);
    return 0;
}

// The reader's half of scan_in_reader: argv[0] is the request's name, followed by path, size and
// modification time in the order sent there, hence 4 arguments. The record printed on standard
// output becomes the answer that parse reads; a nonzero return makes the caller record the file as
// unreadable.
int scan_for_reader(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "getanc %s: FILE SIZE MTIME_NS expected\n", kScanRequest);
        return 2;
    }
    getanc_archive_file f{};
    f.path = argv[1];
    f.size = std::strtoll(argv[2], nullptr, 10);
    f.mtime_ns = std::strtoll(argv[3], nullptr, 10);
    if (getanc_archive_scan_file(&f) != 0) {
        std::fprintf(stderr, "getanc %s: %s\n", kScanRequest, getanc_archive_last_error());
        return 1;
    }
    std::fputs(serialize(f).c_str(), stdout);
    return 0;
}
