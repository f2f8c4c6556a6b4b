// The parameter table of the sources: which field of a source file gives each
// library parameter (by CF standard_name, then by the sources' own names), its
// units converted with UDUNITS-2 to the library's, the pressure taken by
// default per product, relative humidity derived where a source has none; and
// open_source, which picks the format reader. docs/sources.md holds the same
// table. No netCDF, ecCodes or HDF4 header here.
#include <fcntl.h>
#include <sys/stat.h>
#include <udunits2.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>

#include "getanc.h"
#include "sources/fields.hpp"

namespace getanc::sources {

namespace {

// ---- The table -------------------------------------------------------------

// What one quantity is found by: CF standard names, then variable names of
// netCDF sources and GRIB shortNames, in order.
struct Names {
    std::vector<std::string> standard_names;
    std::vector<std::string> names;
};

struct ParmDef {
    const char *name;
    const char *unit;  // the library's unit, as UDUNITS-2 reads it
    float min, max;    // the layout's valid range
    Names source;
};

// Parameters 0..5 (GETANC_Z_WIND .. GETANC_REL_HUM); pressure's entry is the
// sea-level one, kSurfacePressure the other.
const ParmDef kParms[6] = {
    {"z_wind", "m s-1", -40, 40,
     {{"eastward_wind"}, {"u10", "U10M", "10u", "u10m", "uas", "UGRD_10maboveground"}}},
    {"m_wind", "m s-1", -40, 40,
     {{"northward_wind"}, {"v10", "V10M", "10v", "v10m", "vas", "VGRD_10maboveground"}}},
    {"press", "hPa", 850, 1084,
     {{"air_pressure_at_mean_sea_level", "air_pressure_at_sea_level"},
      {"msl", "SLP", "prmsl", "PRMSL_meansealevel", "mslp", "psl"}}},
    {"p_water", "kg m-2", 0, 200,
     {{"atmosphere_mass_content_of_water_vapor", "lwe_thickness_of_atmosphere_mass_content_of_water_vapor"},
      {"tcwv", "TQV", "pwat", "prw", "PWAT_entireatmosphere_consideredasasinglelayer_"}}},
    {"ozone", "DU", 80, 600,
     {{"atmosphere_mass_content_of_ozone", "atmosphere_mole_content_of_ozone",
       "equivalent_thickness_at_stp_of_atmosphere_ozone_content"},
      {"tco3", "TO3", "tozne", "gtco3", "TOZNE_entireatmosphere_consideredasasinglelayer_"}}},
    {"rel_hum", "%", 0, 100,
     {{"relative_humidity"}, {"r2", "2r", "RH2M", "hurs", "rh2m", "RH_2maboveground"}}},
};

const Names kSurfacePressure = {{"surface_air_pressure"}, {"sp", "PS", "ps", "PRES_surface"}};
// The inputs of a derived relative humidity.
const Names kTemperature2m = {{"air_temperature"}, {"t2m", "2t", "T2M", "tas", "TMP_2maboveground"}};
const Names kDewPoint2m = {{"dew_point_temperature"}, {"d2m", "2d", "D2M", "DPT_2maboveground"}};
const Names kSpecificHumidity2m = {{"specific_humidity"}, {"QV2M", "2sh", "huss", "q2m", "SPFH_2maboveground"}};

// The pressure each product gives by default: sea-level pressure (its valid
// range, 850 to 1084 hPa, is the layout's; a surface pressure over high
// ground falls below it and is marked missing). A file without it gives its
// surface pressure instead, said in pressure_taken() and the grid's `how`.
struct ProductDefault {
    const char *product;
    PressureChoice pressure;
};
const ProductDefault kProductDefaults[] = {
    {"ERA5", PressureChoice::SeaLevel},  {"MERRA-2", PressureChoice::SeaLevel},
    {"GFS", PressureChoice::SeaLevel},   {"ECMWF open data", PressureChoice::SeaLevel},
    {"ECMWF", PressureChoice::SeaLevel}, {"CF", PressureChoice::SeaLevel},
    {"GRIB", PressureChoice::SeaLevel},
};

// ---- Units through UDUNITS-2 ------------------------------------------------

// The Dobson unit of the library (the layout's importer uses the same):
// 1 DU = 2.1415e-5 kg m-2 of ozone = 4.4615e-4 mol m-2 = 1e-5 m of pure ozone
// at standard temperature and pressure. UDUNITS-2's own "DU" is replaced.
constexpr double kDuKgPerM2 = 2.1415e-5;
constexpr double kDuMolPerM2 = 4.4615e-4;
constexpr double kDuMetres = 1e-5;

struct UnitFree {
    void operator()(ut_unit *u) const { ut_free(u); }
};
using UnitPtr = std::unique_ptr<ut_unit, UnitFree>;

// The unit system, read once; UDUNITS-2's parser is not thread-safe, so
// parsing and converter making run under its lock (converting does not).
struct UnitSystem {
    ut_system *system = nullptr;
    UnitPtr du_mass, du_mol, du_depth;
    std::mutex lock;
    std::string failure;
};

UnitSystem &units() {
    static UnitSystem *u = [] {
        auto *s = new UnitSystem;  // kept for the life of the process
        ut_set_error_message_handler(ut_ignore);
        s->system = ut_read_xml(nullptr);
        if (!s->system) {
            s->failure = "cannot read the UDUNITS-2 unit database";
            return s;
        }
        auto scaled = [&](double factor, const char *base) {
            UnitPtr b(ut_parse(s->system, base, UT_ASCII));
            return UnitPtr(b ? ut_scale(factor, b.get()) : nullptr);
        };
        s->du_mass = scaled(kDuKgPerM2, "kg m-2");
        s->du_mol = scaled(kDuMolPerM2, "mol m-2");
        s->du_depth = scaled(kDuMetres, "m");
        if (!s->du_mass || !s->du_mol || !s->du_depth) {
            s->failure = "UDUNITS-2 cannot form the Dobson unit";
            return s;
        }
        // A source's "DU" or "Dobsons" is the amount-of-substance face.
        for (ut_encoding enc : {UT_ASCII, UT_LATIN1, UT_UTF8}) {
            for (const char *name : {"dobson", "dobsons", "Dobson", "Dobsons"}) {
                ut_unmap_name_to_unit(s->system, name, enc);
                ut_map_name_to_unit(name, enc, s->du_mol.get());
            }
            ut_unmap_symbol_to_unit(s->system, "DU", enc);
            ut_map_symbol_to_unit("DU", enc, s->du_mol.get());
        }
        return s;
    }();
    return *u;
}

// One conversion of values from a source's unit to the library's.
class Conversion {
public:
    double operator()(double v) const {
        return cv_ ? cv_convert_double(static_cast<cv_converter *>(cv_.get()), v) : v;
    }
    std::shared_ptr<void> cv_;
    std::string text;  // "'Pa' -> hPa"
};

std::string normalise_unit(const std::string &u) {
    if (u == "fraction" || u == "(0 - 1)" || u == "0-1" || u == "(0-1)") return "1";
    if (u == "kg kg**-1" || u == "kg kg-1" || u == "kg/kg") return "1";
    return u;
}

// A relative humidity is a fraction or a percentage; UDUNITS-2 reduces a mass
// or mole ratio to the same 1, so these are told apart by their text.
bool plain_ratio(const std::string &unit) {
    return unit == "%" || unit == "1" || unit == "percent" || unit == "fraction" || unit == "(0 - 1)" ||
           unit == "0-1" || unit == "(0-1)";
}

// From `unit` to `target` ("DU" for ozone, any UDUNITS-2 unit else); nullopt
// with the reason in *why.
std::optional<Conversion> conversion(const std::string &unit, const std::string &target, std::string *why) {
    UnitSystem &u = units();
    if (!u.failure.empty()) {
        *why = u.failure;
        return std::nullopt;
    }
    if (unit.empty()) {
        *why = "it has no units (wanted " + target + ")";
        return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(u.lock);
    UnitPtr from(ut_parse(u.system, normalise_unit(unit).c_str(), UT_UTF8));
    if (!from) {
        *why = "unit '" + unit + "' is not known to UDUNITS-2 (wanted " + target + ")";
        return std::nullopt;
    }
    std::vector<const ut_unit *> tos;
    UnitPtr parsed;
    if (target == "DU") {
        tos = {u.du_mol.get(), u.du_mass.get(), u.du_depth.get()};
    } else {
        parsed.reset(ut_parse(u.system, target.c_str(), UT_ASCII));
        tos = {parsed.get()};
    }
    for (const ut_unit *to : tos) {
        if (!to || !ut_are_convertible(from.get(), to)) continue;
        cv_converter *cv = ut_get_converter(from.get(), const_cast<ut_unit *>(to));
        if (!cv) break;
        Conversion c;
        c.cv_ = std::shared_ptr<void>(cv, [](void *p) { cv_free(static_cast<cv_converter *>(p)); });
        c.text = "'" + unit + "' -> " + target;
        return c;
    }
    *why = "unit '" + unit + "' cannot be converted to " + target;
    return std::nullopt;
}

// ---- Relative humidity ------------------------------------------------------

// Saturation vapour pressure over water, hPa, of a temperature in degrees
// Celsius, by the Magnus form with the constants of Alduchov and Eskridge
// (1996): e_s(T) = 6.1094 exp(17.625 T / (T + 243.04)).
constexpr double kMagnusA = 6.1094, kMagnusB = 17.625, kMagnusC = 243.04;
double saturation_hpa(double t_c) { return kMagnusA * std::exp(kMagnusB * t_c / (t_c + kMagnusC)); }

}  // namespace

// Relative humidity (%) from 2 m temperature and dew point (degrees Celsius):
// 100 e_s(Td) / e_s(T), limited to 0..100.
double rh_from_dew_point(double t_c, double td_c) {
    const double rh = 100.0 * std::exp(kMagnusB * td_c / (td_c + kMagnusC) - kMagnusB * t_c / (t_c + kMagnusC));
    return std::fmin(100.0, std::fmax(0.0, rh));
}

// Relative humidity (%) from specific humidity (kg/kg), temperature (degrees
// Celsius) and pressure (hPa): the vapour pressure e = q p / (0.622 + 0.378 q)
// (0.622 the ratio of the molar masses of water and dry air) against e_s(T),
// limited to 0..100.
double rh_from_specific(double q, double t_c, double p_hpa) {
    const double e = q * p_hpa / (0.622 + 0.378 * q);
    const double rh = 100.0 * e / saturation_hpa(t_c);
    return std::fmin(100.0, std::fmax(0.0, rh));
}

namespace {

// ---- The source ---------------------------------------------------------------

enum class How { Direct, FromDewPoint, FromSpecific };

struct Plan {
    int16_t parameter = 0;
    How how = How::Direct;
    std::size_t field[3] = {0, 0, 0};
    Conversion conv[3];
};

// The first field a name list finds: by standard_name, then by name.
std::optional<std::size_t> find_field(const FieldFile &f, const Names &n) {
    for (const std::string &sn : n.standard_names)
        for (std::size_t k = 0; k < f.fields().size(); ++k)
            if (f.fields()[k].standard_name == sn) return k;
    for (const std::string &name : n.names)
        for (std::size_t k = 0; k < f.fields().size(); ++k)
            if (f.fields()[k].name == name) return k;
    return std::nullopt;
}

// Why a name list found nothing: a refused variable of one of its names, or
// the names looked for.
std::string not_found(const FieldFile &f, const Names &n, const char *what) {
    for (const auto &[name, reason] : f.refused())
        for (const std::string &want : n.names)
            if (name == want) return reason;
    std::string s = std::string("the file holds no ") + what + " (";
    for (std::size_t k = 0; k < n.names.size(); ++k) s += (k ? ", " : "") + n.names[k];
    if (!n.standard_names.empty()) s += "; standard_name " + n.standard_names[0];
    return s + ")";
}

bool same_steps(const Field &a, const Field &b) {
    if (a.steps.size() != b.steps.size() || !files::same_bits(a.grid, b.grid)) return false;
    for (std::size_t k = 0; k < a.steps.size(); ++k) {
        const TimeStep &x = a.steps[k], &y = b.steps[k];
        if (x.valid_time != y.valid_time || x.lead_seconds != y.lead_seconds || x.tier != y.tier) return false;
    }
    return true;
}

class FieldSource final : public Source {
public:
    FieldSource(const std::string &path, Form form, std::unique_ptr<FieldFile> file)
        : file_(std::move(file)) {
        path_ = path;
        form_ = form;
        identity_ = file_->identity();
    }
    void plan(const OpenOptions &options);
    bool read(int16_t parameter, std::size_t step, float *values, uint8_t *qc, std::string *why) override;

private:
    void add(Plan p, const Field &grid_of, std::string variables, std::string how) {
        SourceGrid g;
        g.parameter = p.parameter;
        g.variables = std::move(variables);
        g.how = std::move(how);
        g.grid = grid_of.grid;
        g.steps = grid_of.steps;
        grids_.push_back(std::move(g));
        plans_.push_back(std::move(p));
    }
    void refuse(int16_t parameter, std::string reason) {
        unavailable_.push_back({parameter, path_ + ": " + parameter_name(parameter) + ": " + reason});
    }
    bool direct(int16_t parameter, const Names &names, const char *what, std::string *reason);

