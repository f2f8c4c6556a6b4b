// The importer's plan and its run: which variable gives which parameter, how its
// values are unpacked, masked and converted, where its rows and columns go, and
// which files come out. netCDF is reached through nc_input, units through
// units, HDF4 through the writer; this file includes none of those libraries.
#include "importer.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include "grid.hpp"
#include "nc_input.hpp"
#include "units.hpp"
#include "writer.hpp"

namespace importer {

namespace {

namespace fs = std::filesystem;

// Turns netCDF inputs into HDF4 ancillary files in two passes. Planning picks a variable for each
// parameter an input offers and records in a Source how to read, mask, unpack, convert and reorder
// it; a problem found there throws ImportError before output starts. The run then reads one field
// at a time through that Source, turns it into layout values and quality bytes, and writes either
// one file per time and kind or a single twelve-month climatology. Sources point into the open
// inputs and their variables, so the inputs must stay alive and their source lists unchanged until
// the last file is written.
constexpr std::size_t kMaxRows = 721;   // the library's grid cache
// A global 0.25 degree grid with both poles and a repeated edge column just fits: 180 / 0.25 + 1 =
// 721 rows and 360 / 0.25 + 1 = 1441 columns.
constexpr std::size_t kMaxCols = 1441;
constexpr uint8_t kQcMissing = 20;
// This and kRelHum are indices into kParms, so they must move with the table if its order changes.
constexpr int kOzone = 4;
constexpr int kRelHum = 5;

// What the planner needs to recognise a parameter and what layout_values needs to range-check it.
// The limits apply after conversion to the layout's unit, not to the numbers in the input.
struct ParmDef {
    const char *name;
    Quantity quantity;
    float min, max;  // valid range of the layout, in its unit
    std::vector<std::string> standard_names;
    std::vector<std::string> names;  // common variable names, most likely first
};

// The position in this table is the parameter code used throughout, from --map keys to the writer.
// Besides kOzone and kRelHum, choose() relies on it with a literal 2 for press, so rows cannot be
// reordered on their own.
const ParmDef kParms[6] = {
    {"z_wind", Quantity::Speed, -40, 40, {"eastward_wind"},
     {"u10", "U10M", "u10m", "uas", "10u", "UGRD_10maboveground", "U10", "u"}},
    {"m_wind", Quantity::Speed, -40, 40, {"northward_wind"},
     {"v10", "V10M", "v10m", "vas", "10v", "VGRD_10maboveground", "V10", "v"}},
    {"press", Quantity::Pressure, 850, 1084, {"surface_air_pressure"},
     {"sp", "ps", "PS", "PSFC", "surface_pressure", "PRES_surface", "pres"}},
    {"p_water", Quantity::WaterColumn, 0, 200,
     {"atmosphere_mass_content_of_water_vapor", "lwe_thickness_of_atmosphere_mass_content_of_water_vapor"},
     {"tcwv", "TQV", "prw", "pwat", "PWAT_entireatmosphere_consideredasasinglelayer_", "tpw", "pr_wtr", "TPW"}},
    {"ozone", Quantity::OzoneColumn, 80, 600,
     {"atmosphere_mass_content_of_ozone", "atmosphere_mole_content_of_ozone",
      "equivalent_thickness_at_stp_of_atmosphere_ozone_content"},
     {"tco3", "TO3", "toz", "gtco3", "TOZNE_entireatmosphere_consideredasasinglelayer_", "total_ozone",
      "ozone"}},
    {"rel_hum", Quantity::Percent, 0, 100, {"relative_humidity"},
     {"hurs", "rh2m", "RH2M", "r2", "RH_2maboveground", "rh", "RH", "r", "relhum"}},
};

// With the mslp option these two lists replace those of press in choose(); the unit and the valid
// range of press still apply.
const std::vector<std::string> kMslpStandardNames = {"air_pressure_at_mean_sea_level", "air_pressure_at_sea_level"};
const std::vector<std::string> kMslpNames = {"msl", "mslp", "MSL", "psl", "SLP", "slp", "PRMSL_meansealevel", "prmsl"};

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF, which a plain char above 127 can be.
std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string base_name(const std::string &path) { return fs::path(path).filename().string(); }

// Nine significant digits without trailing zeros, so a level reads 1000 or 0.25 in messages.
std::string num(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

// ---- Coordinates -----------------------------------------------------------

enum class Role { Lat, Lon, Time, Other };

bool one_of(const std::string &s, std::initializer_list<const char *> list) {
    for (const char *x : list)
        if (s == x) return true;
    return false;
}

// Decides what a dimension is from its coordinate variable's attributes first and from its name
// last. The name counts only when there is no standard_name: a dimension called lat whose
// coordinate says grid_latitude, with plain degrees as its unit, is not taken for a latitude.
Role role_of(const NcInput &in, int dim) {
    const NcVar *c = in.coordinate(dim);
    const std::string dname = lower(in.dims()[static_cast<std::size_t>(dim)].name);
    if (!c) {
        // A dimension named like a horizontal axis but without coordinates is refused outright,
        // since its grid could not be placed. Any other dimension without coordinates is merely
        // Other, and dims_of decides whether it matters.
        if (one_of(dname, {"lat", "latitude", "lon", "longitude"})) {
            throw ImportError(in.path() + ": dimension " + in.dims()[static_cast<std::size_t>(dim)].name +
                              " has no coordinate variable");
        }
        return Role::Other;
    }
    const std::string sn = in.text_attr(c, "standard_name").value_or("");
    const std::string units = lower(in.text_attr(c, "units").value_or(""));
    const std::string axis = in.text_attr(c, "axis").value_or("");
    // The units were lowercased above, so these spellings also match degrees_N or degreeN.
    if (sn == "latitude" || one_of(units, {"degrees_north", "degree_north", "degree_n", "degrees_n", "degreen",
                                           "degreesn"}) ||
        (sn.empty() && one_of(dname, {"lat", "latitude"})))
        return Role::Lat;
    if (sn == "longitude" || one_of(units, {"degrees_east", "degree_east", "degree_e", "degrees_e", "degreee",
                                            "degreese"}) ||
        (sn.empty() && one_of(dname, {"lon", "longitude"})))
        return Role::Lon;
    if (units.find(" since ") != std::string::npos || sn == "time" || axis == "T") return Role::Time;
    return Role::Other;
}

// ---- Time --------------------------------------------------------------------

struct Stamp {
    int year = 0, month = 0, mday = 0, doy = 0;
    int32_t msec = 0;
};

// Splits milliseconds since 1970 into a UTC calendar date, a day of the year counted from 1 and
// the milliseconds within that day.
Stamp stamp_of(int64_t ms) {
    using namespace std::chrono;
    const int64_t day_ms = 86400000;
    int64_t days = ms / day_ms, rest = ms % day_ms;
    // Integer division truncates toward zero, so times before 1970 need a borrow. For ms = -1,
    // days is 0 and rest is -1; the fix-up gives day -1 and 86399999, which is 1969-12-31
    // 23:59:59.999.
    if (rest < 0) {
        rest += day_ms;
        days -= 1;
    }
    const sys_days d{std::chrono::days{days}};
    const year_month_day ymd{d};
    Stamp s;
    s.year = static_cast<int>(ymd.year());
    s.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    s.mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    // Day 1 is 1 January, hence the + 1: 18 July 2004 lies 199 days after 1 January and becomes
    // day 200.
    s.doy = static_cast<int>((d - sys_days{ymd.year() / January / 1}).count()) + 1;
    // The remainder is below 86400000, well within 32 bits.
    s.msec = static_cast<int32_t>(rest);
    return s;
}

std::string stamp_text(const Stamp &s) {
    char buf[64];
    const int32_t sec = s.msec / 1000;
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", s.year, s.month, s.mday, sec / 3600,
                  sec / 60 % 60, sec % 60);
    std::string out = buf;
    // Milliseconds are shown only when there are some, so whole seconds keep the short form.
    if (s.msec % 1000 != 0) {
        std::snprintf(buf, sizeof buf, ".%03d", s.msec % 1000);
        out += buf;
    }
    return out;
}

// ---- One parameter from one input ---------------------------------------------

struct Source {
    int parm = 0;
    NcInput *in = nullptr;
    const NcVar *var = nullptr;
    std::size_t lat_pos = 0, lon_pos = 0;
    std::optional<std::size_t> time_pos;
    // One entry per dimension of the variable. It holds the chosen level where there is one and 0
    // elsewhere; read_field works on a copy and sets the time index there.
    std::vector<std::size_t> start;  // indices of the other dimensions
    double scale = 1, offset = 0;
    // Compared with the data before scale and offset are applied, as are the valid limits below.
    // For an unsigned variable all of them have already been shifted to their unsigned values.
    std::vector<double> missing;     // raw values that mark missing points
    std::optional<double> valid_min, valid_max;
    int unsigned_bits = 0;           // "_Unsigned" on a signed integer type
    Conversion conv;
    AxisPlan lat, lon;               // rows and columns to read
    AxisPlan out_lat, out_lon;       // the grid written (after --coarsen)
    std::vector<int64_t> times;      // milliseconds since 1970 per time index
};

// Owns the open file that its sources point to. The NcInput sits on the heap, so those pointers
// survive when an Input is moved within a vector.
struct Input {
    std::unique_ptr<NcInput> nc;
    std::vector<Source> sources;
};

// Builds the Sources of an input without reading any data field; only coordinates and attributes
// are read. It keeps references to the units and the options, which must outlive it.
class Planner {
public:
    Planner(const Units &units, const Options &opt) : units_(units), opt_(opt) {}

