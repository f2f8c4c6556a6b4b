/*
 * Turns command-line text into checked values, and values back into text for messages and JSON. A
 * command first calls prepare_app, then adds its options, then calls parse_command_line, and goes
 * on to RequestOptions::finish only when that returned -1. CLI11 merely stores the request options
 * as strings; finish converts them with the parse functions here, so that bad input ends in a
 * UsageError that names the option. The number parsers trim blanks at both ends and refuse text
 * left over after the number.
 */
#include "options.hpp"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <string_view>
#include <tuple>

#include "getanc.h"
#include "getanc_archive.h"

namespace cli {

// The position in this table is the parameter's number, as parse_parm returns it, so moving an
// entry changes what 0 to 5 select.
const ParmInfo kParms[6] = {
    {"z_wind", "zonal wind", "m/s", 2},
    {"m_wind", "meridional wind", "m/s", 2},
    {"press", "surface pressure", "hPa", 2},
    {"p_water", "precipitable water", "kg/m2", 2},
    {"ozone", "total ozone", "DU", 1},
    {"rel_hum", "relative humidity", "%", 1},
};

// Accepts the exact name or the plain number: "press" and "2" both give 2, while "Press" and "02"
// are refused.
int parse_parm(const std::string &text) {
    for (int k = 0; k < 6; ++k)
        if (text == kParms[k].name || text == std::to_string(k)) return k;
    throw UsageError("unknown parameter '" + text +
                     "' (z_wind, m_wind, press, p_water, ozone, rel_hum or 0 to 5)");
}

namespace {

// Narrows the range from both ends; text made of blanks alone gives an empty string, which the
// number parsers then report.
std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return std::string(s.substr(b, e - b));
}

// Empty parts are kept, so callers can check the form by counting: "1,,2" gives three parts and an
// empty string gives one empty part.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) return out;
        start = p + 1;
    }
}

// An empty string is not a number here, and signs are refused. That is how parse_date catches
// "2004--5", whose middle part is empty.
bool all_digits(const std::string &s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

int days_in_year(int year) { return is_leap(year) ? 366 : 365; }

}  // namespace

namespace detail {

// The request options as given, checked by finish().
struct RequestText {
    // Numbers are held as text, so that parse_int checks them and words the error.
    std::string parm, file1, file2, file3, ozone, date, time;
    std::string year, day, end_day, msec;
    bool quiet = false, verbose = false;
    // Kept for their count() after parsing, which tells an option that was given from one that was
    // left out.
    CLI::Option *date_opt = nullptr, *year_opt = nullptr, *day_opt = nullptr, *time_opt = nullptr,
                *msec_opt = nullptr, *end_day_opt = nullptr, *parm_opt = nullptr;
};

}  // namespace detail

// The fields live on the heap, so their addresses stay the same when the owner is moved.
RequestOptions::RequestOptions() : t_(std::make_unique<detail::RequestText>()) {}
// Defined here because unique_ptr needs the complete RequestText to delete it.
RequestOptions::~RequestOptions() = default;

