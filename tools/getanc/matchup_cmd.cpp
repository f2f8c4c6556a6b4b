// getanc matchup --db FILE --points obs.csv: every requested parameter at every
// observation, each with its own time, from the files the archive index chooses.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "archive_util.hpp"
#include "getanc_archive.h"
#include "matchup.hpp"
#include "matchup_meta.hpp"
#include "matchup_update.hpp"
#include "progress.hpp"
#include "options.hpp"
#include "output_file.hpp"
#include "csv_table.hpp"

namespace {

using namespace archive_cli;
using cli::CsvRecord;
using cli::CsvTable;
using cli::csv_record;
using cli::json_string;

// Carries the message for input that cannot be used. Inside read_points the row loop catches it
// and puts the line number in front; from there run_matchup prints it and returns 1, and
// points_from_csv turns it into std::runtime_error. It does not derive from std::exception, so a
// handler for that type does not catch it.
struct BadInput {
    std::string what;
};

std::string lower(std::string s) {
    // The cast to unsigned char is needed: tolower is undefined for a negative value, which a
    // plain char can hold for a byte above 127.
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string &s) {
    const auto b = s.find_first_not_of(" \t");
    // A text of blanks alone has no first character to start from, and substr would throw on npos.
    // Otherwise the length runs from the first to the last non-blank: "  12 " has b = 2 and last =
    // 3, so 2 characters, "12".
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

bool number(const std::string &text, double &out) {
    const std::string s = trim(text);
    if (s.empty()) return false;
    std::size_t read = 0;
    out = text_to_double(s, read);
    // The whole trimmed text must be read, so "12abc" (2 of 5 characters) is refused, and so are
    // inf and nan. out may have been written even when the result is false; callers look at it
    // only after true.
    return read == s.size() && std::isfinite(out);
}

// The significant digits of the shortest text that reads back as v (0 for zero):
// no text of fewer digits can read back as v.
int shortest_digits(float v) {
    char buf[64];
    // Without a precision, to_chars writes the shortest text that reads back as v. 1500 becomes
    // "1.5e+03", and stopping at the 'e' keeps the exponent's digits out of the count, which is
    // then 2.
    const char *end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
    // The digits of the mantissa from the first non-zero one to the last.
    const char *first = nullptr, *last = nullptr;
    for (const char *c = buf; c < end && *c != 'e'; ++c) {
        // Sign, point and zeros cannot be the first or last digit counted. Zeros between the two
        // still count in the loop below: 1.05 runs from '1' to '5' and gives 3.
        if (*c < '1' || *c > '9') continue;
        if (first == nullptr) first = c;
        last = c;
    }
    if (first == nullptr) return 0;
    int digits = 0;
    for (const char *c = first; c <= last; ++c) digits += *c >= '0' && *c <= '9';
    return digits;
}

// Shortest text of 6 to 9 digits ("%.*g") that reads back as the same float,
// appended to out; nothing for NaN. Works in a local buffer (no string per try)
// and starts at the shortest text's digit count, since fewer never read back.
void append_number(std::string &out, float v) {
    // In CSV this leaves the cell empty. JSON needs a value after its key, so write_json tests for
    // NaN itself and writes null instead of calling this.
    if (std::isnan(v)) return;
    char buf[64];
    char *end = buf;
    // Nine significant digits identify any float, so the loop ends with a text that reads back.
    // 16777216 needs 8 digits and starts at precision 8; 0.1 needs one, is raised to 6 and still
    // comes out as "0.1", because the general format drops trailing zeros.
    for (int prec = std::clamp(shortest_digits(v), 6, 9); prec <= 9; ++prec) {
        end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, prec).ptr;
        float back = 0;
        const auto r = std::from_chars(buf, end, back);
        // The && binds before the ?:, so the from_chars value counts only when it read the whole
        // text without error; otherwise text_to_float decides.
        if (r.ec == std::errc() && r.ptr == end ? back == v : text_to_float(std::string(buf, end)) == v) break;
    }
    out.append(buf, end);
}

// Reads the observations; bad rows throw (or, with skip_bad, are reported and left out).
MatchupTable read_points(std::istream &in, const std::string &source, bool skip_bad, std::size_t &skipped) {
    MatchupTable t;
    CsvTable table;
    try {
        // The reader's own error type is turned into BadInput, so that callers have one type to
        // handle for a bad header, a bad row or a file that cannot be parsed.
        table = cli::read_csv_table(in, source);
    } catch (const cli::UsageError &e) {
        throw BadInput{e.what()};
    }
    t.columns = table.header.fields;
    int ilat = -1, ilon = -1, itime = -1, idate = -1, imsec = -1;
    for (std::size_t k = 0; k < t.columns.size(); ++k) {
        const std::string name = lower(trim(t.columns[k]));
        // Names are matched without regard to case or surrounding blanks, and synonyms share one
        // slot. A header with both "lat" and "Latitude" therefore finds its slot taken at the
        // second one and is refused as a duplicate.
        int *slot = name == "lat" || name == "latitude" ? &ilat
                  : name == "lon" || name == "long" || name == "longitude" ? &ilon
                  : name == "time" ? &itime
                  : name == "date" ? &idate : name == "msec" ? &imsec : nullptr;
        if (slot == nullptr) continue;
        if (*slot >= 0) throw BadInput{"line " + std::to_string(table.header.line) + ": column '" + name + "' appears twice"};
        *slot = static_cast<int>(k);
    }
    const std::string head_at = "line " + std::to_string(table.header.line) + ": ";
    if (ilat < 0 || ilon < 0) throw BadInput{head_at + "the header needs columns lat and lon (or latitude and longitude)"};
    // A time column wins over date and msec. When all three are present, the latter two are
    // ordinary columns passed through, which is why they are marked in place_or_time only when
    // itime is below 0.
    if (itime < 0 && (idate < 0 || imsec < 0))
        throw BadInput{head_at + "the header needs a column time (ISO 8601 UTC), or date and msec"};
    t.place_or_time.assign(t.columns.size(), false);
    for (const int k : {ilat, ilon, itime, itime < 0 ? idate : -1, itime < 0 ? imsec : -1})
        if (k >= 0) t.place_or_time[static_cast<std::size_t>(k)] = true;
    const std::size_t expect = table.rows.size();
    t.lat.reserve(expect);
    t.lon.reserve(expect);
    t.time.reserve(expect);
    t.rows.reserve(expect);
    t.line.reserve(expect);
    for (CsvRecord &r : table.rows) {
        // One try per row, so that a bad row can be reported with its line and left out while the
        // loop goes on. Every check comes before the first push_back below.
        try {
            if (r.fields.size() != t.columns.size())
                throw BadInput{std::to_string(r.fields.size()) + " fields where the header has " +
                               std::to_string(t.columns.size()) +
                               (r.fields.size() > t.columns.size() ? " (" + cli::separator_hint(table) + ")" : "")};
            double lat = 0, lon = 0;
            if (!number(r.fields[static_cast<std::size_t>(ilat)], lat))
                throw BadInput{"lat '" + r.fields[static_cast<std::size_t>(ilat)] + "' is not a number"};
            if (lat < -90 || lat > 90) throw BadInput{"lat " + trim(r.fields[static_cast<std::size_t>(ilat)]) + " is outside -90 to 90"};
            if (!number(r.fields[static_cast<std::size_t>(ilon)], lon))
                throw BadInput{"lon '" + r.fields[static_cast<std::size_t>(ilon)] + "' is not a number"};
            // Any finite longitude (the library brings it into the grid by whole turns),
            // as long as single precision, in which the library takes it, holds it.
            if (!std::isfinite(static_cast<float>(lon)))
                throw BadInput{"lon " + trim(r.fields[static_cast<std::size_t>(ilon)]) + " is beyond single precision"};
            std::string why;
            std::optional<UtcTime> when;
            if (itime >= 0) {
                when = parse_iso(trim(r.fields[static_cast<std::size_t>(itime)]), &why);
            } else {
                when = parse_date(trim(r.fields[static_cast<std::size_t>(idate)]), &why);
                double ms = 0;
                const std::string mtext = trim(r.fields[static_cast<std::size_t>(imsec)]);
                // Testing when first keeps the reason parse_date gave for a bad date from being
                // replaced by one about msec. A day has 24 * 3600 * 1000 = 86400000 ms, so
                // 86399999 is the last value allowed; "1e3" passes as 1000, while "0.5" fails the
                // floor test.
                if (when && (!number(mtext, ms) || ms != std::floor(ms) || ms < 0 || ms >= 86400000)) {
                    when.reset();
                    why = "msec '" + mtext + "' is not a whole number from 0 to 86399999";
                }
                if (when) when->msec = static_cast<int32_t>(ms);
            }
            if (!when) throw BadInput{why};
            // 32767 is the largest int16_t, the type into which obs_times narrows the year.
            if (when->year > 32767) throw BadInput{"year " + std::to_string(when->year) + " is beyond 32767"};
            // Reached only by a row that passed every check, so lat, lon, time, rows and line grow
            // together and index i means the same observation in all of them. A new check belongs
            // above this point, or a skipped row would leave the vectors uneven.
            t.lat.push_back(static_cast<float>(lat));
            t.lon.push_back(static_cast<float>(lon));
            t.time.push_back(*when);
            t.rows.push_back(std::move(r.fields));
            t.line.push_back(r.line);
        } catch (const BadInput &b) {
            const std::string msg = "line " + std::to_string(r.line) + ": " + b.what;
            // A throw from inside the handler leaves the function, so without skip_bad the first
            // bad row ends the reading and no table is returned.
            if (!skip_bad) throw BadInput{msg + " (--skip-bad goes on without such rows)"};
            std::fprintf(stderr, "getanc matchup: %s; row skipped\n", msg.c_str());
            ++skipped;
        }
    }
    return t;
}

// The library's messages of the matchup's requests, on standard error.
void to_stderr(int, const char *text, void *) { std::fprintf(stderr, "%s\n", text); }

// The matchup's progress: the parameter and the observations done of it.
struct Progress {
    cli::ProgressLine line{std::chrono::seconds(1)};
    const char *parm = "";
    std::size_t parm_no = 0, parms = 0;
};

void progress(void *user, size_t done, size_t total) {
    // user is the Progress that run_matchup registered; it sets parm and parm_no before each
    // sampling call, and this function only reads them.
    auto *p = static_cast<Progress *>(user);
    // With no observations the division would be 0 / 0, whose conversion to int is undefined, so
    // an empty run counts as complete.
    const int pct = total == 0 ? 100 : static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total));
    char text[256];
    std::snprintf(text, sizeof text, "getanc matchup: %s (%zu of %zu) %3d%% (%zu of %zu observations)", p->parm,
                  p->parm_no, p->parms, pct, done, total);
    p->line.draw(text);
}