    // An input need not hold all six parameters: those not found are skipped, and only an input
    // that yields none is refused. Once a variable has been chosen, however, any problem in
    // describing it stops the whole import.
    void plan(Input &input) {
        NcInput &in = *input.nc;
        for (int parm = 0; parm < 6; ++parm) {
            const NcVar *var = choose(in, parm);
            if (!var) continue;
            input.sources.push_back(describe(in, parm, *var));
        }
        if (input.sources.empty()) {
            throw ImportError(in.path() + ": no variable found for any parameter (z_wind, m_wind, press, "
                              "p_water, ozone, rel_hum); name one with --map PARM=VARIABLE");
        }
    }

private:
    const Units &units_;
    const Options &opt_;

    void note(const std::string &s) const {
        if (opt_.note) opt_.note(s);
    }

    struct Dims {
        std::optional<std::size_t> lat, lon, time, vertical;
    };

    // Sorts the variable's dimensions into roles, as positions within v.dims and not as file
    // dimension ids. At most one of each role is allowed, because read_field can address just one
    // index beside the two horizontal axes and the time.
    Dims dims_of(const NcInput &in, const NcVar &v) const {
        Dims d;
        for (std::size_t k = 0; k < v.dims.size(); ++k) {
            const std::string what = in.path() + ": variable " + v.name;
            switch (role_of(in, v.dims[k])) {
            case Role::Lat:
                if (d.lat) throw ImportError(what + " has two latitude dimensions");
                d.lat = k;
                break;
            case Role::Lon:
                if (d.lon) throw ImportError(what + " has two longitude dimensions");
                d.lon = k;
                break;
            case Role::Time:
                if (d.time) throw ImportError(what + " has two time dimensions");
                d.time = k;
                break;
            case Role::Other:
                // A dimension of length 1, such as a single height of 10 m, needs no choice: its
                // index stays 0 and it is not counted as vertical. Only a longer one has to have a
                // level chosen.
                if (in.dims()[static_cast<std::size_t>(v.dims[k])].size > 1) {
                    if (d.vertical) throw ImportError(what + " has more than one dimension beside time, latitude and longitude");
                    d.vertical = k;
                }
                break;
            }
        }
        return d;
    }

