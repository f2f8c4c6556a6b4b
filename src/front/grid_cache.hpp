// The grid cache: process-wide grid, quality and axis stores, the two slots of
// every parameter with the names of the files they hold, and the selections of
// the current request. Reached only through these functions.
#pragma once

#include <cstdint>

namespace getanc::front {

inline constexpr int kParams = 6;
inline constexpr int kOzone = 4;

// The stores obtained on the first request, in allocation order.
struct Stores {
    uint8_t *qc_buf = nullptr;     // 12 quality grids
    float *uvpph_buf = nullptr;    // 10 float grids
    float *c_uvpph_lat = nullptr;
    float *c_uvpph_lon = nullptr;
    float *nrt_uvpph_lat = nullptr;
    float *nrt_uvpph_lon = nullptr;
    float *oz_lat = nullptr;
    float *oz_lon = nullptr;
    int16_t *oz_buf = nullptr;     // 2 int16 grids
};

// Obtains the nine stores from allocateMemory once per process.
void ensure_stores();
const Stores &stores();

// Geometry of one kind of grid: axes and dimension pair.
struct Geometry {
    float *lat;
    float *lon;
    int32_t *dims;
};

// The grids serving file1 and file2 in the current request, their quality grids,
// and the geometry of the parameter's kind.
struct Selection {
    void *buf1 = nullptr;
    void *buf2 = nullptr;
    uint8_t *qc1 = nullptr;
    uint8_t *qc2 = nullptr;
    Geometry geom{nullptr, nullptr, nullptr};
};

// Points the selection at slot A (file1) and slot B (file2) of parm and at the
// geometry of its kind (ozone: one geometry for both modes). Needs the stores.
void select(int16_t parm, bool climatology);
const Selection &selection();

// Slot A (0) or B (1) of a parameter: value grid and quality grid.
void *slot_grid(int16_t parm, int slot);
uint8_t *slot_qc(int16_t parm, int slot);

// Stored name of slot A (0) or B (1) of parm; empty before anything is held or
// before the name stores exist.
const char *stored_name(int16_t parm, int slot);
// Stored month of slot A (-1 when none).
int16_t stored_month(int16_t parm);

// The ozone slots also depend on the correction file their grids were corrected
// with. When oz_corr_file differs from the one remembered, forgets both ozone
// names (so that the next check reads both files) and remembers the new one.
// The caller has checked that it fits a name field.
void note_ozone_correction(const char *oz_corr_file);

}  // namespace getanc::front