// Gives the parameter numbers to sample. "all" takes those the indexed files hold, in rising
// order; a list keeps the order given and drops repeats. An unknown name is a usage error (exit
// code 2), an index without files a BadInput (exit code 1).
std::vector<int> parse_parms(const std::string &text, getanc_archive *a) {
    std::vector<int> out;
    if (text == "all") {
        uint32_t held = 0;
        for (std::size_t k = 0; k < getanc_archive_file_count(a); ++k) {
            getanc_archive_file f{};
            getanc_archive_file_get(a, k, &f);
            // Each file's parms is a bit mask, bit p for parameter p, and the union tells what the
            // index holds at all: masks 000101 and 100000 together give parameters 0, 2 and 5.
            held |= f.parms;
        }
        for (int p = 0; p < 6; ++p)
            if (held & (1u << p)) out.push_back(p);
        if (out.empty()) throw BadInput{"the index holds no ancillary file"};
        return out;
    }
    std::stringstream ss(text);
    std::string item;
    // An empty item between commas, as in "press,,ozone", matches no name and is refused. A
    // trailing comma yields no further item, and an empty text yields none at all, which the check
    // after the loop reports.
    while (std::getline(ss, item, ',')) {
        item = trim(item);
        int found = -1;
        for (int p = 0; p < 6; ++p)
            if (item == kParmTable[p].name || item == std::to_string(p)) found = p;
        if (found < 0) throw CLI::ValidationError("--parm", "unknown parameter '" + item + "' (z_wind, m_wind, press, p_water, ozone, rel_hum, 0 to 5, or all)");
        if (std::find(out.begin(), out.end(), found) == out.end()) out.push_back(found);
    }
    if (out.empty()) throw CLI::ValidationError("--parm", "no parameter named");
    return out;
}

