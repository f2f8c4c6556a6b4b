// Command-line parsing shared by the subcommands: the request options (parameter,
// files, date and time), points, and the errors that set the exit code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace CLI {
class App;
class Validator;
}

namespace cli {

// Exit codes: usage errors 2, failed requests or files 1.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// A mistake in the command line or in a points file: exit 2, one line on stderr.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A request or a file that failed: exit 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ParmInfo {
    const char *name;   // data set name, also the --parm word
    const char *title;  // for people
    const char *unit;
    int decimals;       // for the table format
};
extern const ParmInfo kParms[6];

// "press" or "2" -> 2; throws UsageError.
int parse_parm(const std::string &text);

// One get_ancillary request without its points.
struct Request {
    int16_t parm = 0;
    std::string file1, file2, file3, ozone_correction;
    int16_t year = 0, day = 0, end_day = 0;
    int32_t msec = 0;
    // The library's messages on stderr: 0 errors only (--quiet), 1 all of them,
    // 2 all of them and a line per library call (--verbose).
    int verbosity = 1;
    bool climatology() const { return file2.empty(); }
};

namespace detail {
struct RequestText;
}

// The request options of sample and map on a CLI::App: --parm, --file1..3,
// --ozone-correction, --date or --year/--day, --end-day, --time or --msec.
// finish() checks them and names what is missing or wrong (UsageError).
class RequestOptions {
public:
    RequestOptions();
    ~RequestOptions();
    void add_to(CLI::App &app);
    Request finish() const;

private:
    std::unique_ptr<detail::RequestText> t_;
};

// Sets up a subcommand's App: the usage line printed first by --help, --version,
// every option at most once, and a footer.
void prepare_app(CLI::App &app, const std::string &usage, const std::string &footer = "");

// Parses the subcommand's arguments (argv[0] is its name). Returns -1 when the
// command goes on; otherwise the exit code, after printing the help text or the
// version on standard output (0), or a one-line usage error on standard error (2).
int parse_command_line(CLI::App &app, int argc, char **argv);

// The check of an option naming an index file: the archive library takes
// ":memory:" for an index held in memory, which a command would build and
// throw away (index) or find empty (matchup, plan); the command refuses it.
const CLI::Validator &index_file_name();

// The program's version, "getanc 0.1.0".
std::string version_text();

// Parsers for single values; each throws UsageError naming `what`.
float parse_float(const std::string &text, const std::string &what);
long parse_int(const std::string &text, const std::string &what, long lo, long hi);
// "LAT,LON" -> (lat, lon), both finite, |lat| <= 90, the longitude any finite value.
std::pair<float, float> parse_point(const std::string &text, const std::string &what);
// "YYYY-DDD" or "YYYY-MM-DD" -> (year, day of year).
std::pair<int, int> parse_date(const std::string &text);
// "HH:MM[:SS[.sss]]" -> milliseconds of the day.
int32_t parse_time(const std::string &text);

// Days before each month, and day of year -> month/day, with the library's rule
// that every year divisible by 4 is a leap year.
bool is_leap(int year);
int day_of_year(int year, int month, int mday);

// "2004-200 (18 Jul 2004)" style texts for people.
std::string date_text(int year, int day);
std::string time_text(int32_t msec);  // "09:00:00" or "09:00:00.250"

// Shortest text that reads back as the same float ("1013.25", "0.1", "nan").
std::string float_text(float v);
// Quotes and escapes a string for JSON.
std::string json_string(const std::string &s);

}  // namespace cli
