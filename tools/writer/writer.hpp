// Writers of ancillary files for tests, benchmarks and sample data: HDF4
// near-real-time and climatology files in the library's layout, built from an
// editable description so that any attribute or data set can be left out,
// mistyped or given another rank or size; and netCDF-4 ozone correction files.
// Includes neither HDF4 nor netCDF headers. Every write throws
// std::runtime_error on failure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace writer {

// HDF4 number types (the format's codes).
enum class Type : int32_t {
    Char8 = 4,
    Float32 = 5,
    Float64 = 6,
    Int8 = 20,
    UInt8 = 21,
    Int16 = 22,
    UInt16 = 23,
    Int32 = 24,
    UInt32 = 25,
};

std::size_t type_size(Type t);

// Typed values of an attribute: `count` values of `type`, as raw bytes.
struct Value {
    Type type = Type::Int16;
    int32_t count = 0;
    std::vector<unsigned char> bytes;
};

Value i16(int16_t v);
Value u16(uint16_t v);
Value i32(int32_t v);
Value u32(uint32_t v);
Value f32(float v);
Value f64(double v);
// A text of Char8; with_nul stores a terminating NUL as part of the value.
Value text(const std::string &s, bool with_nul = false);
// Any number of values of any type (T's size must match the type's).
template <class T>
Value values(Type type, const std::vector<T> &v) {
    Value out;
    out.type = type;
    out.count = static_cast<int32_t>(v.size());
    const auto *p = reinterpret_cast<const unsigned char *>(v.data());
    out.bytes.assign(p, p + v.size() * sizeof(T));
    return out;
}

struct Attr {
    std::string name;
    Value value;
};

// A data set of any rank; bytes hold the product of dims values, row by row.
struct Dataset {
    std::string name;
    Type type = Type::Float32;
    std::vector<int32_t> dims;
    std::vector<unsigned char> bytes;
};

Dataset grid_f32(const std::string &name, int32_t rows, int32_t cols, const std::vector<float> &v);
Dataset grid_i16(const std::string &name, int32_t rows, int32_t cols, const std::vector<int16_t> &v);
Dataset grid_u8(const std::string &name, int32_t rows, int32_t cols, const std::vector<uint8_t> &v);

// A member of a vgroup: a data set of HdfDesc::datasets (by index) inserted under
// tag DFTAG_NDG (720), or DFTAG_SD (702) when as_sd; or a small vdata of its own
// (tag DFTAG_VH) named vdata_name.
struct Member {
    enum class Kind { Dataset, Vdata };
    Kind kind = Kind::Dataset;
    std::size_t dataset = 0;
    bool as_sd = false;
    std::string vdata_name;
};

struct Vgroup {
    std::string name;
    std::vector<Member> members;
};

// A whole file. Data sets are written in order (names may repeat, as in a
// climatology file), then the vgroups with their members, then the global
// attributes in order.
struct HdfDesc {
    std::vector<Attr> attrs;
    std::vector<Dataset> datasets;
    std::vector<Vgroup> vgroups;

    Attr *attr(const std::string &name);            // first of that name, or null
    void set_attr(const std::string &name, Value v); // replace, or append
    void drop_attr(const std::string &name);
    Dataset *dataset(const std::string &name);      // first of that name, or null
    // Drops the data set(s) of that name and every vgroup member that referred to them.
    void drop_dataset(const std::string &name);
};

void write_hdf(const std::string &path, const HdfDesc &desc);

// Grid geometry as the four grid attributes describe it.
struct Geometry {
    int32_t rows = 180;
    int32_t cols = 360;
    float lat_step = 1.0f;
    float lon_step = 1.0f;
    float sw_lat = -89.5f;
    float sw_lon = -179.5f;
};
Geometry geometry_1deg();      // 180 x 360, -89.5 .. 89.5, -179.5 .. 179.5
Geometry geometry_quarter();   // 721 x 1440, -90 .. 90, -179.875 .. 179.875
// The axes the library builds from a geometry: latitudes from the south end,
// longitudes from the west end, each element from the previous in float.
std::vector<float> lat_axis(const Geometry &g);
std::vector<float> lon_axis(const Geometry &g);
// "Latitude Step", "Longitude Step", "SW Point Latitude", "SW Point Longitude".
void add_geometry_attrs(HdfDesc &desc, const Geometry &g);

struct TimeRange {
    int16_t start_year = 2004;
    int16_t start_day = 1;
    int32_t start_msec = 0;
    int16_t end_year = 2004;
    int16_t end_day = 1;
    int32_t end_msec = 0;
};
// "Start Year", "Start Day", "Start Millisec", "End Year", "End Day", "End Millisec".
void add_time_attrs(HdfDesc &desc, const TimeRange &t);

// Data set names of parameter codes 0..5.
const char *sds_name(int parm);      // "z_wind" ...
const char *qc_name(int parm);       // "z_wind_QC" ...
const char *clim_name(int parm);     // "z_wind_mean" ...
const char *month_name(int month);   // 1 -> "January" ... 12 -> "December"

// A near-real-time file for one parameter: its grid (float32; int16 for ozone,
// values truncated toward zero), its quality grid, the six time attributes, the
// four grid attributes and, when data_source is not empty, "Data Source" (text
// without NUL). values and qc hold rows x cols elements row by row.
HdfDesc nrt_file(int parm, const Geometry &g, const TimeRange &t,
                 const std::vector<float> &values, const std::vector<uint8_t> &qc,
                 const std::string &data_source = "");
// Adds another parameter's grid and quality grid to such a file.
void add_nrt_grid(HdfDesc &desc, int parm, const Geometry &g,
                  const std::vector<float> &values, const std::vector<uint8_t> &qc);

// Value of parameter parm, month 1..12, at a grid point.
using ClimField = std::function<float(int parm, int month, int32_t row, int32_t col)>;
// A climatology file: twelve month vgroups, each holding the "<parm>_mean" grids
// of the given parameters (int16 for ozone) as DFTAG_NDG members, and the four
// grid attributes.
HdfDesc climatology_file(const Geometry &g, const std::vector<int> &parms, const ClimField &field);

// ---- Ozone correction files (netCDF-4) ----

// One instrument group. A field left empty is not written. correction holds
// nbands x nmonths floats, band first: correction[band * nmonths + month].
struct OzGroup {
    std::string name;
    std::optional<std::vector<int16_t>> start_time;  // year, month
    std::optional<std::vector<int16_t>> end_time;    // year, month
    std::optional<std::vector<float>> correction;
    int32_t nbands = 36;
    int32_t nmonths = 12;
};

struct OzCorrDesc {
    std::vector<OzGroup> groups;
    OzGroup *group(const std::string &name);  // or null
    void drop_group(const std::string &name);
};

// Value of a group's correction at a band and a month position.
using OzField = std::function<float(const std::string &group, int32_t band, int32_t month)>;
// The four groups "N7TOMS", "EPTOMS", "AURAOMI" (start and end months as given,
// the month dimension as long as the record) and "Extrap_AURAOMI" (start and end
// as given, twelve calendar months plus extrap_extra more).
OzCorrDesc ozone_correction(int16_t start_year, int16_t start_month, int16_t end_year,
                            int16_t end_month, const OzField &field, int32_t extrap_extra = 0);

void write_ozone_correction(const std::string &path, const OzCorrDesc &desc);

}  // namespace writer
