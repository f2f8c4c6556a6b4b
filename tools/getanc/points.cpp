/*
 * Turns points given singly or in a CSV file into parallel lists of latitude, longitude and
 * further column texts. A file is read whole, its header line decides the separator, and libcsv
 * then passes fields and rows through callbacks into a Records. Only after parsing has succeeded
 * are the columns assigned and the rows checked and appended. Faults in the input end in a
 * UsageError, with the line number where one applies. One table takes one file, but single points
 * may come before and after it.
 */
#include "points.hpp"

#include <csv.h>

#include <cmath>
#include <iterator>

#include "options.hpp"

namespace cli {

namespace {

// Strips spaces and tabs at both ends and lowers ASCII letters only, so other bytes, such as those
// of UTF-8 text, pass unchanged. A blank text gives an empty one.
std::string lower_trimmed(const std::string &s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    std::string out = s.substr(b, e - b);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The separator of the header line: the most frequent of comma, semicolon and
// tab outside quotes (a comma when there is none).
char detect_separator(const std::string &line) {
    int comma = 0, semi = 0, tab = 0;
    bool quoted = false;
    for (char c : line) {
        // A doubled quote inside a quoted name flips the state twice and so leaves it as it was.
        if (c == '"') quoted = !quoted;
        if (quoted) continue;
        comma += c == ',';
        semi += c == ';';
        tab += c == '\t';
    }
    // Ties go to the tab, then to the semicolon: 'lat;lon,x' has one of each and is split at the
    // semicolon.
    if (tab > 0 && tab >= semi && tab >= comma) return '\t';
    if (semi > 0 && semi >= comma) return ';';
    return ',';
}

const char *separator_name(char c) { return c == '\t' ? "tab" : c == ';' ? "';'" : "','"; }

// Records of a CSV text, each with the line on which it ends.
struct Records {
    // rows and line run in parallel; fields collects the record in progress until on_row moves it
    // into rows.
    std::vector<std::vector<std::string>> rows;
    std::vector<long> line;
    std::vector<std::string> fields;
    // Set by read_csv before each call of the parser, because the callbacks are not told a
    // position.
    long current_line = 0;
};

void on_field(void *data, std::size_t len, void *user) {
    auto *r = static_cast<Records *>(user);
    r->fields.emplace_back(data ? static_cast<const char *>(data) : "", data ? len : 0);
}

void on_row(int, void *user) {
    auto *r = static_cast<Records *>(user);
    r->rows.push_back(std::move(r->fields));
    r->line.push_back(r->current_line);
    r->fields.clear();
}

// Only the space is a blank to libcsv here, so a tab is either the separator or part of the
// field's text.
int is_blank(unsigned char c) { return c == ' '; }

std::string where(const std::string &source, long line) { return source + ":" + std::to_string(line); }

// The limit itself is allowed: with 90, the text '90' passes and '90.5' throws. The message quotes
// the text as the user wrote it.
float coordinate(const std::string &text, const std::string &what, float limit, const char *name) {
    const float v = parse_float(text, what + " " + name);
    if (std::fabs(v) > limit) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", static_cast<double>(limit));
        throw UsageError(what + ": " + name + " " + text + " is outside -" + buf + " to " + buf);
    }
    return v;
}

}  // namespace

// The whole trimmed word must match: ' Latitude ' gives 1, but 'lat_deg' gives 0 and is kept as
// another column.
int column_role(const std::string &name) {
    const std::string n = lower_trimmed(name);
    if (n == "lat" || n == "latitude") return 1;
    if (n == "lon" || n == "long" || n == "longitude") return 2;
    return 0;
}

std::string csv_field(const std::string &text) {
    const bool plain = text.find_first_of(",\"\r\n") == std::string::npos &&
                       (text.empty() || (text.front() != ' ' && text.back() != ' '));
    if (plain) return text;
    std::string out = "\"";
    for (char c : text) {
        // A quote within the field is doubled, so a "b" is written as "a ""b""". Semicolons and
        // tabs need no quoting because the output is separated by commas.
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string PointTable::extra(std::size_t k, int j) const {
    // Points without further columns have no entry in extra_ or an empty one, so both levels are
    // checked before indexing.
    if (k >= extra_.size() || extra_[k].empty() || j < 0 || static_cast<std::size_t>(j) >= extra_[k].size())
        return "";
    return extra_[k][static_cast<std::size_t>(j)];
}

void PointTable::add(float la, float lo) {
    lat.push_back(la);
    lon.push_back(lo);
    // extra_ is either empty or as long as lat. Once a file has filled it, a later single point
    // needs its own empty entry to keep the indexes in step.
    if (!extra_.empty()) extra_.emplace_back();
}

void PointTable::read_csv(std::istream &in, const std::string &source) {
    if (have_file_) throw UsageError("one points file only");
    // The text is gone through twice, once for the header and once by the parser, and standard
    // input may not allow rewinding, so it is held in memory.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw UsageError(source + ": read error");
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);  // UTF-8 byte-order mark

    // The header is the first line with anything on it.
    std::size_t pos = 0;
    std::string header;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") != std::string::npos) {
            // This copy serves to pick the separator and to word an error; the parser reads the
            // header again as its first record.
            header = line;
            break;
        }
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    if (header.empty()) throw UsageError(source + ": empty; expected a header naming lat and lon, then points");
    const char sep = detect_separator(header);

    csv_parser p;
    // The strict flags make libcsv report a misplaced quote, and at the end an unclosed one,
    // instead of accepting the text.
    if (csv_init(&p, CSV_STRICT | CSV_STRICT_FINI | CSV_APPEND_NULL) != 0) throw Failure("out of memory");
    csv_set_delim(&p, static_cast<unsigned char>(sep));
    csv_set_space_func(&p, is_blank);
    Records rec;
    pos = 0;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        const std::size_t len = (nl == std::string::npos ? text.size() : nl + 1) - pos;
        ++rec.current_line;
        if (csv_parse(&p, text.data() + pos, len, on_field, on_row, &rec) != len) {
            const std::string msg = csv_strerror(csv_error(&p));
            csv_free(&p);
            throw UsageError(where(source, rec.current_line) + ": " + msg + " (a stray quote?)");
        }
        pos += len;
    }
    // This also delivers the last record when the text does not end in a line break.
    if (csv_fini(&p, on_field, on_row, &rec) != 0) {
        const std::string msg = csv_strerror(csv_error(&p));
        csv_free(&p);
        throw UsageError(where(source, rec.current_line) + ": " + msg + " (a quote left open?)");
    }
    csv_free(&p);
    if (rec.rows.empty()) throw UsageError(source + ": empty; expected a header naming lat and lon, then points");

