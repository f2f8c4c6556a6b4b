// The fields of a source file as its format reader lists them (netCDF/Zarr in
// cf_reader.cpp, GRIB in grib_reader.cpp): each variable on a regular
// latitude/longitude grid with its names, units, level, time steps and the
// layout's geometry, read one time step at a time into doubles (unpacked, NaN
// where missing) in the layout's order. The parameter table (parameters.cpp)
// maps them to the library's parameters. Includes no netCDF or ecCodes header.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sources/source.hpp"

namespace getanc::sources {

struct Field {
    std::string name;           // netCDF variable name, GRIB shortName
    std::string standard_name;  // CF standard_name, empty when none
    std::string units;          // the units text, empty when none
    std::string level;          // GRIB "heightAboveGround 10", "surface", ...; empty for netCDF
    long param_id = 0;          // GRIB paramId, 0 for netCDF
    files::GridRecord grid;
    std::vector<TimeStep> steps;
};

class FieldFile {
public:
    virtual ~FieldFile() = default;
    const std::vector<Field> &fields() const { return fields_; }
    const files::FileIdentity &identity() const { return identity_; }
    // A product named by the file's own attributes ("ERA5", "MERRA-2", ...), or empty.
    const std::string &product_hint() const { return product_hint_; }
    // Variables that are on the grid but cannot be read, with the reason (a
    // Zarr codec that is not decoded, say): (name, message naming the file).
    const std::vector<std::pair<std::string, std::string>> &refused() const { return refused_; }
    // Time step `step` of field `field`: rows x cols doubles in the layout's
    // order (rows north to south, columns west to east), NaN where missing.
    // False with a message naming the file in *why.
    virtual bool read(std::size_t field, std::size_t step, std::vector<double> &out,
                      std::string *why) = 0;

protected:
    std::vector<Field> fields_;
    files::FileIdentity identity_;
    std::string product_hint_;
    std::vector<std::pair<std::string, std::string>> refused_;
};

// The readers take over fd, the descriptor open_source opened `path` with
// (closed by them on every path), and read the file it is of.
// CF netCDF or, for a directory, a Zarr store through netCDF-C. Null with *why.
std::unique_ptr<FieldFile> open_cf(const std::string &path, int fd, bool zarr, std::string *why);
// A GRIB file through ecCodes. Null with *why.
std::unique_ptr<FieldFile> open_grib(const std::string &path, int fd, std::string *why);

// The layout's axis of a regular coordinate axis: rows (or columns) in the
// layout's order, and the GridRecord fields they give. Shared by the readers.
struct AxisOrder {
    bool reversed = false;  // the source runs opposite to the layout
    float step = 0;         // positive
    float first = 0;        // sw_lat (the southernmost) or sw_lon (the westernmost)
};
// Latitudes (any order); false with the reason in *why (irregular, beyond the poles).
bool latitude_order(const std::vector<double> &lat, AxisOrder *out, std::string *why);
// Longitudes (any order, 0..360 or -180..180, a closing column or none); false
// when irregular or spanning more than a turn.
bool longitude_order(const std::vector<double> &lon, AxisOrder *out, std::string *why);

// Relative humidity (%) derived as parameters.cpp does it, limited to 0..100:
// from 2 m temperature and dew point (degrees Celsius), and from specific
// humidity (kg/kg), temperature (degrees Celsius) and pressure (hPa).
double rh_from_dew_point(double t_c, double td_c);
double rh_from_specific(double q, double t_c, double p_hpa);

// The CF time units "UNIT since DATE" of a calendar: seconds per UNIT and the
// date's seconds since 1970 UTC; false with the reason (another calendar, a
// unit that is not a time, a date that cannot be read).
bool parse_cf_time(const std::string &units, const std::string &calendar, double *unit_seconds,
                   double *epoch, std::string *why);

}  // namespace getanc::sources