// Writes a text to the output stream; a failed write shows when the output is
// committed (or, on standard output, when the command closes it).
void put(std::FILE *out, const std::string &text) { std::fwrite(text.data(), 1, text.size(), out); }

// The header and the row loop below build the same sequence separately: the input columns, then
// per parameter value, uncertainty, flag, tier and reason, then files and choice with provenance.
// A column added or moved in one must be changed in the other as well.
void write_csv(std::FILE *out, const MatchupTable &t) {
    std::vector<std::string> fields = t.columns;
    for (const auto &r : t.results) {
        const std::string p = kParmTable[r.parm].name;
        fields.insert(fields.end(), {p, p + "_uncertainty", p + "_flag", p + "_tier", p + "_reason"});
        if (t.provenance) fields.insert(fields.end(), {p + "_files", p + "_choice"});
    }
    put(out, csv_record(fields));
    // The rows go into one buffer, written whenever it passes 1 MiB; each field is
    // appended in place, as csv_record would write it. The row reasons and every
    // choice's files are made fields once, not once per row.
    std::vector<std::vector<std::string>> files_field(t.results.size()), reason_field(t.results.size());
    for (std::size_t k = 0; k < t.results.size(); ++k)
        for (const std::string &why : t.results[k].row_reasons) {
            std::string field;
            cli::append_csv_field(field, why);
            reason_field[k].push_back(std::move(field));
        }
    if (t.provenance)
        for (std::size_t k = 0; k < t.results.size(); ++k)
            for (const auto &f : t.results[k].files) {
                std::string field;
                cli::append_csv_field(field, files_text(f));
                files_field[k].push_back(std::move(field));
            }
    constexpr std::size_t kFlushAt = std::size_t{1} << 20;
    std::string buf;
    buf.reserve(kFlushAt + 4096);
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
        const std::vector<std::string> &row = t.rows[i];
        for (std::size_t c = 0; c < row.size(); ++c) {
            if (c) buf += ',';
            cli::append_csv_field(buf, row[c]);
        }
        for (std::size_t k = 0; k < t.results.size(); ++k) {
            const ParmResult &r = t.results[k];
            // The comma is left out only before the first result of a row without input fields,
            // where nothing stands in front of it.
            if (!row.empty() || k) buf += ',';
            append_number(buf, r.value[i]);  // a number never needs quotes
            buf += ',';
            append_number(buf, r.uncert[i]);
            buf += ',';
            // An int16_t takes at most 6 characters ("-32768"), so 8 are enough; to_chars writes
            // no terminator, and append takes the range up to the end it returns.
            char flag[8];
            buf.append(flag, std::to_chars(flag, flag + sizeof flag, r.flag[i]).ptr);
            buf += ',';
            cli::append_csv_field(buf, getanc_archive_tier_name(r.tier[i]));
            buf += ',';
            buf += reason_field[k][static_cast<std::size_t>(r.row_reason[i])];
            if (t.provenance) {
                // For a choice of -1 this cast wraps to a huge index, so id may be used only
                // behind the tests for choice >= 0. Such a row still gets both commas, with empty
                // cells, and keeps the header's column count.
                const auto id = static_cast<std::size_t>(r.choice[i]);
                buf += ',';
                if (r.choice[i] >= 0) buf += files_field[k][id];
                buf += ',';
                if (r.choice[i] >= 0) cli::append_csv_field(buf, r.reason[id]);
            }
        }
        buf += '\n';
        // Tested only after a complete row, so the buffer can pass the limit by one row's length;
        // what remains after the last row is written behind the loop.
        if (buf.size() >= kFlushAt) {
            put(out, buf);
            buf.clear();
        }
    }
    put(out, buf);
}