    // The header: where latitude and longitude are, and the other columns.
    const auto &head = rec.rows.front();
    int lat_col = -1, lon_col = -1;
    std::vector<std::string> names;
    // For the header 'id,Latitude,lon,note' the names become id, lat, lon, note and the layout 0,
    // -1, -2, 1.
    std::vector<int> layout;
    int others = 0;
    for (std::size_t c = 0; c < head.size(); ++c) {
        const int role = column_role(head[c]);
        if ((role == 1 && lat_col >= 0) || (role == 2 && lon_col >= 0))
            throw UsageError(where(source, rec.line.front()) + ": the header names the " +
                             (role == 1 ? "latitude" : "longitude") + " twice");
        if (role == 1) {
            lat_col = static_cast<int>(c);
            names.push_back("lat");
            layout.push_back(-1);
        } else if (role == 2) {
            lon_col = static_cast<int>(c);
            names.push_back("lon");
            layout.push_back(-2);
        } else {
            // A nameless column is called by its place counted from 1, so a blank third one
            // becomes 'column3'.
            names.push_back(lower_trimmed(head[c]).empty() ? "column" + std::to_string(c + 1) : head[c]);
            layout.push_back(others++);
        }
    }
    if (lat_col < 0 || lon_col < 0)
        throw UsageError(where(source, rec.line.front()) + ": the header must name a " +
                         (lat_col < 0 ? "latitude (lat or latitude)" : "longitude (lon, long or longitude)") +
                         " column; it reads '" + header + "'");
    if (rec.rows.size() == 1) throw UsageError(source + ": a header and no points");

    // Points given before the file keep empty texts in the other columns.
    if (others > 0) extra_.resize(lat.size(), std::vector<std::string>{});
    for (std::size_t r = 1; r < rec.rows.size(); ++r) {
        const auto &row = rec.rows[r];
        if (row.size() == 1 && row[0].empty()) continue;  // a line of blanks
        const std::string at = where(source, rec.line[r]);
        // A decimal comma is the likely cause of extra fields: '48,86,2,35' under 'lat,lon' gives
        // four instead of two.
        if (row.size() > head.size())
            throw UsageError(at + ": " + std::to_string(row.size()) + " fields, but the header has " +
                             std::to_string(head.size()) + " (separator " + separator_name(sep) +
                             "; with decimal commas separate the columns by ';' or a tab)");
        if (row.size() < head.size())
            throw UsageError(at + ": expected LAT,LON: " + std::to_string(row.size()) + " field" +
                             (row.size() == 1 ? "" : "s") + ", but the header has " + std::to_string(head.size()));
        // Both numbers are checked before either is stored, so lat and lon keep equal lengths when
        // one is refused.
        const float la = coordinate(row[static_cast<std::size_t>(lat_col)], at, 90.0f, "latitude");
        // The limit of 360 admits longitudes counted from -180 to 180 as well as from 0 to 360.
        const float lo = coordinate(row[static_cast<std::size_t>(lon_col)], at, 360.0f, "longitude");
        lat.push_back(la);
        lon.push_back(lo);
        if (others > 0) {
            std::vector<std::string> ex;
            for (std::size_t c = 0; c < row.size(); ++c)
                if (layout[c] >= 0) ex.push_back(row[c]);
            extra_.push_back(std::move(ex));
        }
    }
    // The new columns take effect only once every row has been accepted.
    names_ = std::move(names);
    layout_ = std::move(layout);
    have_file_ = true;
}

}  // namespace cli
