// The classic read calls, read_NRT and read_climatology: each picks the table
// of reads at its start from the calling thread's setting, as a request does.
#include <cstdint>

#include "common/locks.hpp"
#include "files/read_ops.hpp"
#include "files/readers.hpp"
#include "getanc.h"
#include "isolation/isolation.hpp"

// Reads up to two files straight into the caller's buffers, with no Cache involved: no slot name,
// month or state count is updated here, and the table's result is returned unchanged.
extern "C" int32_t read_NRT(const char *file1, const char *file2, const char *oz_corr_file,
                            int16_t parm_flag, int16_t read_flag, int32_t *dims, float *lat,
                            float *lon, void *data1, void *data2, uint8_t *qc1, uint8_t *qc2) {
    // Declared first so that it is held until the read has returned; on_context takes the same
    // lock for work on the default cache.
    const getanc::ClassicLock classic;
    // The reads report geometry through these records; they end with the call, so the caller gets
    // only dims, lat and lon.
    getanc::files::GridRecord rec1;
    getanc::files::GridRecord rec2;
    return getanc::files::chosen_reads().nrt_pair(
        {.file1 = {.file = file1}, .file2 = {.file = file2}, .oz_corr_file = oz_corr_file,
         .parm_flag = parm_flag, .read_flag = read_flag, .rec1 = &rec1, .rec2 = &rec2,
         .dims = dims, .lat = lat, .lon = lon, .data1 = data1, .data2 = data2, .qc1 = qc1,
         .qc2 = qc2});
}

// The single-file counterpart of read_NRT, under the same lock, with month passed on unchecked.
extern "C" int32_t read_climatology(const char *fname, int16_t parm_flag, int16_t month,
                                    int32_t *dims, float *lat, float *lon, void *data) {
    const getanc::ClassicLock classic;
    getanc::files::GridRecord rec;
    return getanc::files::chosen_reads().climatology_month(
        {.file = {.file = fname}, .parm_flag = parm_flag, .month = month, .rec = &rec,
         .dims = dims, .lat = lat, .lon = lon, .data = data});
}
