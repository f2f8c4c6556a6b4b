// Sources read directly: CF netCDF (netCDF-3, netCDF-4), local Zarr stores and
// GRIB files, each opened once, listed as the library's parameters with their
// time steps and grid, and read one (parameter, time step) at a time into a
// float32 grid and a quality grid laid out as the ancillary layout's grids are
// (rows north to south, columns west to east, axes from a GridRecord). Includes
// no HDF4, netCDF or ecCodes header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "files/file_identity.hpp"
#include "files/readers.hpp"

namespace getanc::sources {

// The quality byte of a missing value, as in the layout's quality grids.
inline constexpr uint8_t kQcMissing = 20;
// The largest grid the library's cache holds (rows, columns).
inline constexpr int32_t kMaxRows = 721;
inline constexpr int32_t kMaxCols = 1441;

enum class Form { NetCDF, Zarr, Grib };
const char *form_name(Form f);

// Analysis (lead time 0) or forecast (lead time above 0).
enum class StepKind { Analysis, Forecast };

// The tier of a step: final or provisional (ERA5 against ERA5T by `expver`
// 1 and 5); Unknown where the source says nothing of it.
enum class Tier { Unknown, Final, Provisional };
const char *tier_name(Tier t);

// Which pressure field stands for the library's pressure.
enum class PressureChoice { Default, SeaLevel, Surface };

// One time step of a grid.
struct TimeStep {
    int64_t valid_time = 0;    // seconds since 1970-01-01 00:00:00 UTC
    StepKind kind = StepKind::Analysis;
    int64_t lead_seconds = 0;  // valid time less reference time; 0 for an analysis
    Tier tier = Tier::Unknown;
    int32_t expver = 0;        // the source's expver, 0 when it has none
};

// A library parameter as a source gives it.
struct SourceGrid {
    int16_t parameter = 0;        // GETANC_Z_WIND .. GETANC_REL_HUM
    std::string variables;        // the source's variable(s), "t2m,d2m" when derived
    std::string how;              // the units' conversion and any derivation, for provenance
    files::GridRecord grid;       // the layout's geometry of the values read
    std::vector<TimeStep> steps;  // in the file's order
};

// A library parameter a source cannot give, with the reason.
struct Unavailable {
    int16_t parameter = 0;
    std::string reason;
};

struct OpenOptions {
    // Sea-level or surface pressure for the library's pressure; Default takes
    // the source's documented default (docs/sources.md).
    PressureChoice pressure = PressureChoice::Default;
};

// One source file opened for reading. Reads of one Source are serialised
// inside it; separate Sources may be read on separate threads.
class Source {
public:
    virtual ~Source() = default;
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;

    const std::string &path() const { return path_; }
    Form form() const { return form_; }
    // The identity of the file (of a Zarr store: of its directory) when opened.
    const files::FileIdentity &identity() const { return identity_; }
    // "ERA5", "MERRA-2", "GFS", "ECMWF open data" or "CF" / "GRIB" when not told.
    const std::string &product() const { return product_; }
    // Which pressure the library's pressure was taken from ("sea level" or "surface").
    const std::string &pressure_taken() const { return pressure_taken_; }

    const std::vector<SourceGrid> &grids() const { return grids_; }
    const std::vector<Unavailable> &unavailable() const { return unavailable_; }
    // The grid of a parameter, or null (then unavailable() says why).
    const SourceGrid *grid_of(int16_t parameter) const;

    // Reads time step `step` of the parameter's grid: rows x cols float32 values
    // into values and as many quality bytes into qc (kQcMissing where the source
    // has no value; such a value is just below the parameter's valid range).
    // Reads that one step only. False with a message naming the file in *why.
    virtual bool read(int16_t parameter, std::size_t step, float *values, uint8_t *qc,
                      std::string *why) = 0;

protected:
    Source() = default;
    std::string path_;
    Form form_ = Form::NetCDF;
    files::FileIdentity identity_;
    std::string product_;
    std::string pressure_taken_;
    std::vector<SourceGrid> grids_;
    std::vector<Unavailable> unavailable_;
};

// Opens a source: a directory holding .zgroup or .zarray is a Zarr store, a
// file that starts with "GRIB" a GRIB file, anything else goes to netCDF-C.
// Null with a message naming the file in *why when the file cannot be read or
// holds none of the library's parameters.
std::unique_ptr<Source> open_source(const std::string &path, const OpenOptions &options,
                                    std::string *why);

// The library's name of a parameter ("z_wind" ...), "?" outside 0..5.
const char *parameter_name(int16_t parameter);

}  // namespace getanc::sources
