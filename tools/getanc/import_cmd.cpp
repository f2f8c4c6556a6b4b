// getanc import: CF netCDF fields (reanalyses, forecasts) into ancillary files.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "importer.hpp"
#include "options.hpp"
#include "output_file.hpp"
#include "progress.hpp"

namespace {

// Runs the command that turns gridded netCDF fields into HDF4 ancillary files. The command line
// fills an importer::Options, whose callbacks for notes, progress and temporary files refer to
// locals of run_import and so must not be called after it returns. One call of
// importer::import_files then does the conversion, and what it returns is printed as one line per
// written file. Usage errors, exceptions from the import and a failed flush of standard output end
// in a nonzero exit code.
const char *const kDescription =
    "Imports CF-convention netCDF fields (netCDF-4 or netCDF-3) into the library's\n"
    "HDF4 ancillary layout: one near-real-time file per time step, met_YYYYDDD_HHMMSS.hdf\n"
    "with the winds, pressure, water and humidity and ozone_YYYYDDD_HHMMSS.hdf with\n"
    "the ozone, or with --climatology one climatology_YYYY-YYYY.hdf of monthly means.\n"
    "Variables are found by CF standard_name, then by common names (u10, v10, sp, msl,\n"
    "tcwv, tco3, r, ...); units are converted with UDUNITS-2 (1 DU = 2.1415e-5 kg m-2\n"
    "= 4.4615e-4 mol m-2 of ozone). Rows are ordered north to south and columns\n"
    "rotated to run from -180 to 180; fill values, NaN and values outside a\n"
    "parameter's valid range are marked missing. The chosen variables are described\n"
    "on standard error, the files written on standard output.";

}  // namespace

int run_import(int argc, char **argv) {
    CLI::App app(kDescription, "getanc import");
    cli::prepare_app(app, "Usage: getanc import FILE.nc... --out DIR [OPTIONS]");
    std::vector<std::string> inputs;
    std::vector<std::string> maps;
    std::optional<std::string> level;
    importer::Options opt;
    bool quiet = false;
    app.add_option("FILE", inputs, "CF netCDF input files")->required()->check(CLI::ExistingFile);
    app.add_option("--out", opt.out_dir, "folder for the files written (created when missing)")->required();
    // One value per --map, so that an input file named after it is not taken as a second mapping.
    app.add_option("--map", maps, "PARM=VARIABLE: take VARIABLE for PARM (z_wind, m_wind, press, p_water, "
                                  "ozone, rel_hum); repeatable")
        ->allow_extra_args(false);
    app.add_option("--level", level, "level of variables with a vertical axis, e.g. 850hPa or 2m (default: "
                                     "the level nearest the surface)");
    app.add_flag("--mslp", opt.mslp, "mean sea level pressure in place of surface pressure");
    app.add_option("--coarsen", opt.coarsen, "average N x N blocks (grids beyond 721 x 1441 need it)")
        ->check(CLI::Range(1, 64));
    app.add_flag("--climatology", opt.climatology, "write a monthly-mean climatology of a multi-year monthly input");
    app.add_flag("-q,--quiet", quiet, "do not describe the variables chosen");
    // A code of 0 or more ends the command here with that exit code; a negative one means that the
    // options were read and the run goes on.
    if (const int code = cli::parse_command_line(app, argc, argv); code >= 0) return code;
    try {
        for (const std::string &m : maps) {
            const auto eq = m.find('=');
            const int parm = eq == std::string::npos ? -1 : importer::parm_code(m.substr(0, eq));
            // Without '=' parm is already -1, so eq + 1 is not evaluated on npos. An empty
            // variable is refused too: for "press=" eq is 5 and eq + 1 equals the size, 6.
            if (parm < 0 || eq + 1 >= m.size()) {
                throw CLI::ValidationError("--map", "'" + m + "' is not PARM=VARIABLE with PARM one of z_wind, "
                                                    "m_wind, press, p_water, ozone, rel_hum");
            }
            opt.map[parm] = m.substr(eq + 1);
        }
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "getanc import: %s\n", e.what());
        return cli::kExitUsage;
    }
    opt.level = level;
    // A bar on a terminal, for runs of 8 steps or more.
    cli::ProgressLine progress;
    if (!quiet) opt.note = [&](const std::string &s) { progress.note("getanc import: " + s); };
    opt.progress = [&](std::size_t done, std::size_t total) {
        if (total >= 8) progress.draw(cli::ProgressLine::bar(done, total));
    };
    // The file being written is removed when a signal stops the import.
    int temporary_slot = -1;
    // At most one path is registered at a time: the slot of the previous one is given back before
    // a new one is taken, and -1 stands for no slot.
    opt.temporary = [&](const std::string &path, bool in_use) {
        cli::unregister_temporary(temporary_slot);
        temporary_slot = in_use ? cli::register_temporary(path) : -1;
    };
    try {
        const auto written = importer::import_files(inputs, opt);
        // The bar is ended before the result lines, which may go to the same terminal.
        progress.finish();
        for (const auto &w : written) {
            std::string parms;
            for (int p : w.parms) parms += std::string(parms.empty() ? "" : " ") + importer::parm_name(p);
            std::printf("wrote %s  %s  %s  %zu x %zu\n", w.path.c_str(), w.time.c_str(), parms.c_str(), w.rows,
                        w.cols);
        }
        // Output is buffered, so a write error may show up only at the flush; it makes the exit
        // code 1 although the files were written.
        return std::fflush(stdout) == 0 ? 0 : 1;
    } catch (const std::exception &e) {
        progress.note(std::string("getanc import: ") + e.what());
        return 1;
    }
}
