// Command-line parsing shared by the subcommands: the request options (parameter,
// files, date and time), points, and the errors that set the exit code.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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

// Walks argv: "--name value" and "--name=value".
class ArgCursor {
public:
    explicit ArgCursor(std::vector<std::string> args) : args_(std::move(args)) {}
    bool done() const { return pos_ >= args_.size(); }
    // Moves to the next argument; its name part ("--name" of "--name=value").
    const std::string &next();
    // The value of the current option: the text after '=', or the next argument.
    std::string value();
    // True when the current option carried "=value".
    bool has_inline_value() const { return inline_value_.has_value(); }
    const std::string &current() const { return name_; }

private:
    std::vector<std::string> args_;
    std::size_t pos_ = 0;
    std::string name_;
    std::optional<std::string> inline_value_;
};

// Collects the request options; take() consumes the current option when it is one.
class RequestParser {
public:
    bool take(ArgCursor &args);
    // Checks what was given; throws UsageError naming what is missing or wrong.
    Request finish() const;

private:
    std::optional<int> parm_;
    std::string file1_, file2_, file3_, ozone_;
    std::optional<int> year_, day_, end_day_;
    std::optional<int32_t> msec_;
    int verbosity_ = 1;
    bool date_given_ = false, year_given_ = false;
};

// Parsers for single values; each throws UsageError naming `what`.
float parse_float(const std::string &text, const std::string &what);
long parse_int(const std::string &text, const std::string &what, long lo, long hi);
// "LAT,LON" -> (lat, lon), both finite, |lat| <= 90, |lon| <= 360.
std::pair<float, float> parse_point(const std::string &text, const std::string &what);
// "YYYY-DDD" or "YYYY-MM-DD" -> (year, day of year).
std::pair<int, int> parse_date(const std::string &text);
// "HH:MM[:SS[.sss]]" -> milliseconds of the day.
int32_t parse_time(const std::string &text);

// Reads points from a CSV text with a "lat,lon" header (further columns ignored).
// `source` names the input in messages.
void read_points_csv(std::istream &in, const std::string &source, std::vector<float> &lat,
                     std::vector<float> &lon);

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
