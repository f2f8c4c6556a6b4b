// The types of a matchup's input columns in JSON and netCDF: numbers stay
// numbers, with the text of each number kept as written where JSON can hold it.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "matchup.hpp"

namespace archive_cli {

namespace {

std::string trimmed(const std::string &s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number taken apart: [+-] digits [. digits] [e [+-] digits], with
// digits on at least one side of the point. Anything else (hexadecimal, inf,
// nan, blanks inside) is not a number here.
struct DecimalNumber {
    bool negative = false;
    std::string whole, fraction, exponent;  // exponent with its e and sign
    bool point = false;
};

bool split_number(const std::string &s, DecimalNumber &p) {
    std::size_t k = 0;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) p.negative = s[k++] == '-';
    while (k < s.size() && digit(s[k])) p.whole += s[k++];
    if (k < s.size() && s[k] == '.') {
        p.point = true;
        ++k;
        while (k < s.size() && digit(s[k])) p.fraction += s[k++];
    }
    if (p.whole.empty() && p.fraction.empty()) return false;
    if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
        const std::size_t e = k++;
        if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
        const std::size_t d = k;
        while (k < s.size() && digit(s[k])) ++k;
        if (k == d) return false;
        p.exponent = s.substr(e, k - e);
    }
    if (k != s.size()) return false;
    // A number beyond double (1e400) is not one that JSON readers or netCDF hold.
    std::size_t read = 0;
    return std::isfinite(text_to_double(s, read));
}

}  // namespace

bool cell_integer(const std::string &cell, int64_t &out) {
    const std::string s = trimmed(cell);
    DecimalNumber p;
    if (!split_number(s, p) || p.point || !p.exponent.empty()) return false;
    const char *b = s.data() + (s[0] == '+' ? 1 : 0), *e = s.data() + s.size();
    const auto r = std::from_chars(b, e, out);
    return r.ec == std::errc() && r.ptr == e;
}

bool cell_real(const std::string &cell, double &out) {
    const std::string s = trimmed(cell);
    DecimalNumber p;
    if (!split_number(s, p)) return false;
    std::size_t read = 0;
    out = text_to_double(s, read);
    return true;
}

double text_to_double(const std::string &s, std::size_t &read) {
    double v = 0;
    const char *b = s.data(), *e = b + s.size();
    const auto r = std::from_chars(b, e, v);
    if (r.ec == std::errc() && r.ptr == e) {
        read = s.size();
        return v;
    }
    char *end = nullptr;
    v = std::strtod(s.c_str(), &end);
    read = static_cast<std::size_t>(end - s.c_str());
    return v;
}

std::string general_text(float v, int precision) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, precision);
    return std::string(buf, r.ptr);
}

float text_to_float(const std::string &text) {
    float v = 0;
    const char *b = text.data(), *e = b + text.size();
    const auto r = std::from_chars(b, e, v);
    if (r.ec == std::errc() && r.ptr == e) return v;
    return std::strtof(text.c_str(), nullptr);
}

ColumnType column_type(const MatchupTable &t, std::size_t column) {
    bool any = false, integers = true;
    for (const auto &row : t.rows) {
        const std::string &cell = row[column];
        if (trimmed(cell).empty()) continue;
        int64_t i = 0;
        double d = 0;
        if (cell_integer(cell, i)) {
            any = true;
        } else if (cell_real(cell, d)) {
            any = true;
            integers = false;
        } else {
            return ColumnType::text;
        }
    }
    if (!any) return ColumnType::text;
    return integers ? ColumnType::integer : ColumnType::real;
}

std::string json_number(const std::string &cell) {
    const std::string s = trimmed(cell);
    DecimalNumber p;
    if (!split_number(s, p)) return "null";
    const auto first = p.whole.find_first_not_of('0');
    std::string out = p.negative ? "-" : "";
    out += first == std::string::npos ? "0" : p.whole.substr(first);
    if (!p.fraction.empty()) out += "." + p.fraction;
    return out + p.exponent;
}

}  // namespace archive_cli