    // Filters the candidates for choose(), so that a one-dimensional or text variable that happens
    // to carry a matching name is passed over.
    bool has_grid(const NcInput &in, const NcVar &v) const {
        if (!v.numeric || v.dims.size() < 2) return false;
        try {
            const Dims d = dims_of(in, v);
            return d.lat && d.lon;
        } catch (const ImportError &) {
            return true;  // a grid, but a bad one: the description says why
        }
    }

    bool has_level(const NcInput &in, const NcVar &v) const {
        try {
            return dims_of(in, v).vertical.has_value();
        } catch (const ImportError &) {
            // The malformed grid is reported later by describe(), which calls dims_of again
            // without catching.
            return false;
        }
    }

    // Finds the variable for a parameter: an explicit --map entry wins, then the standard name,
    // then the common names. Returns null when nothing fits, which leaves the parameter out for
    // this input.
    const NcVar *choose(const NcInput &in, int parm) const {
        const ParmDef &def = kParms[parm];
        const auto &standard_names = (parm == 2 && opt_.mslp) ? kMslpStandardNames : def.standard_names;
        const auto &names = (parm == 2 && opt_.mslp) ? kMslpNames : def.names;
        // The mapping applies to each input in turn, so the named variable has to exist in every
        // one of them. It is not tested for a grid here; describe() does that and gives the reason
        // for a refusal.
        if (auto it = opt_.map.find(parm); it != opt_.map.end()) {
            const NcVar *v = in.var(it->second);
            if (!v) throw ImportError(in.path() + ": --map " + def.name + "=" + it->second + ": no such variable");
            note(in.path() + ": " + def.name + " <- " + v->name + " (--map)");
            return v;
        }
        // Candidates by standard name, then by common name; among them a
        // single-level field, unless a level was named for relative humidity.
        const bool want_level = parm == kRelHum && opt_.level.has_value();
        // The preference for or against levels is soft: if no candidate matches it, the first is
        // returned. A humidity found only on pressure levels is thus still chosen without --level,
        // and choose_level then settles the level.
        auto pick = [&](const std::vector<const NcVar *> &cands) -> const NcVar * {
            if (cands.empty()) return nullptr;
            for (const NcVar *v : cands)
                if (has_level(in, *v) == want_level) return v;
            return cands.front();
        };
        std::vector<const NcVar *> by_standard;
        for (const std::string &sn : standard_names)
            for (const NcVar &v : in.vars())
                if (in.text_attr(&v, "standard_name").value_or("") == sn && has_grid(in, v)) by_standard.push_back(&v);
        // Several fields of one standard name (a 10 m wind beside a 100 m one):
        // common names first.
        std::stable_sort(by_standard.begin(), by_standard.end(), [&](const NcVar *a, const NcVar *b) {
            auto rank = [&](const NcVar *v) {
                // A name that is not in the list gets the list's length as its rank and so sorts
                // last. For z_wind, u10 has rank 0 while u100 gets 8, behind the last listed name
                // u at 7; the stable sort keeps file order among equals.
                auto it = std::find(names.begin(), names.end(), v->name);
                return it - names.begin();
            };
            return rank(a) < rank(b);
        });
        if (const NcVar *v = pick(by_standard)) {
            note(in.path() + ": " + def.name + " <- " + v->name + " (standard_name " +
                 in.text_attr(v, "standard_name").value_or("") + ")");
            return v;
        }
        std::vector<const NcVar *> by_name;
        for (const std::string &n : names)
            if (const NcVar *v = in.var(n); v && has_grid(in, *v)) by_name.push_back(v);
        // Spelling without regard to case is tried only when no exact name gave a grid, so an
        // exact match wins over a variant. Names such as U10M and u10m are equal here and may add
        // one variable twice, which does no harm because pick returns a single one.
        if (by_name.empty()) {
            for (const std::string &n : names)
                for (const NcVar &v : in.vars())
                    if (lower(v.name) == lower(n) && has_grid(in, v)) by_name.push_back(&v);
        }
        if (const NcVar *v = pick(by_name)) {
            note(in.path() + ": " + def.name + " <- " + v->name + " (by name)");
            return v;
        }
        return nullptr;
    }

    // Coordinates can be packed like data, so levels, latitudes, longitudes and times all go
    // through here before their values are compared or converted.
    std::vector<double> unpack_coord(const NcInput &in, const NcVar &c) const {
        std::vector<double> v = in.read_all(c);
        const double scale = in.num_attr(c, "scale_factor").value_or(std::vector<double>{1.0})[0];
        const double offset = in.num_attr(c, "add_offset").value_or(std::vector<double>{0.0})[0];
        for (double &x : v) x = x * scale + offset;
        return v;
    }