// CLI11 keeps references to the fields of *t_ and writes to them while parsing, so this object has
// to outlive the parse.
void RequestOptions::add_to(CLI::App &app) {
    detail::RequestText &t = *t_;
    const std::string g = "Request";
    t.parm_opt = app.add_option("--parm", t.parm, "z_wind, m_wind, press, p_water, ozone, rel_hum (or 0 to 5)")
                     ->type_name("P")->group(g);
    app.add_option("--file1", t.file1,
                   "alone: a climatology file (climatology mode); with --file2 and --file3: the first of "
                   "three near-real-time files in time order")
        ->type_name("F")->group(g);
    app.add_option("--file2", t.file2, "the second near-real-time file")->type_name("F")->group(g);
    app.add_option("--file3", t.file3, "the third near-real-time file")->type_name("F")->group(g);
    app.add_option("--ozone-correction", t.ozone,
                   "netCDF-4 ozone correction file; used for near-real-time ozone only")
        ->type_name("F")->group(g);
    t.date_opt = app.add_option("--date", t.date, "date of the observation: YYYY-DDD or YYYY-MM-DD")
                     ->type_name("DATE")->group(g);
    t.year_opt = app.add_option("--year", t.year, "year, with --day, instead of --date")->type_name("Y")->group(g);
    t.day_opt = app.add_option("--day", t.day, "day of the year (1 to 366), with --year")->type_name("D")->group(g);
    t.end_day_opt =
        app.add_option("--end-day", t.end_day,
                       "day of the year on which an observation span that starts on the day ends (default: "
                       "the day). When it differs, a time before 12:00 belongs to the end day and a time from "
                       "12:00 on to the day; an end day below the day lies in the next year. Example: "
                       "--date 2004-200 --end-day 201 --time 00:10 samples 2004-201 00:10; --date 2003-365 "
                       "--end-day 1 --time 01:00 samples 2004-001 01:00 (across the year's end)")
            ->type_name("D")->group(g);
    t.time_opt = app.add_option("--time", t.time, "time of day, HH:MM[:SS[.sss]] (default 00:00:00)")
                     ->type_name("TIME")->group(g);
    t.msec_opt = app.add_option("--msec", t.msec, "time of day in milliseconds after 0 h, instead of --time")
                     ->type_name("MS")->group(g);
    // --date replaces both --year and --day, and --time replaces --msec. CLI11 raises
    // ExcludesError when both sides are given, which parse_command_line rewords.
    t.date_opt->excludes(t.year_opt)->excludes(t.day_opt);
    t.time_opt->excludes(t.msec_opt);
    CLI::Option *quiet = app.add_flag("--quiet", t.quiet, "of the library's messages, only the errors")
                             ->group(g);
    app.add_flag("--verbose", t.verbose, "the library's messages and a line per library call")
        ->group(g)
        ->excludes(quiet);
}

// Call it after the command line has been parsed, since it reads the option counts and the stored
// text. The first problem found is thrown as a UsageError.
Request RequestOptions::finish() const {
    const detail::RequestText &t = *t_;
    Request r;
    if (t.parm_opt->count() == 0) throw UsageError("--parm is required");
    const int parm = parse_parm(t.parm);
    if (t.file1.empty()) throw UsageError("--file1 is required");
    // --file2 and --file3 come together or not at all; --file1 alone selects climatology mode.
    if (!t.file2.empty() && t.file3.empty())
        throw UsageError("--file2 needs --file3 (near-real-time mode takes three files)");
    if (t.file2.empty() && !t.file3.empty())
        throw UsageError("--file3 needs --file2 (near-real-time mode takes three files)");
    int year = 0, day = 0;
    if (t.date_opt->count() > 0) {
        std::tie(year, day) = parse_date(t.date);
    } else if (t.year_opt->count() > 0 && t.day_opt->count() > 0) {
        year = static_cast<int>(parse_int(t.year, "--year", 1, 9999));
        day = static_cast<int>(parse_int(t.day, "--day", 1, 366));
    } else {
        throw UsageError("the date is required: --date YYYY-DDD or --year Y --day D");
    }
    // Both ways of giving a date let day 366 through, so the length of the year is checked here:
    // 2003-366 is refused and 2004-366 is accepted.
    if (day > days_in_year(year))
        throw UsageError("day " + std::to_string(day) + " is past the end of " + std::to_string(year));
    // An end day below the day is legal, because the span may run into the next year, so the order
    // of the two is not checked.
    const int end_day = t.end_day_opt->count() > 0 ? static_cast<int>(parse_int(t.end_day, "--end-day", 1, 366)) : day;
    int32_t msec = 0;
    if (t.time_opt->count() > 0) msec = parse_time(t.time);
    // 86399999 is the last millisecond of a day. --time and --msec exclude each other, so at most
    // one of these two lines sets msec; with neither it stays 0.
    if (t.msec_opt->count() > 0) msec = static_cast<int32_t>(parse_int(t.msec, "--msec", 0, 86399999));
    r.parm = static_cast<int16_t>(parm);
    r.file1 = t.file1;
    r.file2 = t.file2;
    r.file3 = t.file3;
    r.ozone_correction = t.ozone;
    r.year = static_cast<int16_t>(year);
    r.day = static_cast<int16_t>(day);
    // 0 for --quiet, 2 for --verbose and 1 with neither; the two flags cannot be given together.
    r.verbosity = t.quiet ? 0 : t.verbose ? 2 : 1;
    r.end_day = static_cast<int16_t>(end_day);
    r.msec = msec;
    return r;
}

