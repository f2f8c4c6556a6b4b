#include "options.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <string_view>

#include "getanc.h"

namespace cli {

const ParmInfo kParms[6] = {
    {"z_wind", "zonal wind", "m/s", 2},
    {"m_wind", "meridional wind", "m/s", 2},
    {"press", "surface pressure", "hPa", 2},
    {"p_water", "precipitable water", "kg/m2", 2},
    {"ozone", "total ozone", "DU", 1},
    {"rel_hum", "relative humidity", "%", 1},
};

int parse_parm(const std::string &text) {
    for (int k = 0; k < 6; ++k)
        if (text == kParms[k].name || text == std::to_string(k)) return k;
    throw UsageError("unknown parameter '" + text +
                     "' (z_wind, m_wind, press, p_water, ozone, rel_hum or 0 to 5)");
}

const std::string &ArgCursor::next() {
    const std::string &a = args_[pos_++];
    inline_value_.reset();
    const auto eq = a.find('=');
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
        name_ = a.substr(0, eq);
        inline_value_ = a.substr(eq + 1);
    } else {
        name_ = a;
    }
    return name_;
}

std::string ArgCursor::value() {
    if (inline_value_) {
        std::string v = *inline_value_;
        inline_value_.reset();
        return v;
    }
    if (pos_ >= args_.size()) throw UsageError(name_ + " needs a value");
    return args_[pos_++];
}

namespace {

std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return std::string(s.substr(b, e - b));
}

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

bool all_digits(const std::string &s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

int days_in_year(int year) { return is_leap(year) ? 366 : 365; }

}  // namespace

bool RequestParser::take(ArgCursor &args) {
    const std::string &n = args.current();
    if (n == "--parm") {
        parm_ = parse_parm(args.value());
    } else if (n == "--file1") {
        file1_ = args.value();
    } else if (n == "--file2") {
        file2_ = args.value();
    } else if (n == "--file3") {
        file3_ = args.value();
    } else if (n == "--ozone-correction") {
        ozone_ = args.value();
    } else if (n == "--date") {
        const auto [y, d] = parse_date(args.value());
        year_ = y;
        day_ = d;
        date_given_ = true;
    } else if (n == "--year") {
        year_ = static_cast<int>(parse_int(args.value(), "--year", 1, 9999));
        year_given_ = true;
    } else if (n == "--day") {
        day_ = static_cast<int>(parse_int(args.value(), "--day", 1, 366));
        year_given_ = true;
    } else if (n == "--end-day") {
        end_day_ = static_cast<int>(parse_int(args.value(), "--end-day", 1, 366));
    } else if (n == "--time") {
        msec_ = parse_time(args.value());
    } else if (n == "--msec") {
        msec_ = static_cast<int32_t>(parse_int(args.value(), "--msec", 0, 86399999));
    } else if (n == "--quiet" && !args.has_inline_value()) {
        verbosity_ = 0;
    } else if (n == "--verbose" && !args.has_inline_value()) {
        verbosity_ = 2;
    } else {
        return false;
    }
    return true;
}

Request RequestParser::finish() const {
    Request r;
    if (!parm_) throw UsageError("--parm is required");
    if (file1_.empty()) throw UsageError("--file1 is required");
    if (!file2_.empty() && file3_.empty())
        throw UsageError("--file2 needs --file3 (near-real-time mode takes three files)");
    if (file2_.empty() && !file3_.empty())
        throw UsageError("--file3 needs --file2 (near-real-time mode takes three files)");
    if (date_given_ && year_given_) throw UsageError("give --date or --year/--day, not both");
    if (!year_ || !day_) throw UsageError("the date is required: --date YYYY-DDD or --year Y --day D");
    if (*day_ > days_in_year(*year_))
        throw UsageError("day " + std::to_string(*day_) + " is past the end of " +
                         std::to_string(*year_));
    const int end_day = end_day_.value_or(*day_);
    r.parm = static_cast<int16_t>(*parm_);
    r.verbosity = verbosity_;
    r.file1 = file1_;
    r.file2 = file2_;
    r.file3 = file3_;
    r.ozone_correction = ozone_;
    r.year = static_cast<int16_t>(*year_);
    r.day = static_cast<int16_t>(*day_);
    r.end_day = static_cast<int16_t>(end_day);
    r.msec = msec_.value_or(0);
    return r;
}

float parse_float(const std::string &text, const std::string &what) {
    const std::string t = trim(text);
    if (t.empty()) throw UsageError(what + ": a number is missing");
    errno = 0;
    char *end = nullptr;
    const float v = std::strtof(t.c_str(), &end);
    if (end == t.c_str() || *end != '\0') throw UsageError(what + ": '" + t + "' is not a number");
    if (!std::isfinite(v)) throw UsageError(what + ": '" + t + "' is not a finite number");
    return v;
}