void write_json(std::FILE *file, const MatchupTable &t) {
    // The rows go into one buffer, written whenever it passes 1 MiB. The keys,
    // the reasons and each choice's files and reason are made JSON once, not per row.
    constexpr std::size_t kFlushAt = std::size_t{1} << 20;
    std::string out;
    out.reserve(kFlushAt + 4096);
    // Input columns of numbers stay numbers (empty cells null); others are strings.
    std::vector<bool> numeric(t.columns.size());
    std::vector<std::string> column_key(t.columns.size());
    for (std::size_t c = 0; c < t.columns.size(); ++c) {
        // column_type judges the whole column, so it is asked once here, and every cell of a
        // column then takes the same JSON form, number or string.
        numeric[c] = column_type(t, c) != ColumnType::text;
        column_key[c] = (c ? ", " : "") + json_string(t.columns[c]) + ": ";
    }
    struct ResultText {
        std::string value, uncert, flag, tier, reason, files, choice;
        std::vector<std::string> row_reasons, choice_files, choice_reason;
    };
    std::vector<ResultText> text(t.results.size());
    for (std::size_t k = 0; k < t.results.size(); ++k) {
        const ParmResult &r = t.results[k];
        ResultText &x = text[k];
        const std::string p = kParmTable[r.parm].name;
        // Result keys start with a comma because the input columns come before them in the object;
        // a row must therefore have at least one input column, and read_points demands lat and
        // lon.
        x.value = ", " + json_string(p) + ": ";
        x.uncert = ", " + json_string(p + "_uncertainty") + ": ";
        x.flag = ", " + json_string(p + "_flag") + ": ";
        x.tier = ", " + json_string(p + "_tier") + ": ";
        x.reason = ", " + json_string(p + "_reason") + ": ";
        x.files = ", " + json_string(p + "_files") + ": [";
        // The bracket opened at the end of files is closed at the start of choice, so the array is
        // complete even when nothing is put between them: a row with choice -1 reads
        // "press_files": [], "press_choice": null.
        x.choice = "], " + json_string(p + "_choice") + ": ";
        for (const std::string &why : r.row_reasons) x.row_reasons.push_back(json_string(why));
        // Without provenance choice_files and choice_reason stay empty; the row loop tests the
        // same flag before it indexes them.
        if (!t.provenance) continue;
        for (std::size_t id = 0; id < r.files.size(); ++id) {
            std::string files;
            bool first = true;
            for (const std::string &f : r.files[id]) {
                files += (first ? "" : ", ") + json_string(f);
                first = false;
            }
            x.choice_files.push_back(std::move(files));
            x.choice_reason.push_back(json_string(r.reason[id]));
        }
    }
    out += "[";
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
        out += i ? ",\n " : "\n ";
        out += '{';
        for (std::size_t c = 0; c < t.columns.size(); ++c) {
            out += column_key[c];
            out += numeric[c] ? json_number(t.rows[i][c]) : json_string(t.rows[i][c]);
        }
        for (std::size_t k = 0; k < t.results.size(); ++k) {
            const ParmResult &r = t.results[k];
            const ResultText &x = text[k];
            out += x.value;
            // JSON has no NaN, and append_number would add nothing, leaving a key without a value.
            if (std::isnan(r.value[i])) out += "null";
            else append_number(out, r.value[i]);
            out += x.uncert;
            if (std::isnan(r.uncert[i])) out += "null";
            else append_number(out, r.uncert[i]);
            out += x.flag;
            char flag[8];
            out.append(flag, std::to_chars(flag, flag + sizeof flag, r.flag[i]).ptr);
            out += x.tier;
            out += json_string(getanc_archive_tier_name(r.tier[i]));
            out += x.reason;
            out += x.row_reasons[static_cast<std::size_t>(r.row_reason[i])];
            if (t.provenance) {
                const int32_t id = r.choice[i];
                out += x.files;
                if (id >= 0) out += x.choice_files[static_cast<std::size_t>(id)];
                out += x.choice;
                out += id >= 0 ? x.choice_reason[static_cast<std::size_t>(id)] : "null";
            }
        }
        out += '}';
        if (out.size() >= kFlushAt) {
            put(file, out);
            out.clear();
        }
    }
    // An empty table closes directly to "[]"; otherwise the bracket goes on a line of its own
    // after the last row, which has no comma behind it.
    out += t.rows.empty() ? "]\n" : "\n]\n";
    put(file, out);
}