namespace {

// --help: the usage line first (the form help2man reads), then CLI11's lists.
class HelpFormatter : public CLI::Formatter {
public:
    // The column width of 30 goes with the 78 - 30 in make_option_desc; change both together, or
    // the wrapped text no longer fits beside the option names.
    explicit HelpFormatter(std::string usage) : usage_(std::move(usage)) { column_width(30); }
    std::string make_help(const CLI::App *app, std::string name, CLI::AppFormatMode mode) const override {
        // A subcommand inside its parent's help keeps CLI11's own layout, as usage_ describes the
        // whole command.
        if (mode == CLI::AppFormatMode::Sub) return CLI::Formatter::make_help(app, name, mode);
        std::string out = usage_ + "\n";
        const std::string desc = app->get_description();
        if (!desc.empty()) out += "\n" + desc + "\n";
        out += make_positionals(app);
        out += make_groups(app, mode);
        const std::string footer = make_footer(app);
        if (!footer.empty()) out += "\n" + footer;
        return out;
    }

    // The value's name only (no "Excludes: ..." lists).
    std::string make_option_opts(const CLI::Option *opt) const override {
        const std::string t = opt->get_type_name();
        // A flag takes no value, so its expected maximum is 0 and nothing is printed after its
        // name.
        return t.empty() || opt->get_items_expected_max() == 0 ? std::string() : " " + t;
    }
    // The description wrapped to the width of a terminal.
    std::string make_option_desc(const CLI::Option *opt) const override {
        const std::string d = opt->get_description();
        const std::size_t width = 78 - 30;
        std::string out, line;
        std::size_t pos = 0;
        while (pos < d.size()) {
            auto blank = d.find(' ', pos);
            if (blank == std::string::npos) blank = d.size();
            const std::string word = d.substr(pos, blank - pos);
            // Fills lines of up to 48 characters. A line of 40 still takes a word of 7 (40 + 1 + 7
            // = 48), and a word of 8 starts the next line. A word longer than 48 is not cut but
            // stands on a line of its own.
            if (!line.empty() && line.size() + 1 + word.size() > width) {
                out += line + "\n";
                line.clear();
            }
            line += (line.empty() ? "" : " ") + word;
            pos = blank + 1;
        }
        return out + line;
    }

private:
    std::string usage_;
};

// The option a CLI11 message is about: its text up to the first ':'.
std::string option_of(const std::string &what) {
    // An empty result means the message names no option; the caller then falls back to CLI11's own
    // wording.
    const auto colon = what.find(':');
    return colon == std::string::npos ? std::string() : what.substr(0, colon);
}

// Looks for a colon with a blank after it, and returns the whole message when there is none.
std::string after_colon(const std::string &what) {
    const auto colon = what.find(": ");
    return colon == std::string::npos ? what : what.substr(colon + 2);
}

}  // namespace

const CLI::Validator &index_file_name() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const CLI::Validator check(
        [](std::string &name) -> std::string {
            // For a CLI11 validator an empty string means the value is accepted; other text is the
            // error message.
            if (name != GETANC_ARCHIVE_MEMORY) return "";
            return "\"" + name + "\" names an index held in memory, which ends with the command; give a file "
                   "(./" + name + " for a file of that name)";
        },
        "");
    return check;
}

std::string version_text() { return std::string("getanc ") + GETANC_VERSION_TEXT; }

void prepare_app(CLI::App &app, const std::string &usage, const std::string &footer) {
    app.formatter(std::make_shared<HelpFormatter>(usage));
    app.set_version_flag("--version", version_text(), "print the version and exit");
    app.set_help_flag("-h,--help", "print this help and exit");
    // CLI11 copies these defaults into options as they are created, so prepare_app has to run
    // before the command adds its own. Throw makes a repeated option an ArgumentMismatch instead
    // of letting one value win silently.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    app.allow_extras(false);
    if (!footer.empty()) app.footer(footer);
}

