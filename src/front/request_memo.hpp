// What the entry point remembers of the requests made on one cache, so that a
// request like the one before costs little: what the point sampler keeps of the
// axes of each kind of grid, and the last request of each parameter and mode
// that found everything held. Lives in its Cache (one per context), which alone
// decides when a memo may stand in for the work (Cache::take_repeat).
#pragma once

#include <cstdint>
#include <cstring>

#include "common/name_field.hpp"
#include "files/readers.hpp"
#include "getanc.h"
#include "interp/sampler.hpp"
#include "time/file_times.hpp"

namespace getanc::front {

// What the sampler keeps of the axes of one kind of grid. The axes are built
// from a grid record alone, so the memo holds as long as the record the axes
// come from is the same in every bit.
struct GeometryMemo {
    bool used = false;
    files::GridRecord record;
    interp::AxisMemo memo;

    interp::AxisMemo &for_record(const files::GridRecord &r) {
        if (!used || !files::same_bits(record, r)) {
            memo.forget();
            record = r;
            used = true;
        }
        return memo;
    }
};

inline constexpr int kMemoKinds = 3;  // the kinds of grid (Kind)
inline constexpr int kMemoParams = 6;  // the parameters

// What the point sampler needs of a request: the grids serving file1 and file2
// with their quality grids, and the axes and dimension pair they lie on.
struct View {
    const void *grid1;
    const void *grid2;
    const uint8_t *qc1;
    const uint8_t *qc2;
    const float *lat;
    const float *lon;
    const int32_t *dims;
    // The record the axes were built from; null when the axes are not known to
    // follow from one.
    const files::GridRecord *record;
};

// A request that found every grid it needed held, read nothing and left the
// cache as it found it, with everything it sampled with. While the cache stays
// in that state (its state count unchanged) and the time-range table too, a
// request with the same parameter, mode, date, time and names would make the
// same file choice, find the same slots in the same roles and sample the same
// grids on the same axes: it goes straight to the sampler. One per parameter
// and mode, so that a caller asking for several parameters in turn keeps each.
struct RepeatMemo {
    bool valid = false;
    uint64_t id = 0;     // new for every request remembered (never 0)
    uint64_t state = 0;  // the cache's state count
    int16_t year = 0;
    int16_t day = 0;
    int16_t end_day = 0;  // near-real-time: end_day, msec, table and three names
    int32_t msec = 0;
    time::TableMark table;
    char names[3][kNameField] = {};  // climatology: filename1 alone
    // What the request ended with: the roles of the slots, set_files' answer,
    // the grids and axes sampled and the geometry's memo.
    bool exchanged = false;
    time_offset off1{0.0, 0.0};
    time_offset off2{0.0, 0.0};
    int32_t toms_flag = -1;
    View view{};
    interp::AxisMemo *axes = nullptr;

    bool matches_clim(uint64_t st, int16_t y, int16_t d, const char *n1) const {
        return valid && st == state && y == year && d == day && std::strcmp(n1, names[0]) == 0;
    }
    bool matches_nrt(uint64_t st, int16_t y, int16_t d, int16_t e, int32_t ms, const char *n1,
                     const char *n2, const char *n3) const {
        return valid && st == state && y == year && d == day && e == end_day && ms == msec &&
               table == time::table_mark() && std::strcmp(n1, names[0]) == 0 &&
               std::strcmp(n2, names[1]) == 0 && std::strcmp(n3, names[2]) == 0;
    }
};

struct RequestMemo {
    GeometryMemo geometry[kMemoKinds];
    RepeatMemo repeat[kMemoParams][2];  // [parameter][climatology]
    uint64_t repeat_ids = 0;            // ids handed out
};

}  // namespace getanc::front