// An output with the run's metadata: CSV after a first comment line, JSON as
// {"metadata": {...}, "rows": [...]}.
void write_text(std::FILE *out, const std::string &format, const MatchupTable &t) {
    // Every format but csv is written as JSON here, so netcdf must have been sent to write_netcdf
    // before. The metadata goes in as it stands: it has to be a finished JSON object, and for CSV
    // one without line breaks, since the header must start on the next line.
    if (format == "csv") {
        put(out, kCsvMetaPrefix + t.metadata + "\n");
        write_csv(out, t);
        return;
    }
    put(out, "{\"metadata\": " + t.metadata + ",\n\"rows\": ");
    write_json(out, t);
    put(out, "}\n");
}

}  // namespace

namespace archive_cli {

// Reads with skip_bad off, so one bad row fails the whole text and skipped stays 0. The error is
// rethrown as std::runtime_error because BadInput is local to this source file and callers
// elsewhere could not name it.
MatchupTable points_from_csv(const std::string &text, const std::string &source) {
    std::istringstream in(text);
    std::size_t skipped = 0;
    try {
        return read_points(in, source, false, skipped);
    } catch (const BadInput &b) {
        throw std::runtime_error(b.what);
    }
}

void write_matchup(std::FILE *out, const std::string &format, const std::string &path, const MatchupTable &t) {
    if (format == "netcdf") write_netcdf(out, path, t);
    else write_text(out, format, t);
}

// Splits the times into one array per field, in the order of t.time, so that index i matches
// t.lat[i] and t.lon[i] in the sampling call.
ObsTimes obs_times(const MatchupTable &t) {
    ObsTimes o;
    for (const UtcTime &u : t.time) {
        o.year.push_back(static_cast<int16_t>(u.year));
        o.day.push_back(static_cast<int16_t>(u.day));
        o.msec.push_back(u.msec);
    }
    return o;
}

std::string files_text(const std::vector<std::string> &files) {
    std::string out;
    for (std::size_t k = 0; k < files.size(); ++k) {
        if (k) out += ';';
        const std::string &f = files[k];
        // Only names that hold a separator or a quote are quoted: the files a;b and c give
        // "a;b";c, and x"y gives "x""y". write_csv then applies its own CSV quoting on top of this
        // text.
        if (f.find_first_of(";\"") == std::string::npos) {
            out += f;
            continue;
        }
        out += '"';
        for (char c : f) out += c == '"' ? std::string("\"\"") : std::string(1, c);
        out += '"';
    }
    return out;
}

}  // namespace archive_cli

