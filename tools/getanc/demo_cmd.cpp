// getanc make-sample and getanc demo.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "commands.hpp"
#include "library_call.hpp"
#include "options.hpp"
#include "sample_data.hpp"

namespace cli {

namespace {

const char *const kMakeSampleUsage = "Usage: getanc make-sample DIR [--resolution 1|0.25]";
const char *const kMakeSampleDescription =
    "Writes a consistent synthetic sample set into DIR (created when missing):\n"
    "  climatology.hdf              all six parameters, twelve month vgroups, 1 degree\n"
    "  met_YYYYDDD_HH.hdf           near-real-time files 6 hours apart (00, 06, 12, 18 h\n"
    "                               of 2004-200 and 00 h of 2004-201), each holding the\n"
    "                               z_wind, m_wind, press, p_water and rel_hum grids with\n"
    "                               their quality grids (missing patches marked 20)\n"
    "  TOMS_EP_ozone_YYYYDDD.hdf    daily ozone of 2004-199 to 2004-201, Data Source\n"
    "                               EPTOMS; the first has 288 longitudes, the others 360\n"
    "  ozone_correction.nc          netCDF-4 ozone correction, 1996-08 to 2005-12";

const char *const kDemoUsage = "Usage: getanc demo [--dir DIR] [--keep]";
const char *const kDemoDescription =
    "Writes the sample set of make-sample into a temporary folder (or DIR), then\n"
    "samples well-known places and a line across the date line for every parameter,\n"
    "in climatology mode and in near-real-time mode, and prints a table.";

struct Place {
    const char *name;
    float lat, lon;
};

// Degrees, north and east positive. The table rows are printed in this order.
const Place kPlaces[] = {
    {"Reykjavik", 64.15f, -21.94f},  {"Paris", 48.86f, 2.35f},        {"New York", 40.71f, -74.01f},
    {"Mexico City", 19.43f, -99.13f}, {"Manaus", -3.12f, -60.02f},     {"Nairobi", -1.29f, 36.82f},
    {"Cape Town", -33.92f, 18.42f},  {"Mumbai", 19.08f, 72.88f},      {"Beijing", 39.90f, 116.40f},
    {"Tokyo", 35.68f, 139.69f},      {"Sydney", -33.87f, 151.21f},    {"Honolulu", 21.31f, -157.86f},
    {"Anchorage", 61.22f, -149.90f}, {"Suva", -18.14f, 178.44f},      {"McMurdo", -77.85f, 166.67f},
    {"North Pole", 90.0f, 0.0f},     {"South Pole", -90.0f, 0.0f},
};
// Runs eastward over the date line, where the sign flips between 180.0 and -179.9, with closer
// steps near the line.
const float kDateLine[] = {178.0f, 179.0f, 179.5f, 179.9f, 180.0f, -179.9f, -179.5f, -179.0f, -178.0f};
constexpr float kDateLineLat = 10.0f;

// Drops the folder, since the demo prints it once at the top.
std::string base(const std::string &path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

// Settles all option mistakes before anything is written, then writes the set, lists its files and
// prints commands that can be pasted as they stand, with the real paths filled in.
int run_make_sample(int argc, char **argv) {
    CLI::App app{kMakeSampleDescription, "getanc make-sample"};
    prepare_app(app, kMakeSampleUsage);
    std::string dir, resolution = "1";
    app.add_option("DIR", dir, "the folder to write into")->type_name("");
    app.add_option("--resolution", resolution,
                   "1 (default) or 0.25: the grid of the meteorological near-real-time files (0.25: "
                   "721 x 1440, the largest the cache holds); the climatology and ozone files stay at 1 degree")
        ->type_name("R");
    // A code of 0 or more means the command ends here with that exit code; a negative one means
    // carry on.
    if (const int code = parse_command_line(app, argc, argv); code >= 0) return code;
    bool quarter = false;
    // Compared as text, not as a number: 1.0 and .25 are accepted, 1.00 and 0.250 are not.
    if (resolution == "1" || resolution == "1.0")
        quarter = false;
    else if (resolution == "0.25" || resolution == ".25")
        quarter = true;
    else
        throw UsageError("--resolution: expected 1 or 0.25, got '" + resolution + "'");
    // DIR is not marked as required to CLI11, so a missing argument arrives here as an empty
    // string and gets this message.
    if (dir.empty()) throw UsageError("the folder is missing: getanc make-sample DIR");
    SampleSet set;
    // Exceptions from the writer are rethrown as Failure with their text kept, because that is how
    // a subcommand reports a failed run as opposed to wrong usage.
    try {
        set = write_sample_set(dir, quarter);
    } catch (const std::exception &e) {
        throw Failure(e.what());
    }
    std::printf("wrote %zu files into %s:\n", set.listing.size(), dir.c_str());
    for (const auto &line : set.listing) std::printf("%s\n", line.c_str());
    // The paths below must follow the order of the placeholders: the climatology, three
    // meteorological files, three ozone files, the correction file. The compiler cannot be relied
    // on to notice two paths swapped.
    std::printf("\ntry:\n"
                "  getanc sample --parm press --file1 %s --date 2004-200 --point 48.86,2.35\n"
                "  getanc sample --parm press --file1 %s --file2 %s --file3 %s --date 2004-200 "
                "--time 09:00:00 --point 48.86,2.35\n"
                "  getanc map --parm ozone --file1 %s --file2 %s --file3 %s --ozone-correction %s "
                "--date 2004-200 --time 09:00:00 --png ozone.png\n",
                set.climatology.c_str(), set.met[1].c_str(), set.met[2].c_str(), set.met[3].c_str(),
                set.ozone[0].c_str(), set.ozone[1].c_str(), set.ozone[2].c_str(),
                set.ozone_correction.c_str());
    return kExitOk;
}

// Writes a sample set, then samples the same points twice for each of the six parameters, once
// from the climatology and once from three near-real-time files, and prints both side by side. A
// sampling failure throws and so ends the run at that parameter, after the tables already printed.
int run_demo(int argc, char **argv) {
    CLI::App app{kDemoDescription, "getanc demo"};
    prepare_app(app, kDemoUsage);
    std::string dir;
    bool keep = false;
    app.add_option("--dir", dir, "write the sample set into DIR and keep it")->type_name("DIR");
    app.add_flag("--keep", keep, "keep the temporary folder");
    if (const int code = parse_command_line(app, argc, argv); code >= 0) return code;
    // A folder named by the user is not removed: keep is set, and temporary stays false as well.
    if (!dir.empty()) keep = true;
    bool temporary = false;
    if (dir.empty()) {
        // A closed pipe (getanc demo | head) must not end the process before the
        // temporary folder is removed: writes then fail instead.
        std::signal(SIGPIPE, SIG_IGN);
        // mkdtemp replaces the six X in place, so the template has to be a writable string ending
        // in them. Afterwards tmpl holds the name of the folder it created.
        std::string tmpl = (std::filesystem::temp_directory_path() / "getanc-demo-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) throw Failure("cannot create a temporary folder");
        dir = tmpl;
        temporary = true;
    }
    // Removes the temporary folder on every way out unless asked to keep it.
    struct Cleanup {
        std::string dir;
        bool active;
        ~Cleanup() {
            if (active) {
                // The overload with an error code does not throw for file system errors; an
                // exception leaving this destructor would end the process. A folder that cannot be
                // removed is left behind silently.
                std::error_code ec;
                std::filesystem::remove_all(dir, ec);
            }
        }
    } cleanup{dir, temporary && !keep};

    // The cleanup object already exists here, so a set that is only half written when the writer
    // throws is removed too.
    SampleSet set;
    try {
        set = write_sample_set(dir, false);
    } catch (const std::exception &e) {
        throw Failure(e.what());
    }
    std::printf("getanc demo: a synthetic sample set in %s%s\n", dir.c_str(),
                cleanup.active ? " (removed at the end; --keep keeps it)" : "");
    for (const auto &line : set.listing) std::printf("%s\n", line.c_str());

    // 9 h is 32400000 ms. Both requests and the printed heading use this one value.
    const int32_t msec = 9 * 3600000;
    std::printf("\nEvery parameter sampled on %s at %s UTC:\n"
                "  climatology:    %s (the month's mean)\n"
                "  near-real-time: %s, %s, %s (ozone: %s, %s, %s with %s)\n"
                "  flag 1: all four grid corners of a file were missing and the parameter's\n"
                "  default took their place (clim/nrt); unc: the near-real-time uncertainty.\n",
                date_text(set.year, set.day).c_str(), time_text(msec).c_str(), base(set.climatology).c_str(),
                base(set.met[1]).c_str(), base(set.met[2]).c_str(), base(set.met[3]).c_str(),
                base(set.ozone[0]).c_str(), base(set.ozone[1]).c_str(), base(set.ozone[2]).c_str(),
                base(set.ozone_correction).c_str());

    // Parallel vectors: index k joins a point's name and position with its results in the table
    // below.
    std::vector<float> lat, lon;
    std::vector<std::string> names;
    for (const Place &p : kPlaces) {
        lat.push_back(p.lat);
        lon.push_back(p.lon);
        names.push_back(p.name);
    }
    // Taken before the date line points are added, this marks where they begin. With 17 places,
    // rows 0 to 16 are places and rows 17 to 25 lie on the date line.
    const std::size_t nplaces = names.size();
    for (float l : kDateLine) {
        lat.push_back(kDateLineLat);
        lon.push_back(l);
        names.push_back("");
    }

    for (int parm = 0; parm < 6; ++parm) {
        Request clim;
        clim.parm = static_cast<int16_t>(parm);
        clim.file1 = set.climatology;
        clim.year = static_cast<int16_t>(set.year);
        // Equal first and last days describe an observation that does not cross midnight.
        clim.day = clim.end_day = static_cast<int16_t>(set.day);
        clim.msec = msec;
        // The copy carries parameter, date and time over, so the two columns differ only in their
        // files. It must be made after those fields are set.
        Request nrt = clim;
        // Parameter 4 is ozone, which has daily files of its own and is the one that takes the
        // correction file.
        if (parm == 4) {
            nrt.file1 = set.ozone[0];
            nrt.file2 = set.ozone[1];
            nrt.file3 = set.ozone[2];
            nrt.ozone_correction = set.ozone_correction;
        } else {
            nrt.file1 = set.met[1];
            nrt.file2 = set.met[2];
            nrt.file3 = set.met[3];
        }
        Samples sc, sn;
        // Standard output may be buffered; flushing puts the text so far ahead of anything that
        // sampling writes by another route, such as standard error.
        std::fflush(stdout);
        // The second request is not run when the first fails, and the message does not tell which
        // of the two it was.
        if (!sample_points(clim, lat, lon, sc) || !sample_points(nrt, lat, lon, sn))
            throw Failure(std::string("sampling ") + kParms[parm].name + " failed");
        const ParmInfo &p = kParms[parm];
        std::printf("\n%s: %s (%s)\n", p.name, p.title, p.unit);
        // These widths mirror the row format below and have to change with it. The flags column is
        // five wide to match the climatology flag, a slash and the near-real-time flag.
        std::printf("  %-12s %7s %8s %12s %15s %8s %5s\n", "place", "lat", "lon", "climatology",
                    "near-real-time", "unc", "flags");
        for (std::size_t k = 0; k < lat.size(); ++k) {
            if (k == nplaces) std::printf("  across the date line at %g degrees latitude:\n", kDateLineLat);
            // Each star takes p.decimals, so value and uncertainty are shown with the precision
            // set for the parameter.
            std::printf("  %-12s %7.2f %8.2f %12.*f %15.*f %8.*f %3d/%d\n", names[k].c_str(), lat[k], lon[k],
                        p.decimals, sc.value[k], p.decimals, sn.value[k], p.decimals, sn.uncert[k],
                        sc.flag[k], sn.flag[k]);
        }
    }
    return kExitOk;
}

}  // namespace cli