long parse_int(const std::string &text, const std::string &what, long lo, long hi) {
    const std::string t = trim(text);
    long v = 0;
    const auto res = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || res.ec != std::errc() || res.ptr != t.data() + t.size())
        throw UsageError(what + ": '" + t + "' is not a whole number");
    if (v < lo || v > hi)
        throw UsageError(what + ": " + t + " is outside " + std::to_string(lo) + " to " +
                         std::to_string(hi));
    return v;
}

std::pair<float, float> parse_point(const std::string &text, const std::string &what) {
    const auto parts = split(text, ',');
    if (parts.size() != 2) throw UsageError(what + ": expected LAT,LON, got '" + text + "'");
    const float lat = parse_float(parts[0], what + " latitude");
    const float lon = parse_float(parts[1], what + " longitude");
    if (std::fabs(lat) > 90.0f) throw UsageError(what + ": latitude " + trim(parts[0]) + " is outside -90 to 90");
    if (std::fabs(lon) > 360.0f)
        throw UsageError(what + ": longitude " + trim(parts[1]) + " is outside -360 to 360");
    return {lat, lon};
}

std::pair<int, int> parse_date(const std::string &text) {
    const auto parts = split(trim(text), '-');
    for (const auto &p : parts)
        if (!all_digits(p)) throw UsageError("--date: expected YYYY-DDD or YYYY-MM-DD, got '" + text + "'");
    if (parts.size() == 2) {
        const int y = static_cast<int>(parse_int(parts[0], "--date year", 1, 9999));
        const int d = static_cast<int>(parse_int(parts[1], "--date day of year", 1, 366));
        return {y, d};
    }
    if (parts.size() == 3) {
        const int y = static_cast<int>(parse_int(parts[0], "--date year", 1, 9999));
        const int m = static_cast<int>(parse_int(parts[1], "--date month", 1, 12));
        static const int kLen[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        const int d = static_cast<int>(parse_int(parts[2], "--date day", 1, kLen[m - 1]));
        if (m == 2 && d == 29 && !is_leap(y))
            throw UsageError("--date: " + std::to_string(y) + " has no 29 February");
        return {y, day_of_year(y, m, d)};
    }
    throw UsageError("--date: expected YYYY-DDD or YYYY-MM-DD, got '" + text + "'");
}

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
        s = parse_int(parts[2].substr(0, dot), "--time seconds", 0, 59);
        if (dot != std::string::npos) {
            std::string frac = parts[2].substr(dot + 1);
            if (frac.empty() || frac.size() > 3 || !all_digits(frac))
                throw UsageError("--time: the fraction of a second takes 1 to 3 digits, got '" + text + "'");
            while (frac.size() < 3) frac += '0';
            ms = std::stol(frac);
        }
    }
    return static_cast<int32_t>(((h * 60 + m) * 60 + s) * 1000 + ms);
}

void read_points_csv(std::istream &in, const std::string &source, std::vector<float> &lat,
                     std::vector<float> &lon) {
    std::string line;
    long lineno = 0;
    bool header = false;
    while (std::getline(in, line)) {
        ++lineno;
        const std::string t = trim(line);
        if (t.empty()) continue;
        const auto fields = split(t, ',');
        if (!header) {
            if (fields.size() < 2 || trim(fields[0]) != "lat" || trim(fields[1]) != "lon")
                throw UsageError(source + ":" + std::to_string(lineno) +
                                 ": the first line must be the header 'lat,lon'");
            header = true;
            continue;
        }
        if (fields.size() < 2)
            throw UsageError(source + ":" + std::to_string(lineno) + ": expected LAT,LON, got '" + t + "'");
        const auto p = parse_point(fields[0] + "," + fields[1], source + ":" + std::to_string(lineno));
        lat.push_back(p.first);
        lon.push_back(p.second);
    }
    if (in.bad()) throw UsageError(source + ": read error");
    if (!header) throw UsageError(source + ": empty; expected a 'lat,lon' header and points");
}

bool is_leap(int year) { return (year & 3) == 0; }

int day_of_year(int year, int month, int mday) {
    static const int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    return kBefore[month - 1] + mday + (month > 2 && is_leap(year) ? 1 : 0);
}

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
    const int h = msec / 3600000, m = (msec % 3600000) / 60000, s = (msec % 60000) / 1000,
              ms = msec % 1000;
    if (ms != 0)
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", h, m, s, ms);
    else
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", h, m, s);
    return buf;
}

std::string float_text(float v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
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
