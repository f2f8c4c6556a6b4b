// Sampling between two time steps of sources (getanc_sample_steps): the grids
// of (file, parameter, step) kept in a cache's SourceGrids, read through a
// table of source reads, sampled with the near-real-time kernel at each
// point's time. Includes no netCDF, ecCodes or HDF4 header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "files/read_ops.hpp"
#include "front/cache.hpp"
#include "sources/source.hpp"

namespace getanc::front {

// A GETANC_PRESSURE_... code as the sources' choice; false for another code.
bool pressure_choice_of(int code, sources::PressureChoice *out);

struct StepsRequest {
    const float *lat = nullptr;
    const float *lon = nullptr;
    std::size_t count = 0;
    const char *file1 = nullptr;
    int64_t step1 = 0;
    const char *file2 = nullptr;
    int64_t step2 = 0;
    const double *times = nullptr;  // seconds since 1970 UTC
    std::size_t ntimes = 0;         // 1, or count
    int pressure = 0;               // GETANC_PRESSURE_...
    int16_t parm = 0;
    float *values = nullptr;
    float *uncert = nullptr;
    int16_t *qc = nullptr;
};

// getanc_sample_steps on `cache` with the reads of `reads`, the context's
// message state current. 0, or -1 with the cause set and every flag -1.
int32_t sample_steps(Cache &cache, const files::SourceReadOps &reads, const StepsRequest &r);

// What a cache's source grids hold: the number of grids and of open sources.
std::size_t source_grid_count(Cache &cache);

}  // namespace getanc::front