// Returns -1 when the command should go on, or the exit code once help or the version has been
// printed. Bad input is thrown as a UsageError. argv[0] serves as the command's name in the hint.
int parse_command_line(CLI::App &app, int argc, char **argv) {
    const std::string name = argc > 0 ? argv[0] : "";
    const std::string try_help = "; try getanc " + name + " --help";
    // An option that takes a value followed by another option lacks its value
    // (CLI11 would take the next option's name as the value).
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        if (a == "--") break;
        // Single-dash words, plain arguments and the form --name=value need no check here.
        if (a.rfind("--", 0) != 0 || a.find('=') != std::string::npos) continue;
        const CLI::Option *o = app.get_option_no_throw(a);
        // Unknown options are left to CLI11, which reports them as extras, and flags take no
        // value.
        if (!o || o->get_items_expected_max() == 0) continue;
        // "--file1 --file2 x" stops here with "--file1 needs a value". A value with a single dash,
        // such as a negative number, passes, and so does a bare "--".
        if (k + 1 >= argc || (std::string(argv[k + 1]).rfind("--", 0) == 0 && std::string(argv[k + 1]).size() > 2))
            throw UsageError(a + " needs a value");
        // Steps over the value, so that it is not examined as an option itself.
        ++k;
    }
    try {
        // The handlers below go from special to general: the other CLI11 exceptions derive from
        // ParseError, so its handler has to come last.
        app.parse(argc, argv);
        return -1;
    } catch (const CLI::CallForHelp &) {
        std::fputs(app.help().c_str(), stdout);
        return kExitOk;
    } catch (const CLI::CallForVersion &e) {
        std::printf("%s\n", e.what());
        return kExitOk;
    } catch (const CLI::ExtrasError &e) {
        // "The following argument was not expected: --bogus"
        std::string extra = after_colon(e.what());
        // CLI11 lists all the extra arguments in one message; the first one is enough for the
        // error.
        const auto blank = extra.find(' ');
        if (blank != std::string::npos) extra = extra.substr(0, blank);
        // A lone "-" is treated as an argument, not as an option.
        if (!extra.empty() && extra[0] == '-' && extra != "-")
            throw UsageError("unknown option '" + extra + "'" + try_help);
        throw UsageError("unexpected argument '" + extra + "'" + try_help);
    } catch (const CLI::ArgumentMismatch &e) {
        const std::string opt = option_of(e.what());
        const CLI::Option *o = opt.empty() ? nullptr : app.get_option_no_throw(opt);
        // The same exception covers too many and too few values. The count tells them apart: above
        // 1 the option was repeated, otherwise its value is missing.
        if (o && o->count() > 1) throw UsageError(opt + " is given more than once");
        if (o) throw UsageError(opt + " needs a value");
        throw UsageError(std::string(e.what()) + try_help);
    } catch (const CLI::ExcludesError &e) {
        // "--time excludes --msec"
        const std::string w = e.what();
        const auto k = w.find(" excludes ");
        // " excludes " is 10 characters long, so k + 10 is where the second name starts. "--time
        // excludes --msec" becomes "give --time or --msec, not both".
        if (k != std::string::npos)
            throw UsageError("give " + w.substr(0, k) + " or " + w.substr(k + 10) + ", not both");
        throw UsageError(w);
    } catch (const CLI::ParseError &e) {
        throw UsageError(std::string(e.what()) + try_help);
    }
}

float parse_float(const std::string &text, const std::string &what) {
    const std::string t = trim(text);
    if (t.empty()) throw UsageError(what + ": a number is missing");
    errno = 0;
    char *end = nullptr;
    const float v = std::strtof(t.c_str(), &end);
    // end shows how far the number reached: at the start there was none, and before the
    // terminating zero something follows it, as in "12x".
    if (end == t.c_str() || *end != '\0') throw UsageError(what + ": '" + t + "' is not a number");
    // strtof accepts "nan" and "inf" and returns infinity for a number too large, such as 1e50;
    // all of these are refused here.
    if (!std::isfinite(v)) throw UsageError(what + ": '" + t + "' is not a finite number");
    return v;
}

