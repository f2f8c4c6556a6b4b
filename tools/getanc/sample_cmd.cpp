// getanc sample: one request at a list of points.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "commands.hpp"
#include "library_call.hpp"
#include "options.hpp"

namespace cli {

const char *const kRequestHelp =
    "request options:\n"
    "  --parm P                 z_wind, m_wind, press, p_water, ozone, rel_hum (or 0 to 5)\n"
    "  --file1 F                one file: a climatology file (climatology mode)\n"
    "  --file2 F --file3 F      with --file1: three near-real-time files in time order\n"
    "  --ozone-correction F     netCDF-4 ozone correction file (near-real-time ozone)\n"
    "  --date YYYY-DDD          date of the observation (also YYYY-MM-DD), or\n"
    "  --year Y --day D         year and day of the year\n"
    "  --end-day D              day on which the observed span ends (default: the day)\n"
    "  --time HH:MM:SS[.sss]    time of day (default 00:00:00), or\n"
    "  --msec MS                milliseconds after 0 h\n"
    "  --quiet                  of the library's messages, only errors\n"
    "  --verbose                the library's messages and a line per library call\n";

namespace {

const char *const kHelp =
    "usage: getanc sample --parm P --file1 F [--file2 F --file3 F] --date YYYY-DDD\n"
    "                     [--time HH:MM:SS] (--point LAT,LON ... | --points FILE)\n"
    "                     [--format csv|json|table]\n"
    "\n"
    "Samples one request of the library at the points and prints, for each,\n"
    "lat,lon,value,uncertainty,flag. flag is 1 where all four grid corners of a file\n"
    "were missing and the parameter's default took their place, else 0.\n"
    "\n"
    "%s"
    "\n"
    "points and output:\n"
    "  --point LAT,LON          a point (repeatable); longitudes in the grid's\n"
    "                           convention (-180 to 180 for the sample files)\n"
    "  --points FILE            CSV with a 'lat,lon' header ('-': standard input)\n"
    "  --format F               csv (default), json, or table for people\n"
    "\n"
    "More than 32767 points are sent in successive requests. The library's messages\n"
    "go to standard error, so standard output holds only the data.\n";

void print_csv(const std::vector<float> &lat, const std::vector<float> &lon, const Samples &s) {
    std::string out = "lat,lon,value,uncertainty,flag\n";
    for (std::size_t k = 0; k < lat.size(); ++k) {
        out += float_text(lat[k]) + ',' + float_text(lon[k]) + ',' + float_text(s.value[k]) + ',' +
               float_text(s.uncert[k]) + ',' + std::to_string(s.flag[k]) + '\n';
        if (out.size() > (1u << 16)) {
            std::fwrite(out.data(), 1, out.size(), stdout);
            out.clear();
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
}

std::string json_number(float v) {
    const std::string t = float_text(v);
    return (t == "nan" || t == "inf" || t == "-inf") ? "null" : t;
}

void print_json(const Request &r, const std::vector<float> &lat, const std::vector<float> &lon,
                const Samples &s) {
    std::string out = "{\"parm\": " + json_string(kParms[r.parm].name) + ", \"unit\": " +
                      json_string(kParms[r.parm].unit) + ", \"mode\": " +
                      json_string(r.climatology() ? "climatology" : "near-real-time") +
                      ", \"files\": [" + json_string(r.file1);
    if (!r.climatology()) out += ", " + json_string(r.file2) + ", " + json_string(r.file3);
    out += "], \"ozone_correction\": " + json_string(r.ozone_correction) +
           ", \"year\": " + std::to_string(r.year) + ", \"day\": " + std::to_string(r.day) +
           ", \"end_day\": " + std::to_string(r.end_day) + ", \"msec\": " + std::to_string(r.msec) +
           ",\n \"points\": [";
    for (std::size_t k = 0; k < lat.size(); ++k) {
        out += (k ? ",\n  " : "\n  ");
        out += "{\"lat\": " + json_number(lat[k]) + ", \"lon\": " + json_number(lon[k]) +
               ", \"value\": " + json_number(s.value[k]) + ", \"uncertainty\": " +
               json_number(s.uncert[k]) + ", \"flag\": " + std::to_string(s.flag[k]) + "}";
        if (out.size() > (1u << 16)) {
            std::fwrite(out.data(), 1, out.size(), stdout);
            out.clear();
        }
    }
    out += "\n ]}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
}

void print_table(const Request &r, const std::vector<float> &lat, const std::vector<float> &lon,
                 const Samples &s) {
    const ParmInfo &p = kParms[r.parm];
    std::printf("%s (%s, %s), %s mode, %s %s UTC\n", p.name, p.title, p.unit,
                r.climatology() ? "climatology" : "near-real-time",
                date_text(r.year, r.day).c_str(), time_text(r.msec).c_str());
    std::printf("%9s %10s %12s %12s %5s\n", "lat", "lon", "value", "uncertainty", "flag");
    for (std::size_t k = 0; k < lat.size(); ++k)
        std::printf("%9.3f %10.3f %12.*f %12.*f %5d\n", lat[k], lon[k], p.decimals, s.value[k],
                    p.decimals, s.uncert[k], s.flag[k]);
}

}  // namespace

int run_sample(const Args &argv) {
    ArgCursor args(argv);
    RequestParser rp;
    std::vector<float> lat, lon;
    std::string format = "csv", points_file;
    bool have_points_file = false;
    while (!args.done()) {
        const std::string &n = args.next();
        if (n == "--help" || n == "-h") {
            std::printf(kHelp, kRequestHelp);
            return kExitOk;
        }
        if (rp.take(args)) continue;
        if (n == "--point") {
            const auto p = parse_point(args.value(), "--point");
            lat.push_back(p.first);
            lon.push_back(p.second);
        } else if (n == "--points") {
            if (have_points_file) throw UsageError("--points is given twice");
            points_file = args.value();
            have_points_file = true;
        } else if (n == "--format") {
            format = args.value();
            if (format != "csv" && format != "json" && format != "table")
                throw UsageError("--format: expected csv, json or table, got '" + format + "'");
        } else {
            throw UsageError("unknown option '" + n + "'; try getanc sample --help");
        }
    }
    const Request req = rp.finish();
    if (have_points_file) {
        if (points_file == "-") {
            read_points_csv(std::cin, "standard input", lat, lon);
        } else {
            std::ifstream in(points_file);
            if (!in) throw UsageError("--points: cannot open " + points_file);
            read_points_csv(in, points_file, lat, lon);
        }
    }
    if (lat.empty()) throw UsageError("no points: give --point LAT,LON or --points FILE");

    Samples s;
    if (!sample_points(req, lat, lon, s)) return kExitFailed;
    if (format == "csv")
        print_csv(lat, lon, s);
    else if (format == "json")
        print_json(req, lat, lon, s);
    else
        print_table(req, lat, lon, s);
    std::fflush(stdout);
    return kExitOk;
}

}  // namespace cli