    // Returns the index along the vertical dimension at position pos. A level named by the user
    // must be present; without one, the level nearest the surface is taken where the coordinate's
    // unit tells which that is.
    std::size_t choose_level(const NcInput &in, const NcVar &v, std::size_t pos) const {
        const int dim = v.dims[pos];
        const std::string what = in.path() + ": variable " + v.name;
        const NcVar *c = in.coordinate(dim);
        const std::string dname = in.dims()[static_cast<std::size_t>(dim)].name;
        if (!c) throw ImportError(what + ": dimension " + dname + " has no coordinate variable to choose a level by");
        const std::vector<double> levels = unpack_coord(in, *c);
        const std::string cunits = in.text_attr(c, "units").value_or("");
        std::string list;
        for (double l : levels) list += (list.empty() ? "" : ", ") + num(l);
        list += cunits.empty() ? "" : " " + cunits;
        if (opt_.level) {
            const std::string &text = *opt_.level;
            char *end = nullptr;
            const double want = std::strtod(text.c_str(), &end);
            // strtod leaves end at the start when it reads no number, and it accepts inf and nan,
            // which could not match a level sensibly; both cases are refused.
            if (end == text.c_str() || !std::isfinite(want)) throw ImportError("--level " + text + ": not a number");
            std::string unit(end);
            // What follows the number is its unit, as in "850 hPa". If only blanks follow,
            // find_first_not_of returns npos and the erase empties the string, so the level is
            // taken to be in the coordinate's own unit.
            unit.erase(0, unit.find_first_not_of(' '));
            // The levels are converted to the user's unit and not the other way round: with a
            // coordinate in Pa and "850 hPa", 85000 becomes 850 and is compared with 850. The note
            // still reports the level in the file's unit.
            std::vector<double> in_unit = levels;
            if (!unit.empty()) {
                if (cunits.empty()) throw ImportError(what + ": the levels of " + dname + " have no units to compare " + text + " with");
                const Conversion conv = units_.between(cunits, unit);
                for (double &l : in_unit) l = conv(l);
            }
            for (std::size_t k = 0; k < in_unit.size(); ++k) {
                // The tolerance is relative above 1 and absolute below it, so that rounding in the
                // conversion does not hide a level: 0.00085 for 850, but 1e-6 for 0.
                if (std::abs(in_unit[k] - want) <= 1e-6 * std::max(1.0, std::abs(want))) {
                    note(what + ": level " + num(levels[k]) + (cunits.empty() ? "" : " " + cunits) + " of " + dname);
                    return k;
                }
            }
            throw ImportError(what + ": no level " + text + " among " + dname + " (" + list + ")");
        }
        std::size_t best = 0;
        // The unit tells which way is down: the largest pressure is the lowest level, while for a
        // height or depth it is the value closest to 0. Other units, such as a bare level number,
        // give no direction, so the user has to choose.
        if (!cunits.empty() && units_.convertible(cunits, "Pa")) {
            for (std::size_t k = 1; k < levels.size(); ++k)
                if (levels[k] > levels[best]) best = k;
        } else if (!cunits.empty() && units_.convertible(cunits, "m")) {
            for (std::size_t k = 1; k < levels.size(); ++k)
                if (std::abs(levels[k]) < std::abs(levels[best])) best = k;
        } else {
            throw ImportError(what + " has " + std::to_string(levels.size()) + " levels (" + list +
                              "); name one with --level");
        }
        note(what + ": level " + num(levels[best]) + " " + cunits + " of " + dname + ", the nearest the surface");
        return best;
    }

    // Gives one time per step of the variable, or a single one when the variable has no time
    // dimension. read_field uses the position in this list as the time index, so the order of the
    // coordinate is kept.
    std::vector<int64_t> times_of(const NcInput &in, const NcVar &v, const Dims &d) const {
        const NcVar *tv = nullptr;
        if (d.time) {
            tv = in.coordinate(v.dims[*d.time]);
        } else {
            // A single time as a scalar coordinate.
            std::vector<std::string> names;
            // The CF coordinates attribute lists auxiliary coordinates separated by blanks. Those
            // names are tried before the usual ones, because they are tied to this variable and a
            // general time variable may not be.
            if (auto coords = in.text_attr(&v, "coordinates")) {
                std::size_t p = 0;
                while (p < coords->size()) {
                    const std::size_t q = coords->find(' ', p);
                    names.push_back(coords->substr(p, q == std::string::npos ? std::string::npos : q - p));
                    if (q == std::string::npos) break;
                    p = q + 1;
                }
            }
            names.insert(names.end(), {"time", "valid_time", "t"});
            for (const std::string &n : names) {
                const NcVar *c = in.var(n);
                if (c && c->numeric && c->dims.empty() &&
                    in.text_attr(c, "units").value_or("").find(" since ") != std::string::npos) {
                    tv = c;
                    break;
                }
            }
        }
        const std::string what = in.path() + ": variable " + v.name;
        if (!tv) throw ImportError(what + " has no CF time (a coordinate with units 'UNIT since DATE')");
        const std::string calendar = lower(in.text_attr(tv, "calendar").value_or("standard"));
        // Calendars such as noleap or 360_day count different days for the same number and would
        // give wrong dates, so they are refused rather than approximated. A missing attribute
        // means standard, as in CF.
        if (!one_of(calendar, {"standard", "gregorian", "proleptic_gregorian"})) {
            throw ImportError(in.path() + ": calendar '" + calendar + "' of " + tv->name +
                              " is not supported (standard, gregorian or proleptic_gregorian)");
        }
        const std::string tunits = in.text_attr(tv, "units").value_or("");
        Conversion conv;
        try {
            conv = units_.time_axis(tunits);
        } catch (const ImportError &e) {
            throw ImportError(in.path() + ": " + tv->name + ": " + e.what());
        }
        std::vector<int64_t> out;
        for (double t : unpack_coord(in, *tv)) {
            const double s = conv(t);
            // The library's calendar makes every fourth year a leap year: right
            // from 1901 to 2099 only.
            if (!std::isfinite(s) || s < -2177452800.0 || s >= 4102444800.0) {
                throw ImportError(in.path() + ": " + tv->name + " holds a time outside the years 1901 to 2099");
            }
            // Rounding instead of truncating matters for times held as fractions of a day: one
            // third of a day may come out as 28799.9999999 s and must still give 28800000 ms, or
            // it would no longer share a file with the same time from another input.
            out.push_back(static_cast<int64_t>(std::llround(s * 1000.0)));
        }
        return out;
    }