long parse_int(const std::string &text, const std::string &what, long lo, long hi) {
    const std::string t = trim(text);
    long v = 0;
    // from_chars reads neither blanks nor a leading plus sign. The pointer has to reach the end,
    // so "12.5" is refused, and a number too large for long is reported as not a whole number.
    const auto res = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || res.ec != std::errc() || res.ptr != t.data() + t.size())
        throw UsageError(what + ": '" + t + "' is not a whole number");
    // Both limits are part of the range.
    if (v < lo || v > hi)
        throw UsageError(what + ": " + t + " is outside " + std::to_string(lo) + " to " +
                         std::to_string(hi));
    return v;
}

// "45.5,-120" gives latitude 45.5 and longitude -120. Blanks around either part are allowed,
// because parse_float trims them.
std::pair<float, float> parse_point(const std::string &text, const std::string &what) {
    const auto parts = split(text, ',');
    if (parts.size() != 2) throw UsageError(what + ": expected LAT,LON, got '" + text + "'");
    const float lat = parse_float(parts[0], what + " latitude");
    const float lon = parse_float(parts[1], what + " longitude");
    if (std::fabs(lat) > 90.0f) throw UsageError(what + ": latitude " + trim(parts[0]) + " is outside -90 to 90");
    // Any finite longitude: the library brings it into the grid by whole turns.
    return {lat, lon};
}

