/*
 * Collects points from single calls and from at most one CSV file into parallel lists, in the
 * order they arrive. The file's header decides which columns are coordinates; the text of the
 * others is kept per point and found through the numbers in the layout. Index k means the same
 * point in lat, lon and, once it is in use, extra_, so whatever appends to one must append to the
 * others.
 */
#include "points.hpp"

#include <cmath>

#include "csv_table.hpp"
#include "options.hpp"

namespace cli {

namespace {

// Only ASCII letters are lowered, whatever the locale, and other bytes pass unchanged. " Lat "
// becomes "lat".
std::string lower_trimmed(const std::string &s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    std::string out = s.substr(b, e - b);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string where(const std::string &source, long line) { return source + ":" + std::to_string(line); }

// The limit itself is accepted: with 90, both 90 and -90 pass and 90.5 throws. The message quotes
// the text as it was given, not the parsed float.
float coordinate(const std::string &text, const std::string &what, float limit, const char *name) {
    const float v = parse_float(text, what + " " + name);
    if (std::fabs(v) > limit) {
        char buf[32];
        // %g prints the limit as 90, where std::to_string would give 90.000000.
        std::snprintf(buf, sizeof buf, "%g", static_cast<double>(limit));
        throw UsageError(what + ": " + name + " " + text + " is outside -" + buf + " to " + buf);
    }
    return v;
}

}  // namespace

int column_role(const std::string &name) {
    const std::string n = lower_trimmed(name);
    if (n == "lat" || n == "latitude") return 1;
    if (n == "lon" || n == "long" || n == "longitude") return 2;
    return 0;
}

// Gives empty text instead of failing for a point that has no file row, for a table without other
// columns, and for the negative layout numbers of the coordinates.
std::string PointTable::extra(std::size_t k, int j) const {
    if (k >= extra_.size() || extra_[k].empty() || j < 0 || static_cast<std::size_t>(j) >= extra_[k].size())
        return "";
    return extra_[k][static_cast<std::size_t>(j)];
}

void PointTable::add(float la, float lo) {
    lat.push_back(la);
    lon.push_back(lo);
    // While extra_ is empty no point has other columns and it stays so. Once it is filled, each
    // new point needs an entry of its own to keep the indexes in step.
    if (!extra_.empty()) extra_.emplace_back();
}

void PointTable::read_csv(std::istream &in, const std::string &source) {
    if (have_file_) throw UsageError("one points file only");
    const CsvTable table = read_csv_table(in, source);

    // The header: where latitude and longitude are, and the other columns.
    const auto &head = table.header.fields;
    int lat_col = -1, lon_col = -1;
    std::vector<std::string> names;
    std::vector<int> layout;
    int others = 0;
    // Coordinates get -1 and -2, and the other columns are counted from 0 in file order. The
    // header id,Latitude,lon,depth gives the layout 0, -1, -2, 1 and the names id, lat, lon,
    // depth.
    for (std::size_t c = 0; c < head.size(); ++c) {
        const int role = column_role(head[c]);
        // Only the coordinates must be unique; other columns may share a name, since they are told
        // apart by number.
        if ((role == 1 && lat_col >= 0) || (role == 2 && lon_col >= 0))
            throw UsageError(where(source, table.header.line) + ": the header names the " +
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
            // A blank name is replaced by its position counted from 1, so the third column becomes
            // "column3". Other names keep their spelling and case.
            names.push_back(lower_trimmed(head[c]).empty() ? "column" + std::to_string(c + 1) : head[c]);
            layout.push_back(others++);
        }
    }
    if (lat_col < 0 || lon_col < 0)
        throw UsageError(where(source, table.header.line) + ": the header must name a " +
                         (lat_col < 0 ? "latitude (lat or latitude)" : "longitude (lon, long or longitude)") +
                         " column; it reads '" + table.header_text + "'");
    if (table.rows.empty()) throw UsageError(source + ": a header and no points");

    // Points given before the file keep empty texts in the other columns.
    if (others > 0) extra_.resize(lat.size(), std::vector<std::string>{});
    for (const CsvRecord &rec : table.rows) {
        const auto &row = rec.fields;
        const std::string at = where(source, rec.line);
        if (row.size() > head.size())
            throw UsageError(at + ": " + std::to_string(row.size()) + " fields, but the header has " +
                             std::to_string(head.size()) + " (" + separator_hint(table) + ")");
        if (row.size() < head.size())
            throw UsageError(at + ": expected LAT,LON: " + std::to_string(row.size()) + " field" +
                             (row.size() == 1 ? "" : "s") + ", but the header has " + std::to_string(head.size()));
        const float la = coordinate(row[static_cast<std::size_t>(lat_col)], at, 90.0f, "latitude");
        // Any finite longitude, as --point takes it: the library brings it into the grid by whole turns.
        const float lo = parse_float(row[static_cast<std::size_t>(lon_col)], at + " longitude");
        // Both numbers are parsed before either is stored, so a row with a bad longitude cannot
        // leave lat longer than lon.
        lat.push_back(la);
        lon.push_back(lo);
        if (others > 0) {
            std::vector<std::string> ex;
            for (std::size_t c = 0; c < row.size(); ++c)
                if (layout[c] >= 0) ex.push_back(row[c]);
            // Lands at the index of the lat and lon just stored, because extra_ was padded for
            // earlier points. After two --point points, the first file row is index 2 in all three
            // lists.
            extra_.push_back(std::move(ex));
        }
    }
    // Replaced only after the last row has passed, so the default lat, lon columns stay in place
    // if a row throws.
    names_ = std::move(names);
    layout_ = std::move(layout);
    have_file_ = true;
}

}  // namespace cli