    std::unique_ptr<FieldFile> file_;
    std::vector<Plan> plans_;
};

std::string product_of(const FieldFile &f, Form form) {
    if (!f.product_hint().empty()) {
        if (f.product_hint() == "ECMWF") {
            // ECMWF GRIB of forecast steps is taken as the open data's.
            for (const Field &x : f.fields())
                for (const TimeStep &s : x.steps)
                    if (s.kind == StepKind::Forecast) return "ECMWF open data";
        }
        return f.product_hint();
    }
    for (const Field &x : f.fields()) {
        if (x.name == "U10M" || x.name == "SLP" || x.name == "TQV" || x.name == "TO3") return "MERRA-2";
        if (x.name == "u10" || x.name == "tcwv" || x.name == "tco3" || x.name == "d2m" ||
            x.name == "msl")
            return "ERA5";
    }
    return form == Form::Grib ? "GRIB" : "CF";
}

bool FieldSource::direct(int16_t parameter, const Names &names, const char *what, std::string *reason) {
    const auto k = find_field(*file_, names);
    if (!k) {
        *reason = not_found(*file_, names, what);
        return false;
    }
    const Field &f = file_->fields()[*k];
    std::string w;
    auto conv = conversion(f.units, kParms[parameter].unit, &w);
    if (!conv) {
        *reason = "variable " + f.name + ": " + w;
        return false;
    }
    if (parameter == GETANC_REL_HUM && !plain_ratio(f.units)) {
        *reason = "variable " + f.name + ": unit '" + f.units + "' is not a fraction or a percentage";
        return false;
    }
    Plan p;
    p.parameter = parameter;
    p.field[0] = *k;
    p.conv[0] = *conv;
    add(std::move(p), f, f.name, f.name + ": " + conv->text);
    return true;
}

void FieldSource::plan(const OpenOptions &options) {
    product_ = product_of(*file_, form_);
    for (int16_t parm : {GETANC_Z_WIND, GETANC_M_WIND, GETANC_P_WATER, GETANC_OZONE}) {
        static const char *const kWhat[] = {"10 m zonal wind", "10 m meridional wind", "", "total column water vapour",
                                            "total column ozone"};
        std::string reason;
        if (!direct(parm, kParms[parm].source, kWhat[parm], &reason)) refuse(parm, reason);
    }

    // Pressure: the caller's choice, else the product's default with the other
    // pressure when the file lacks it.
    PressureChoice choice = options.pressure;
    bool chosen = choice != PressureChoice::Default;
    if (!chosen) {
        choice = PressureChoice::SeaLevel;
        for (const ProductDefault &d : kProductDefaults)
            if (product_ == d.product) choice = d.pressure;
    }
    const Names &sea = kParms[GETANC_PRESS].source;
    std::string r1, r2;
    const bool sea_first = choice == PressureChoice::SeaLevel;
    if (direct(GETANC_PRESS, sea_first ? sea : kSurfacePressure, sea_first ? "sea-level pressure" : "surface pressure",
               &r1)) {
        pressure_taken_ = sea_first ? "sea level" : "surface";
    } else if (!chosen && direct(GETANC_PRESS, sea_first ? kSurfacePressure : sea,
                                 sea_first ? "surface pressure" : "sea-level pressure", &r2)) {
        pressure_taken_ = sea_first ? "surface" : "sea level";
        grids_.back().how += std::string(" (") + (sea_first ? "surface" : "sea-level") + " pressure: " + r1 + ")";
    } else {
        refuse(GETANC_PRESS, chosen ? r1 : r1 + "; " + r2);
    }

    // Relative humidity: the source's own, else from 2 m temperature and dew
    // point, else from 2 m specific humidity, temperature and surface pressure.
    std::string rh_reason;
    if (!direct(GETANC_REL_HUM, kParms[GETANC_REL_HUM].source, "2 m relative humidity", &rh_reason)) {
        const auto t = find_field(*file_, kTemperature2m);
        const auto td = find_field(*file_, kDewPoint2m);
        const auto q = find_field(*file_, kSpecificHumidity2m);
        const auto ps = find_field(*file_, kSurfacePressure);
        std::string w;
        const auto &fs = file_->fields();
        if (t && td) {
            auto ct = conversion(fs[*t].units, "degC", &w);
            auto cd = ct ? conversion(fs[*td].units, "degC", &w) : std::nullopt;
            if (!ct || !cd) {
                refuse(GETANC_REL_HUM, rh_reason + "; derived: " + w);
            } else if (!same_steps(fs[*t], fs[*td])) {
                refuse(GETANC_REL_HUM, rh_reason + "; " + fs[*t].name + " and " + fs[*td].name +
                                                " differ in grid or time steps");
            } else {
                Plan p;
                p.parameter = GETANC_REL_HUM;
                p.how = How::FromDewPoint;
                p.field[0] = *t;
                p.field[1] = *td;
                p.conv[0] = *ct;
                p.conv[1] = *cd;
                add(std::move(p), fs[*t], fs[*t].name + "," + fs[*td].name,
                    "derived from " + fs[*t].name + " and " + fs[*td].name +
                        " (Magnus, Alduchov and Eskridge 1996: 6.1094 hPa, 17.625, 243.04 degC)");
            }
        } else if (t && q && ps) {
            auto ct = conversion(fs[*t].units, "degC", &w);
            auto cq = ct ? conversion(fs[*q].units, "1", &w) : std::nullopt;
            auto cp = cq ? conversion(fs[*ps].units, "hPa", &w) : std::nullopt;
            if (!cp) {
                refuse(GETANC_REL_HUM, rh_reason + "; derived: " + w);
            } else if (!same_steps(fs[*t], fs[*q]) || !same_steps(fs[*t], fs[*ps])) {
                refuse(GETANC_REL_HUM, rh_reason + "; " + fs[*q].name + ", " + fs[*t].name + " and " +
                                                fs[*ps].name + " differ in grid or time steps");
            } else {
                Plan p;
                p.parameter = GETANC_REL_HUM;
                p.how = How::FromSpecific;
                p.field[0] = *t;
                p.field[1] = *q;
                p.field[2] = *ps;
                p.conv[0] = *ct;
                p.conv[1] = *cq;
                p.conv[2] = *cp;
                add(std::move(p), fs[*t], fs[*q].name + "," + fs[*t].name + "," + fs[*ps].name,
                    "derived from " + fs[*q].name + ", " + fs[*t].name + " and " + fs[*ps].name +
                        " (e = q p / (0.622 + 0.378 q); Magnus, Alduchov and Eskridge 1996)");
            }
        } else {
            refuse(GETANC_REL_HUM, rh_reason + "; nor 2 m temperature with dew point or specific humidity "
                                                    "(t2m/d2m, T2M/QV2M with PS) to derive it from");
        }
    }
}

bool FieldSource::read(int16_t parameter, std::size_t step, float *values, uint8_t *qc, std::string *why) {
    std::size_t k = 0;
    while (k < plans_.size() && plans_[k].parameter != parameter) ++k;
    if (k == plans_.size()) {
        *why = path_ + ": " + parameter_name(parameter) + " is not given by this file";
        for (const Unavailable &u : unavailable_)
            if (u.parameter == parameter) *why = u.reason;
        return false;
    }
    const Plan &p = plans_[k];
    const SourceGrid &g = grids_[k];
    if (step >= g.steps.size()) {
        *why = path_ + ": " + parameter_name(parameter) + " has no time step " + std::to_string(step);
        return false;
    }
    const std::size_t n = static_cast<std::size_t>(g.grid.rows) * static_cast<std::size_t>(g.grid.cols);
    const int inputs = p.how == How::Direct ? 1 : p.how == How::FromDewPoint ? 2 : 3;
    std::vector<double> in[3];
    for (int i = 0; i < inputs; ++i) {
        if (!file_->read(p.field[i], step, in[i], why)) return false;
        if (in[i].size() != n) {
            *why = path_ + ": " + parameter_name(parameter) + ": a grid of another size than listed was read";
            return false;
        }
    }
    const ParmDef &def = kParms[parameter];
    for (std::size_t j = 0; j < n; ++j) {
        double v = std::numeric_limits<double>::quiet_NaN();
        switch (p.how) {
        case How::Direct:
            v = p.conv[0](in[0][j]);
            break;
        case How::FromDewPoint:
            if (!std::isnan(in[0][j]) && !std::isnan(in[1][j])) v = rh_from_dew_point(p.conv[0](in[0][j]), p.conv[1](in[1][j]));
            break;
        case How::FromSpecific:
            if (!std::isnan(in[0][j]) && !std::isnan(in[1][j]) && !std::isnan(in[2][j]))
                v = rh_from_specific(p.conv[1](in[1][j]), p.conv[0](in[0][j]), p.conv[2](in[2][j]));
            break;
        }
        // As the layout's grids hold them: a missing value, or one outside the
        // parameter's valid range, is marked missing and set just below the range.
        const float f = static_cast<float>(v);
        if (std::isnan(v) || !(f >= def.min && f <= def.max)) {
            values[j] = def.min - 1.0f;
            qc[j] = kQcMissing;
        } else {
            values[j] = f;
            qc[j] = 0;
        }
    }
    return true;
}

}  // namespace

const char *parameter_name(int16_t parameter) {
    return parameter >= 0 && parameter < 6 ? kParms[parameter].name : "?";
}

const SourceGrid *Source::grid_of(int16_t parameter) const {
    for (const SourceGrid &g : grids_)
        if (g.parameter == parameter) return &g;
    return nullptr;
}

std::unique_ptr<Source> open_source(const std::string &path, const OpenOptions &options, std::string *why) {
    // One descriptor for the whole life of the source: the format is told from
    // its first bytes and the reader takes it over.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        *why = path + ": cannot be opened: " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    std::unique_ptr<FieldFile> file;
    Form form = Form::NetCDF;
    if (S_ISDIR(st.st_mode)) {
        struct stat z {};
        if (::fstatat(fd, ".zgroup", &z, 0) != 0 && ::fstatat(fd, ".zarray", &z, 0) != 0) {
            *why = path + ": a directory that is not a Zarr store (no .zgroup)";
            ::close(fd);
            return nullptr;
        }
        form = Form::Zarr;
        file = open_cf(path, fd, true, why);
    } else {
        // GRIB by the "GRIB" of a message in the first kilobyte (a bulletin
        // header may come before it); netCDF-C for anything else.
        char head[1024];
        const ssize_t n = ::pread(fd, head, sizeof head, 0);
        bool grib = false;
        const bool netcdf = n >= 4 && (std::memcmp(head, "CDF", 3) == 0 || std::memcmp(head, "\x89HDF", 4) == 0);
        for (ssize_t k = 0; !netcdf && k + 4 <= n; ++k) grib = grib || std::memcmp(head + k, "GRIB", 4) == 0;
        form = grib ? Form::Grib : Form::NetCDF;
        file = grib ? open_grib(path, fd, why) : open_cf(path, fd, false, why);
    }
    if (!file) return nullptr;
    auto src = std::make_unique<FieldSource>(path, form, std::move(file));
    src->plan(options);
    if (src->grids().empty()) {
        *why = path + ": holds none of the library's parameters";
        for (const Unavailable &u : src->unavailable()) *why += "; " + u.reason.substr(path.size() + 2);
        return nullptr;
    }
    return src;
}

}  // namespace getanc::sources