std::pair<int, int> parse_date(const std::string &text) {
    const auto parts = split(trim(text), '-');
    // Checking for digits first gives one clear message for any malformed date, before the parts
    // are checked one by one.
    for (const auto &p : parts)
        if (!all_digits(p)) throw UsageError("--date: expected YYYY-DDD or YYYY-MM-DD, got '" + text + "'");
    // The number of parts decides the form: two are year and day of year, three are year, month
    // and day. "2004-061" and "2004-03-01" both give {2004, 61}.
    if (parts.size() == 2) {
        const int y = static_cast<int>(parse_int(parts[0], "--date year", 1, 9999));
        const int d = static_cast<int>(parse_int(parts[1], "--date day of year", 1, 366));
        return {y, d};
    }
    if (parts.size() == 3) {
        const int y = static_cast<int>(parse_int(parts[0], "--date year", 1, 9999));
        const int m = static_cast<int>(parse_int(parts[1], "--date month", 1, 12));
        // February has 29 here so that a leap day passes the range check; the test after it
        // refuses 29 February in other years with a message of its own.
        static const int kLen[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        const int d = static_cast<int>(parse_int(parts[2], "--date day", 1, kLen[m - 1]));
        if (m == 2 && d == 29 && !is_leap(y))
            throw UsageError("--date: " + std::to_string(y) + " has no 29 February");
        return {y, day_of_year(y, m, d)};
    }
    throw UsageError("--date: expected YYYY-DDD or YYYY-MM-DD, got '" + text + "'");
}

// Returns milliseconds after 0 h. Hours and minutes are required, while seconds and their fraction
// may be left out.
int32_t parse_time(const std::string &text) {
    const std::string t = trim(text);
    const auto parts = split(t, ':');
    if (parts.size() < 2 || parts.size() > 3)
        throw UsageError("--time: expected HH:MM:SS[.sss], got '" + text + "'");
    const long h = parse_int(parts[0], "--time hours", 0, 23);
    const long m = parse_int(parts[1], "--time minutes", 0, 59);
    long s = 0, ms = 0;
    if (parts.size() == 3) {
        const auto dot = parts[2].find('.');
        // Without a dot, find returns npos and substr takes the whole part.
        s = parse_int(parts[2].substr(0, dot), "--time seconds", 0, 59);
        if (dot != std::string::npos) {
            // Digits after the dot are padded with zeros to three: ".5" becomes 500 ms and ".05"
            // becomes 50 ms.
            std::string frac = parts[2].substr(dot + 1);
            if (frac.empty() || frac.size() > 3 || !all_digits(frac))
                throw UsageError("--time: the fraction of a second takes 1 to 3 digits, got '" + text + "'");
            while (frac.size() < 3) frac += '0';
            ms = std::stol(frac);
        }
    }
    // 01:02:03.5 gives ((1 * 60 + 2) * 60 + 3) * 1000 + 500 = 3723500. The largest result is
    // 86399999, which fits in 32 bits.
    return static_cast<int32_t>(((h * 60 + m) * 60 + s) * 1000 + ms);
}

bool is_leap(int year) { return (year & 3) == 0; }

// kBefore holds the days before each month in a common year; from March on a leap year adds one,
// so 31 December 2004 is 334 + 31 + 1 = 366. month has to be 1 to 12, because it is used as an
// index unchecked.
int day_of_year(int year, int month, int mday) {
    static const int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    return kBefore[month - 1] + mday + (month > 2 && is_leap(year) ? 1 : 0);
}

// gregor returns month and day through the pointers. Day 61 of 2004 with month 3 and day 1 gives
// "2004-061 (1 Mar 2004)". A month outside 1 to 12 leaves out the part in parentheses, which also
// keeps the index into kMon in range.
std::string date_text(int year, int day) {
    int16_t month = 0, mday = 0;
    gregor(static_cast<int16_t>(day), static_cast<int16_t>(year), &month, &mday);
    static const char *const kMon[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    if (month >= 1 && month <= 12)
        std::snprintf(buf, sizeof buf, "%04d-%03d (%d %s %04d)", year, day, mday, kMon[month - 1], year);
    else
        std::snprintf(buf, sizeof buf, "%04d-%03d", year, day);
    return buf;
}

std::string time_text(int32_t msec) {
    char buf[32];
    // Each remainder drops the larger units before dividing: 3723500 gives 1 h, 2 min, 3 s and 500
    // ms.
    const int h = msec / 3600000, m = (msec % 3600000) / 60000, s = (msec % 60000) / 1000,
              ms = msec % 1000;
    // The fraction is printed only when there is one: 3723500 gives "01:02:03.500" and 3600000
    // gives "01:00:00".
    if (ms != 0)
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", h, m, s, ms);
    else
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", h, m, s);
    return buf;
}

std::string float_text(float v) {
    // Handled before to_chars, so that NaN reads "nan" whatever its sign bit.
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same float,
    // independent of the locale. It adds no terminating zero, so the string is built from the two
    // ends.
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

namespace {

// Length of the well-formed UTF-8 sequence at s[k], 0 when the byte there does
// not start one (a stray continuation byte, an overlong form, a surrogate, a
// code point beyond U+10FFFF or a sequence cut short).
std::size_t utf8_length(const std::string &s, std::size_t k) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = at(k);
    if (c < 0x80) return 1;
    std::size_t n = 0;
    // The first byte narrows this range where the full one would admit an overlong form, a
    // surrogate or a code point past the limit; later bytes use 0x80 to 0xBF.
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) n = 3, lo = 0xA0;
    else if (c == 0xED) n = 3, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) n = 3;
    else if (c == 0xF0) n = 4, lo = 0x90;
    else if (c == 0xF4) n = 4, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else return 0;
    // Has to come before the following bytes are read: a lead byte at the very end of the string
    // returns 0 here.
    if (k + n > s.size()) return 0;
    if (at(k + 1) < lo || at(k + 1) > hi) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (at(k + i) < 0x80 || at(k + i) > 0xBF) return 0;
    return n;
}

}  // namespace

// Returns the text with its surrounding quotes, ready to be put into JSON. Each pass of the loop
// handles one character and moves k past it.
std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (std::size_t k = 0; k < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[k]);
        const std::size_t n = utf8_length(s, k);
        // Room for a backslash, u, four hex digits and the terminating zero, which makes 7 bytes.
        char buf[8];
        if (n == 0) {
            // A byte that is not UTF-8 (a file name in another encoding): the
            // escape of the low surrogate U+DC80 + (byte - 0x80), as Python's
            // "surrogateescape" writes it, so that the output stays UTF-8 and
            // os.fsencode gives back the original bytes.
            std::snprintf(buf, sizeof buf, "\\u%04x", 0xDC00u + c);
            out += buf;
            ++k;
            continue;
        }
        // A well-formed sequence of several bytes is copied unchanged, so what reaches the switch
        // is a single ASCII byte.
        if (n > 1) {
            out.append(s, k, n);
            k += n;
            continue;
        }
        ++k;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

}  // namespace cli
