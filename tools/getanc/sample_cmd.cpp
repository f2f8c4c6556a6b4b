// getanc sample: one request at a list of points.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "commands.hpp"
#include "file_checks.hpp"
#include "library_call.hpp"
#include "options.hpp"
#include "output_file.hpp"
#include "csv_table.hpp"
#include "points.hpp"

namespace cli {

namespace {

const char *const kUsage =
    "Usage: getanc sample --parm P --file1 F --date DATE [OPTIONS] --point LAT,LON";

const char *const kDescription =
    "Samples one request of the library (a parameter, one climatology file or three\n"
    "near-real-time files, a date and a time) at the points and prints, for each, its\n"
    "columns and value,uncertainty,flag. The value is in the parameter's unit (m/s,\n"
    "hPa, kg/m2, DU, %). flag is 1 where all four grid corners of a file were missing\n"
    "and the parameter's default took their place, else 0. The uncertainty is 0 in\n"
    "climatology mode. One --file1 alone is climatology mode; --file1, --file2 and\n"
    "--file3 are near-real-time mode (three files in time order).";

// Repeats rules that the code enforces elsewhere, such as the header words of column_role, the
// latitude limit and the exit codes, so a change there needs one here.
const char *const kFooter =
    "A points file is CSV with a header naming the latitude (lat or latitude) and the\n"
    "longitude (lon, long or longitude) in any case; the separator (comma, semicolon\n"
    "or tab) is taken from the header, fields may be quoted, and other columns are\n"
    "written back before value,uncertainty,flag in their order. Rows come out in the\n"
    "order of the --point and --points options. Latitudes are -90 to 90; a\n"
    "longitude may be any finite number, brought into the grid by whole turns of\n"
    "360 degrees (725.5, 365.5 and 5.5 give the same value). More than 32767\n"
    "points are sent in successive requests. The library's messages go to\n"
    "standard error, so standard output holds only the data.\n"
    "\n"
    "Example:\n"
    "  getanc sample --parm press --file1 clim.hdf --date 2004-200 --point 48.86,2.35\n"
    "\n"
    "Exit codes: 0 done, 1 the request or a file failed, 2 a usage error.";

// Writes to the output (standard output or the -o file); a failed write is
// reported once at the end.
void put(std::FILE *to, const std::string &s) { std::fwrite(s.data(), 1, s.size(), to); }

// role is a layout number of the table: -1 and -2 pick the coordinates and any other goes to
// extra. Coordinates are printed from the stored floats, so their text may differ from what the
// user typed.
std::string column_text(const PointTable &pts, std::size_t k, int role) {
    if (role == -1) return float_text(pts.lat[k]);
    if (role == -2) return float_text(pts.lon[k]);
    return pts.extra(k, role);
}

// Follows the layout for each row, so the columns of a points file come out in their own order
// with the results after them. A file headed id,lat,lon gives id,lat,lon,value,uncertainty,flag. s
// must hold a result for every point, at the same index.
void print_csv(std::FILE *to, const PointTable &pts, const Samples &s) {
    std::vector<std::string> fields = pts.columns();
    fields.insert(fields.end(), {"value", "uncertainty", "flag"});
    std::string out = csv_record(fields);
    for (std::size_t k = 0; k < pts.size(); ++k) {
        fields.clear();
        for (int role : pts.layout()) fields.push_back(column_text(pts, k, role));
        fields.insert(fields.end(), {float_text(s.value[k]), float_text(s.uncert[k]), std::to_string(s.flag[k])});
        out += csv_record(fields);
        // Writing in pieces of a little over 65536 bytes bounds the memory for a long list without
        // a write for each row. The rest goes out after the loop.
        if (out.size() > (1u << 16)) {
            put(to, out);
            out.clear();
        }
    }
    put(to, out);
}

// JSON has no way to write NaN or infinity, so they become null. The test depends on float_text
// spelling them exactly this way.
std::string json_number(float v) {
    const std::string t = float_text(v);
    return (t == "nan" || t == "inf" || t == "-inf") ? "null" : t;
}

// Assembles the JSON text by hand, the request first and then one object per point. Strings go
// through json_string for quoting, and the floats through json_number; a new field has to do the
// same to keep the output valid.
void print_json(std::FILE *to, const Request &r, const PointTable &pts, const Samples &s) {
    std::string out = "{\"parm\": " + json_string(kParms[r.parm].name) + ", \"unit\": " +
                      json_string(kParms[r.parm].unit) + ", \"mode\": " +
                      json_string(r.climatology() ? "climatology" : "near-real-time") +
                      ", \"files\": [" + json_string(r.file1);
    // The files array has one entry in climatology mode and three otherwise.
    if (!r.climatology()) out += ", " + json_string(r.file2) + ", " + json_string(r.file3);
    out += "], \"ozone_correction\": " + json_string(r.ozone_correction) +
           ", \"year\": " + std::to_string(r.year) + ", \"day\": " + std::to_string(r.day) +
           ", \"end_day\": " + std::to_string(r.end_day) + ", \"msec\": " + std::to_string(r.msec) +
           ",\n \"points\": [";
    for (std::size_t k = 0; k < pts.size(); ++k) {
        // The comma goes before every point but the first, because JSON allows none after the
        // last.
        out += (k ? ",\n  " : "\n  ");
        out += "{\"lat\": " + json_number(pts.lat[k]) + ", \"lon\": " + json_number(pts.lon[k]) +
               ", \"value\": " + json_number(s.value[k]) + ", \"uncertainty\": " +
               json_number(s.uncert[k]) + ", \"flag\": " + std::to_string(s.flag[k]);
        // Points from --point get these keys as well, with empty texts, so all the points of one
        // output have the same shape.
        if (pts.has_extras()) {
            out += ", \"columns\": {";
            bool first = true;
            for (std::size_t c = 0; c < pts.layout().size(); ++c) {
                const int role = pts.layout()[c];
                // Coordinates were already written as lat and lon above, so only the other columns
                // belong here.
                if (role < 0) continue;
                out += (first ? "" : ", ") + json_string(pts.columns()[c]) + ": " + json_string(pts.extra(k, role));
                first = false;
            }
            out += "}";
        }
        out += "}";
        if (out.size() > (1u << 16)) {
            put(to, out);
            out.clear();
        }
    }
    out += "\n ]}\n";
    put(to, out);
}

// Meant for reading: numbers are padded to fixed widths, and the texts of other columns follow
// unquoted after two spaces, so they do not line up when their lengths differ.
void print_table(std::FILE *to, const Request &r, const PointTable &pts, const Samples &s) {
    const ParmInfo &p = kParms[r.parm];
    std::fprintf(to, "%s (%s, %s), %s mode, %s %s UTC\n", p.name, p.title, p.unit,
                r.climatology() ? "climatology" : "near-real-time",
                date_text(r.year, r.day).c_str(), time_text(r.msec).c_str());
    std::fprintf(to, "%9s %10s %12s %12s %5s", "lat", "lon", "value", "uncertainty", "flag");
    for (std::size_t c = 0; c < pts.layout().size(); ++c)
        if (pts.layout()[c] >= 0) std::fprintf(to, "  %s", pts.columns()[c].c_str());
    std::fprintf(to, "\n");
    for (std::size_t k = 0; k < pts.size(); ++k) {
        // Each * takes its precision from p.decimals, so the parameter decides the rounding: with
        // 1 decimal, 1013.27 prints as 1013.3.
        std::fprintf(to, "%9.3f %10.3f %12.*f %12.*f %5d", pts.lat[k], pts.lon[k], p.decimals, s.value[k],
                    p.decimals, s.uncert[k], s.flag[k]);
        for (int role : pts.layout())
            if (role >= 0) std::fprintf(to, "  %s", pts.extra(k, role).c_str());
        std::fprintf(to, "\n");
    }
}

}  // namespace

// Works in a fixed order: parse the options, collect the points, check the files, sample, and only
// then open the output. Usage faults found here leave as UsageError, while a failed request
// returns kExitFailed.
int run_sample(int argc, char **argv) {
    CLI::App app{kDescription, "getanc sample"};
    prepare_app(app, kUsage, kFooter);
    RequestOptions request;
    request.add_to(app);
    std::vector<std::string> point_args;
    std::string points_file, format = "csv";
    // Each --point takes exactly one value and repeats are all kept, so point_args has one entry
    // per use, in order. The loop over parse_order below counts on that.
    CLI::Option *point_opt =
        app.add_option("--point", point_args, "a point, LAT,LON (repeatable)")
            ->type_name("LAT,LON")
            ->allow_extra_args(false)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->group("Points and output");
    CLI::Option *points_opt =
        app.add_option("--points", points_file, "CSV points file ('-': standard input); see below")
            ->type_name("FILE")
            ->group("Points and output");
    app.add_option("--format", format, "csv (default), json, or table for people")
        ->type_name("F")
        ->group("Points and output");
    std::string output;
    app.add_option("-o,--output", output, "write to FILE (complete or not at all) instead of standard output")
        ->type_name("FILE")
        ->group("Points and output");
    // A code of 0 or more ends the run with that exit code; a negative one means carry on.
    if (const int code = parse_command_line(app, argc, argv); code >= 0) return code;

    // Has to follow the parsing, which fills in the option values that request reads.
    const Request req = request.finish();
    if (format != "csv" && format != "json" && format != "table")
        throw UsageError("--format: expected csv, json or table, got '" + format + "'");
    // Points in the order of their options.
    PointTable pts;
    // Counts the --point options met so far, to pair each with its text. For --point A --points F
    // --point B the loop adds A, then the rows of F, then B, which is also the order of the
    // output. Options of other kinds in the list are passed over.
    std::size_t next_point = 0;
    for (const CLI::Option *o : app.parse_order()) {
        if (o == point_opt) {
            const auto p = parse_point(point_args.at(next_point++), "--point");
            pts.add(p.first, p.second);
        } else if (o == points_opt) {
            if (points_file == "-") {
                pts.read_csv(std::cin, "standard input");
            } else {
                // Looked at before opening, so that a missing path, a directory or a data file
                // given by mistake gets a message of its own. An empty file is let through to
                // read_csv.
                const FileKind kind = file_kind(points_file);
                if (kind == FileKind::Missing || kind == FileKind::Directory)
                    throw UsageError("--points " + points_file + ": " + kind_text(kind));
                if (kind != FileKind::Text && kind != FileKind::Empty)
                    throw UsageError("--points " + points_file + ": not a CSV text file (" + kind_text(kind) + ")");
                // Binary mode hands the bytes to the CSV reader without any newline translation.
                std::ifstream in(points_file, std::ios::binary);
                if (!in) throw UsageError("--points: cannot open " + points_file);
                pts.read_csv(in, points_file);
            }
        }
    }
    // Reached only when neither option was given, since read_csv throws on a file with a header
    // and no points.
    if (pts.size() == 0) throw UsageError("no points: give --point LAT,LON or --points FILE");

    check_request_files(req, "sample");
    Samples s;
    // Sampling finishes before the output is opened, so a failed request writes no data and leaves
    // the -o path alone.
    if (!sample_points(req, pts.lat, pts.lon, s)) return kExitFailed;
    std::optional<OutputFile> file;
    if (!output.empty()) file.emplace(output);
    // The stream belongs to file, which therefore has to live until the printing is over; without
    // -o the data goes to standard output.
    std::FILE *to = file ? file->stream() : stdout;
    if (format == "csv")
        print_csv(to, pts, s);
    else if (format == "json")
        print_json(to, req, pts, s);
    else
        print_table(to, req, pts, s);
    // Must come after the last write. An exception during printing skips it, so a partly written
    // result is not committed.
    if (file) file->commit();
    return kExitOk;
}

}  // namespace cli