// Runs in a fixed order: options, archive, then either the update or the reading of points, the
// sampling per parameter and the output. Returns 2 for a usage error, 1 for a failure or for
// observations that could not be sampled, else 0.
int run_matchup(int argc, char **argv) {
    CLI::App app("Every requested parameter at every observation of a CSV (lat,lon,time in ISO 8601 UTC, or\n"
                 "lat,lon,date,msec; other columns are passed through in their order), from the files that\n"
                 "the archive index chooses: near-real-time grids around each observation's time, or the\n"
                 "climatology where none lies within the maximum distance. The files are read by the\n"
                 "library's reader process (unless --no-isolation), so that a damaged file that crashes or\n"
                 "hangs HDF4 fails its requests alone. A time ends in Z, z, +00:00, +0000 or nothing, all\n"
                 "UTC; any other offset is refused. Latitudes are -90 to 90; a longitude may be any finite\n"
                 "number, brought into the grid by whole turns of 360 degrees (725.5 gives the value of 5.5).",
                 "getanc matchup");
    std::string db, points, parm_text = "all", format = "csv", output;
    bool provenance = false, skip_bad = false;
    RunOptions run;
    app.add_option("--db", db, "the archive index (getanc index)")->required()->check(cli::index_file_name());
    std::string update;
    auto *points_opt = app.add_option("--points", points, "observations as CSV, - for standard input");
    app.add_option("--update", update,
                   "an earlier output of matchup (CSV, JSON or netCDF): only its rows whose files changed, were "
                   "added or were removed since are sampled again, the others copied; written in its format")
        ->check(CLI::ExistingFile)
        ->excludes(points_opt);
    app.add_option("--parm", parm_text, "all (every parameter the index holds) or a list: press,ozone,...")
        ->capture_default_str();
    app.add_option("--format", format, "csv, json or netcdf")
        ->check(CLI::IsMember({"csv", "json", "netcdf"}))
        ->capture_default_str();
    app.add_option("-o,--output", output, "output file (standard output when absent; needed for netcdf)");
    app.add_option("--ozone-correction", run.ozone_correction, "ozone correction file (netCDF-4) for near-real-time ozone")
        ->check(CLI::ExistingFile);
    app.add_flag("--provenance", provenance, "add the files used and why they were chosen");
    app.add_flag("--skip-bad", skip_bad, "report bad rows and go on without them");
    bool no_isolation = false;
    app.add_flag("--no-isolation", no_isolation,
                 "read the files in this process (default: in the library's reader process, where a crash or a "
                 "hang of HDF4 on a damaged file fails the requests of that file alone)");
    add_choice_options(app, run);
    try {
        app.parse(argc, argv);
        // These two checks throw inside the try so that they are reported like the parser's own
        // errors. The one for netCDF holds with --update as well.
        if (format == "netcdf" && output.empty()) throw CLI::ValidationError("--format netcdf", "needs --output FILE");
        if (points.empty() && update.empty()) throw CLI::RequiredError("--points (or --update OLD)");
    } catch (const CLI::ParseError &e) {
        // app.exit prints the message or the help text; it gives 0 for --help, and any other code
        // is mapped to 2.
        return app.exit(e) == 0 ? 0 : 2;
    }

    getanc_archive *a = getanc_archive_open(db.c_str());
    if (a == nullptr) {
        std::fprintf(stderr, "getanc matchup: %s\n", getanc_archive_last_error());
        return 1;
    }
    // Closes the archive on every return from here on. It is set up after the null test, so only
    // an opened archive is closed.
    struct Closer {
        getanc_archive *a;
        ~Closer() { getanc_archive_close(a); }
    } closer{a};
    // Options, message handler and isolation are set before the branch below, so that an update
    // and a fresh run read files under the same settings.
    apply_options(a, run);
    getanc_archive_set_message_handler(a, to_stderr, nullptr);
    getanc_archive_set_isolation(a, no_isolation ? 0 : 1);

    if (!update.empty()) {
        try {
            // Only the archive, the old output and the new path are handed on; --parm, --format,
            // --provenance and --skip-bad do not reach the update.
            return run_update(a, update, output);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "getanc matchup: %s\n", e.what());
            return 1;
        }
    }

    MatchupTable t;
    std::vector<int> parms;
    std::size_t skipped = 0;
    try {
        // This has to wait until the archive is open, since "all" is answered from the index, and
        // it comes before the points are read, so a mistyped name fails early. Its usage errors
        // are caught by the CLI::ParseError handler below.
        parms = parse_parms(parm_text, a);
        if (points == "-") {
            t = read_points(std::cin, "standard input", skip_bad, skipped);
        } else {
            std::ifstream in(points, std::ios::binary);
            if (!in) throw BadInput{"cannot open " + points};
            t = read_points(in, points, skip_bad, skipped);
        }
    } catch (const CLI::ParseError &e) {
        return app.exit(e) == 0 ? 0 : 2;
    } catch (const BadInput &b) {
        std::fprintf(stderr, "getanc matchup: %s\n", b.what.c_str());
        return 1;
    }
    t.provenance = provenance;

    const std::size_t n = t.lat.size();
    auto [year, day, msec] = obs_times(t);
    Progress prog;
    prog.parms = parms.size();
    // The archive keeps the address of prog and calls back during sampling, so prog has to outlive
    // the loop; without an enabled progress line no callback is set.
    if (prog.line.enabled()) getanc_archive_set_progress(a, progress, &prog);
    bool failed = false;
    for (const int p : parms) {
        ParmResult r;
        r.parm = p;
        // The library writes n elements through each raw pointer, so every array needs its full
        // size before the call.
        r.value.resize(n);
        r.uncert.resize(n);
        r.flag.resize(n);
        r.choice.resize(n);
        prog.parm = kParmTable[p].name;
        ++prog.parm_no;
        const int rc = getanc_archive_sample(a, p, n, t.lat.data(), t.lon.data(), year.data(), day.data(),
                                             msec.data(), r.value.data(), r.uncert.data(), r.flag.data(),
                                             r.choice.data());
        // A negative code ends the run before any output is written. A positive one means that
        // some observations failed: they are counted and reported, the other results are kept, and
        // the run goes on to the next parameter.
        if (rc < 0) {
            prog.line.note(std::string("getanc matchup: ") + getanc_archive_last_error());
            return 1;
        }
        if (rc > 0) {
            std::size_t without = 0;
            for (std::size_t i = 0; i < n; ++i) without += r.flag[i] == -1 && std::isnan(r.value[i]);
            prog.line.note("getanc matchup: " + std::to_string(without) + " observations without " +
                           kParmTable[p].name + ": " + getanc_archive_last_error());
            failed = true;
        }
        r.tier.resize(n);
        r.row_reason.resize(n);
        // These calls name no parameter, only the archive, so the tiers, reasons and choices have
        // to be fetched here, before the next sampling call. Reasons and choices are copied in
        // index order, because row_reason and choice hold those indices.
        getanc_archive_rows(a, n, r.tier.data(), r.row_reason.data());
        for (std::size_t k = 0; k < getanc_archive_reason_count(a); ++k)
            r.row_reasons.emplace_back(getanc_archive_reason_get(a, k));
        for (std::size_t k = 0; k < getanc_archive_choice_count(a); ++k) {
            getanc_archive_choice c{};
            getanc_archive_choice_get(a, k, &c);
            std::vector<std::string> files{c.file1};
            // A climatology choice has one file; any other lists three, in the order file1, file2,
            // file3, and a name occurring twice is kept twice.
            if (!c.climatology) files.insert(files.end(), {c.file2, c.file3});
            r.files.push_back(std::move(files));
            r.reason.push_back(c.reason);
        }
        t.results.push_back(std::move(r));
    }
    prog.line.finish();

    try {
        // Has to come before the writing, because write_text puts t.metadata at the head of the
        // output.
        record_run(a, run, t);
        if (output.empty()) {
            write_text(stdout, format, t);
        } else {
            cli::OutputFile out(output);
            if (format == "netcdf") write_netcdf(out.stream(), output, t);
            else write_text(out.stream(), format, t);
            // Reached only when the writer has returned normally; an exception from it skips the
            // commit and ends in the handler below with exit code 1.
            out.commit();
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "getanc matchup: %s\n", e.what());
        return 1;
    }
    if (skipped > 0) std::fprintf(stderr, "getanc matchup: %zu bad rows skipped\n", skipped);
    // The output has been written in full even when failed is set; the code 1 tells a calling
    // script that some observations have no value.
    return failed ? 1 : 0;
}