    // Gathers and checks everything needed to read the variable later, in the order dimensions,
    // axes, size, packing, unit and time. After it returns, the run can use the Source without
    // looking at attributes again.
    Source describe(NcInput &in, int parm, const NcVar &v) const {
        const ParmDef &def = kParms[parm];
        const std::string what = in.path() + ": variable " + v.name;
        Source s;
        s.parm = parm;
        s.in = &in;
        s.var = &v;
        const Dims d = dims_of(in, v);
        if (!d.lat || !d.lon) {
            throw ImportError(what + " has no latitude and longitude coordinate axes (a curvilinear or "
                              "projected grid cannot be imported)");
        }
        s.lat_pos = *d.lat;
        s.lon_pos = *d.lon;
        s.time_pos = d.time;
        // Zero is also the right index for dimensions of length 1, and the horizontal and time
        // entries are set in read_field.
        s.start.assign(v.dims.size(), 0);
        if (d.vertical) s.start[*d.vertical] = choose_level(in, v, *d.vertical);

        const NcVar *latv = in.coordinate(v.dims[s.lat_pos]);
        const NcVar *lonv = in.coordinate(v.dims[s.lon_pos]);
        s.lat = latitude_plan(unpack_coord(in, *latv), in.path() + ": latitude " + latv->name);
        s.lon = longitude_plan(unpack_coord(in, *lonv), in.path() + ": longitude " + lonv->name);
        s.out_lat = s.lat;
        s.out_lon = s.lon;
        const std::size_t n = opt_.coarsen;
        if (n > 1) {
            // Both axes need at least one whole block, since partial blocks are dropped and the
            // result would otherwise have no rows or no columns.
            if (s.lat.coord.size() < n || s.lon.coord.size() < n) {
                throw ImportError(what + ": the grid of " + std::to_string(s.lat.coord.size()) + " x " +
                                  std::to_string(s.lon.coord.size()) + " is smaller than one block of --coarsen " +
                                  std::to_string(n));
            }
            s.out_lat = coarsen(s.lat, n);
            s.out_lon = coarsen(s.lon, n);
        }
        const std::size_t rows = s.out_lat.coord.size(), cols = s.out_lon.coord.size();
        // The limit is tested on the grid to be written, so a finer input is accepted once its
        // blocks are averaged. A grid of 1801 x 3600 gives 900 x 1800 with --coarsen 2, still too
        // large, but 600 x 1200 with 3.
        if (rows > kMaxRows || cols > kMaxCols) {
            throw ImportError(what + ": a grid of " + std::to_string(rows) + " x " + std::to_string(cols) +
                              " points is larger than the 721 x 1441 the library holds; average blocks with "
                              "--coarsen N");
        }

        s.scale = in.num_attr(v, "scale_factor").value_or(std::vector<double>{1.0})[0];
        s.offset = in.num_attr(v, "add_offset").value_or(std::vector<double>{0.0})[0];
        if (auto f = in.fill_value(v)) s.missing.push_back(*f);
        if (auto m = in.num_attr(v, "missing_value")) s.missing.insert(s.missing.end(), m->begin(), m->end());
        // A separate valid_min or valid_max read below replaces the matching end of this range.
        if (auto r = in.num_attr(v, "valid_range"); r && r->size() == 2) {
            s.valid_min = (*r)[0];
            s.valid_max = (*r)[1];
        }
        if (auto r = in.num_attr(v, "valid_min")) s.valid_min = (*r)[0];
        if (auto r = in.num_attr(v, "valid_max")) s.valid_max = (*r)[0];
        if (lower(in.text_attr(&v, "_Unsigned").value_or("")) == "true") s.unsigned_bits = in.signed_bits(v);
        // Fill values and valid ranges are stored like the data: unsigned too.
        auto as_unsigned = [&](double &x) {
            // Adds 2^bits to undo the signed reading: with 8 bits a stored -1 means 255. A fill
            // value of -1 and the data holding it must both become 255, or the comparison in
            // read_field would miss it.
            if (s.unsigned_bits > 0 && x < 0) x += std::ldexp(1.0, s.unsigned_bits);
        };
        for (double &m : s.missing) as_unsigned(m);
        if (s.valid_min) as_unsigned(*s.valid_min);
        if (s.valid_max) as_unsigned(*s.valid_max);

        const auto unit = in.text_attr(&v, "units");
        // A unit is required even where the numbers would look plausible, because nothing else
        // tells apart, for instance, Pa and hPa.
        if (!unit || unit->empty()) throw ImportError(what + " has no units; its unit cannot be converted to " + layout_unit(def.quantity));
        try {
            s.conv = units_.to_layout(*unit, def.quantity);
        } catch (const ImportError &e) {
            throw ImportError(what + ": " + e.what());
        }
        s.times = times_of(in, v, d);
        std::string how = s.conv.text();
        if (s.scale != 1 || s.offset != 0) how += ", unpacked";
        for (const std::string &note_text : {s.lat.note, s.lon.note})
            if (!note_text.empty()) how += ", " + note_text;
        if (n > 1) how += ", " + std::to_string(n) + " x " + std::to_string(n) + " block means";
        note(what + ": " + how + "; " + std::to_string(s.times.size()) + " time step(s), " + std::to_string(rows) +
             " x " + std::to_string(cols) + " points");
        return s;
    }
};

// ---- Reading and converting one field ---------------------------------------------

Grid read_field(const Source &s, std::size_t t, std::size_t coarsen_n) {
    const NcInput &in = *s.in;
    const NcVar &v = *s.var;
    std::vector<std::size_t> start = s.start, count(v.dims.size(), 1);
    const std::size_t nlat = s.lat.index.size(), nlon_in = in.dims()[static_cast<std::size_t>(v.dims[s.lon_pos])].size;
    const std::size_t nlat_in = in.dims()[static_cast<std::size_t>(v.dims[s.lat_pos])].size;
    start[s.lat_pos] = 0;
    // The whole input extent of both axes is read, and rows and columns are picked out in memory,
    // since the plans may reverse or rotate them. All other counts stay 1, which makes the result
    // a plain two-dimensional array.
    count[s.lat_pos] = nlat_in;
    start[s.lon_pos] = 0;
    count[s.lon_pos] = nlon_in;
    if (s.time_pos) start[*s.time_pos] = t;
    const std::vector<double> raw = in.read(v, start, count);
    const bool lat_first = s.lat_pos < s.lon_pos;
    Grid g;
    g.rows = nlat;
    g.cols = s.lon.index.size();
    g.v.resize(g.rows * g.cols);
    for (std::size_t i = 0; i < g.rows; ++i) {
        const std::size_t r = s.lat.index[i];
        for (std::size_t j = 0; j < g.cols; ++j) {
            const std::size_t c = s.lon.index[j];
            // The data come in the file's dimension order, with the later dimension varying
            // fastest. With 3 latitudes and 4 longitudes, row 2 and column 1 is element 2 * 4 + 1
            // = 9 when latitude comes first, and 1 * 3 + 2 = 5 when longitude does.
            double x = raw[lat_first ? r * nlon_in + c : c * nlat_in + r];
            if (s.unsigned_bits > 0 && x < 0) x += std::ldexp(1.0, s.unsigned_bits);
            // A NaN fill value equals nothing, itself included, so the comparison below cannot
            // find it; this test does.
            bool missing = std::isnan(x);
            for (double m : s.missing) missing = missing || x == m;
            if (s.valid_min && x < *s.valid_min) missing = true;
            if (s.valid_max && x > *s.valid_max) missing = true;
            g.v[i * g.cols + j] = missing ? std::nan("") : s.conv(x * s.scale + s.offset);
        }
    }
    if (coarsen_n > 1) g = coarsen(g, coarsen_n);
    return g;
}

// The layout's values and quality bytes: ozone rounded to whole Dobson units
// (stored as int16), missing and out-of-range points marked QC_MISSING and
// given the value just below the valid range.
void layout_values(const Grid &g, int parm, std::vector<float> &values, std::vector<uint8_t> &qc) {
    const ParmDef &def = kParms[parm];
    values.resize(g.v.size());
    qc.resize(g.v.size());
    for (std::size_t k = 0; k < g.v.size(); ++k) {
        double v = g.v[k];
        // Rounding comes before the range check, so ozone of 79.6 becomes 80 and is kept, while
        // 600.5 becomes 601 and is marked missing.
        if (parm == kOzone) v = std::round(v);
        const float f = static_cast<float>(v);
        // The negated form also rejects anything that fails both comparisons, and the check is
        // made on the float that would be stored.
        if (std::isnan(v) || !(f >= def.min && f <= def.max)) {
            // Gives 79 for ozone and -41 for the winds, so a missing point can be told from a
            // valid one by its value alone. The climatology depends on that, as it does not keep
            // the quality bytes.
            values[k] = def.min - 1.0f;
            qc[k] = kQcMissing;
        } else {
            values[k] = f;
            qc[k] = 0;
        }
    }
}

// Describes the written grid by its south-west corner. Rows run north to south and columns west to
// east, so that corner is the last latitude and the first longitude.
writer::Geometry geometry_of(const Source &s) {
    writer::Geometry g;
    g.rows = static_cast<int32_t>(s.out_lat.coord.size());
    g.cols = static_cast<int32_t>(s.out_lon.coord.size());
    g.lat_step = static_cast<float>(s.out_lat.step);
    g.lon_step = static_cast<float>(s.out_lon.step);
    g.sw_lat = static_cast<float>(s.out_lat.coord.back());
    g.sw_lon = static_cast<float>(s.out_lon.coord.front());
    return g;
}

// Compares the grids as written, after averaging. Axes match when each coordinate agrees within a
// ten-thousandth of the step, 0.000025 degrees on a 0.25 degree grid, which lets float and double
// coordinates of the same grid pass.
bool same_grid(const Source &a, const Source &b) {
    auto close = [](const AxisPlan &x, const AxisPlan &y) {
        if (x.coord.size() != y.coord.size()) return false;
        for (std::size_t k = 0; k < x.coord.size(); ++k)
            if (std::abs(x.coord[k] - y.coord[k]) > 1e-4 * x.step) return false;
        return true;
    };
    return close(a.out_lat, b.out_lat) && close(a.out_lon, b.out_lon);
}

// "Data Source": the inputs and variables, within the 255 characters a reader keeps.
std::string data_source(const std::vector<const Source *> &parts) {
    std::string out = "getanc import of";
    std::string last_file;
    for (const Source *s : parts) {
        const std::string f = base_name(s->in->path());
        if (f != last_file) out += (last_file.empty() ? " " : "; ") + f + ":";
        last_file = f;
        out += std::string(" ") + kParms[s->parm].name + "=" + s->var->name;
    }
    // The cut leaves 197 characters and three dots, 200 in all.
    if (out.size() > 200) out = out.substr(0, 197) + "...";
    return out;
}

// The data go to a hidden .part file in the same folder, which is renamed once complete, so a
// reader does not see a half-written file under the final name. The same folder matters because a
// rename cannot cross file systems.
void write_atomically(const fs::path &path, const writer::HdfDesc &desc, const Options &opt) {
    const fs::path tmp = path.parent_path() / ("." + path.filename().string() + ".part");
    std::error_code ec;
    // Clears what an interrupted run may have left under this name; the error code is ignored
    // because usually nothing is there.
    fs::remove(tmp, ec);
    if (opt.temporary) opt.temporary(tmp.string(), true);
    // Reports the end of the temporary file on every way out, the exceptions included. It holds
    // references and is declared after tmp, so it is destroyed before tmp is.
    struct Done {
        const Options &opt;
        const fs::path &tmp;
        ~Done() {
            if (opt.temporary) opt.temporary(tmp.string(), false);
        }
    } done{opt, tmp};
    // Cleared so that a value left by an earlier, unrelated call is not quoted as the cause of a
    // failed write.
    errno = 0;
    try {
        writer::write_hdf(tmp.string(), desc);
    } catch (const std::exception &e) {
        // HDF4 names the call that failed, not why: the system's account of the
        // last failed call (a full disk) goes with it.
        const int err = errno;
        fs::remove(tmp, ec);
        throw ImportError(std::string("writing ") + path.string() + ": " + e.what() +
                          (err != 0 ? std::string(" (") + std::strerror(err) + ")" : std::string()));
    }
    fs::rename(tmp, path, ec);
    if (ec) {
        fs::remove(tmp, ec);
        throw ImportError("cannot move the new file into place as " + path.string() + ": " + ec.message());
    }
}

std::vector<int> parms_of(const std::vector<const Source *> &parts) {
    std::vector<int> out;
    for (const Source *s : parts) out.push_back(s->parm);
    return out;
}

// ---- Near-real-time files ------------------------------------------------------

struct Step {
    const Source *source;
    std::size_t index;  // time index in the source
};

// Regroups all time steps of all inputs by output file and writes these one after another. Fields
// from different inputs meet in one file when their times agree to the millisecond.
std::vector<Written> write_steps(const std::vector<Input> &inputs, const Options &opt) {
    // (kind, time) -> the fields of that file; kind 0 met, 1 ozone.
    std::map<std::pair<int64_t, int>, std::vector<Step>> files;
    for (const Input &input : inputs)
        for (const Source &s : input.sources)
            for (std::size_t t = 0; t < s.times.size(); ++t)
                files[{s.times[t], s.parm == kOzone ? 1 : 0}].push_back(Step{&s, t});
    std::vector<Written> written;
    std::size_t done = 0;
    for (const auto &[key, steps] : files) {
        const Stamp st = stamp_of(key.first);
        std::vector<const Source *> parts;
        for (const Step &step : steps) {
            // Each field is checked against those accepted before it. This covers two inputs with
            // the same parameter as well as one input that repeats a time. The checks run file by
            // file, so files of earlier times are already in place when a later one is refused.
            for (const Source *p : parts) {
                if (p->parm == step.source->parm) {
                    throw ImportError(std::string("both ") + p->in->path() + " and " + step.source->in->path() +
                                      " give " + kParms[p->parm].name + " at " + stamp_text(st) +
                                      "; import them into different --out folders");
                }
                if (!same_grid(*p, *step.source)) {
                    throw ImportError(p->in->path() + " and " + step.source->in->path() +
                                      " have different grids at " + stamp_text(st) +
                                      "; import them into different --out folders");
                }
            }
            parts.push_back(step.source);
        }
        // Any part would do here, since all of them have just been found to share one grid.
        const writer::Geometry geom = geometry_of(*parts.front());
        writer::HdfDesc desc;
        std::vector<float> values;
        std::vector<uint8_t> qc;
        for (const Step &step : steps) {
            layout_values(read_field(*step.source, step.index, opt.coarsen), step.source->parm, values, qc);
            writer::add_nrt_grid(desc, step.source->parm, geom, values, qc);
        }
        writer::TimeRange tr;
        // The fields are valid at one instant, so the range starts and ends at the same moment.
        tr.start_year = tr.end_year = static_cast<int16_t>(st.year);
        tr.start_day = tr.end_day = static_cast<int16_t>(st.doy);
        tr.start_msec = tr.end_msec = st.msec;
        writer::add_time_attrs(desc, tr);
        writer::add_geometry_attrs(desc, geom);
        desc.set_attr("Data Source", writer::text(data_source(parts)));
        char name[64];
        const int32_t sec = st.msec / 1000;
        // The date is the year and the day of the year: 06:00 on day 200 of 2004 gives
        // met_2004200_060000.hdf.
        std::snprintf(name, sizeof name, "%s_%04d%03d_%02d%02d%02d.hdf", key.second == 1 ? "ozone" : "met", st.year,
                      st.doy, sec / 3600, sec / 60 % 60, sec % 60);
        const fs::path path = fs::path(opt.out_dir) / name;
        write_atomically(path, desc, opt);
        written.push_back(Written{path.string(), parms_of(parts), stamp_text(st),
                                  static_cast<std::size_t>(geom.rows), static_cast<std::size_t>(geom.cols)});
        if (opt.progress) opt.progress(++done, files.size());
    }
    return written;
}

// ---- Climatology ---------------------------------------------------------------

std::vector<Written> write_climatology(const std::vector<Input> &inputs, const Options &opt) {
    std::vector<const Source *> sources;
    for (const Input &input : inputs)
        for (const Source &s : input.sources) {
            for (const Source *p : sources) {
                if (p->parm == s.parm) {
                    throw ImportError(std::string("both ") + p->in->path() + " and " + s.in->path() + " give " +
                                      kParms[s.parm].name + "; a climatology takes each parameter from one input");
                }
                if (!same_grid(*p, s)) {
                    throw ImportError(p->in->path() + " and " + s.in->path() +
                                      " have different grids; a climatology file has one grid");
                }
            }
            sources.push_back(&s);
        }
    // There is at least one source: import_files refuses an empty list of inputs, and the planner
    // refuses an input without any.
    const writer::Geometry geom = geometry_of(*sources.front());
    const std::size_t npts = static_cast<std::size_t>(geom.rows) * static_cast<std::size_t>(geom.cols);
    // means[parm][month-1]: layout values of that month.
    std::map<int, std::vector<std::vector<float>>> means;
    int first_year = 9999, last_year = 0;
    std::size_t done = 0;
    const std::size_t total = 12 * sources.size();
    for (const Source *s : sources) {
        auto &months = means[s->parm];
        months.assign(12, {});
        for (int month = 1; month <= 12; ++month) {
            std::vector<double> sum(npts, 0.0);
            std::vector<uint32_t> count(npts, 0);
            std::set<int> years;
            for (std::size_t t = 0; t < s->times.size(); ++t) {
                const Stamp st = stamp_of(s->times[t]);
                if (st.month != month) continue;
                // The set serves both to detect a second step in the same month and year and to
                // count the years. Daily or hourly input is refused by this test rather than
                // averaged.
                if (!years.insert(st.year).second) {
                    throw ImportError(s->in->path() + ": " + s->var->name + " has two time steps in " +
                                      writer::month_name(month) + " " + std::to_string(st.year) +
                                      "; a climatology is made from monthly means");
                }
                // Taken over all sources together, so the years in the file name span every input
                // even if the inputs cover different periods.
                first_year = std::min(first_year, st.year);
                last_year = std::max(last_year, st.year);
                const Grid g = read_field(*s, t, opt.coarsen);
                for (std::size_t k = 0; k < npts; ++k) {
                    // Points are counted one by one, so a gap in one year does not spoil the mean:
                    // 280, missing and 300 give 290.
                    if (std::isnan(g.v[k])) continue;
                    sum[k] += g.v[k];
                    ++count[k];
                }
            }
            if (years.empty()) {
                throw ImportError(s->in->path() + ": " + s->var->name + " has no time step in " +
                                  writer::month_name(month) + "; a climatology needs all twelve months");
            }
            Grid mean;
            mean.rows = static_cast<std::size_t>(geom.rows);
            mean.cols = static_cast<std::size_t>(geom.cols);
            mean.v.resize(npts);
            for (std::size_t k = 0; k < npts; ++k)
                mean.v[k] = count[k] ? sum[k] / static_cast<double>(count[k]) : std::nan("");
            std::vector<uint8_t> qc;
            // The valid range and the rounding of ozone apply to the mean, not to the single
            // years, so rounding errors do not add up. The quality bytes are dropped here; a
            // missing point keeps only its value below the range.
            layout_values(mean, s->parm, months[static_cast<std::size_t>(month - 1)], qc);
            if (opt.note) {
                opt.note(s->in->path() + ": " + kParms[s->parm].name + " " + writer::month_name(month) + ": mean of " +
                         std::to_string(years.size()) + " year(s)");
            }
            if (opt.progress) opt.progress(++done, total);
        }
    }
    // The map is ordered by parameter code, so the list is ascending and without duplicates
    // whatever the order of the inputs.
    std::vector<int> parms;
    for (const auto &[parm, months] : means) parms.push_back(parm);
    // The callback finds its value by the same row-major rule that read_field used to fill the
    // grid. It refers to means and geom, which live until this function returns.
    writer::HdfDesc desc = writer::climatology_file(
        geom, parms, [&](int parm, int month, int32_t row, int32_t col) {
            return means[parm][static_cast<std::size_t>(month - 1)]
                        [static_cast<std::size_t>(row) * static_cast<std::size_t>(geom.cols) +
                         static_cast<std::size_t>(col)];
        });
    desc.set_attr("Data Source", writer::text(data_source(sources)));
    char name[64];
    std::snprintf(name, sizeof name, "climatology_%04d-%04d.hdf", first_year, last_year);
    const fs::path path = fs::path(opt.out_dir) / name;
    write_atomically(path, desc, opt);
    return {Written{path.string(), parms, std::to_string(first_year) + " to " + std::to_string(last_year),
                    static_cast<std::size_t>(geom.rows), static_cast<std::size_t>(geom.cols)}};
}

}  // namespace

// The comparison is exact and respects case; -1 means that the name is not a parameter.
int parm_code(const std::string &name) {
    for (int k = 0; k < 6; ++k)
        if (name == kParms[k].name) return k;
    return -1;
}

const char *parm_name(int parm) { return parm >= 0 && parm < 6 ? kParms[parm].name : "?"; }

// Plans every input before writing anything, so all files are open together during the run. The
// inputs vector is complete before the writers take pointers to its sources, and it is not changed
// afterwards.
std::vector<Written> import_files(const std::vector<std::string> &paths, const Options &opt) {
    if (paths.empty()) throw ImportError("no input file");
    // Zero has to be stopped here, because describe() and read_field() treat anything not above 1
    // as no averaging.
    if (opt.coarsen < 1) throw ImportError("--coarsen must be at least 1");
    const Units units;
    Planner planner(units, opt);
    std::vector<Input> inputs;
    inputs.reserve(paths.size());
    for (const std::string &p : paths) {
        inputs.push_back(Input{std::make_unique<NcInput>(p), {}});
        planner.plan(inputs.back());
    }
    // The folder is made only once every input has been understood, so that a
    // refused import leaves nothing behind.
    std::error_code ec;
    // The state is tested again after creation, since create_directories may report no error
    // although the path is not a usable folder.
    if (!fs::is_directory(opt.out_dir, ec)) {
        fs::create_directories(opt.out_dir, ec);
        if (ec || !fs::is_directory(opt.out_dir, ec)) throw ImportError("cannot create the output folder " + opt.out_dir);
    }
    return opt.climatology ? write_climatology(inputs, opt) : write_steps(inputs, opt);
}

}  // namespace importer
