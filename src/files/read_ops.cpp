// This process's table of reads: the files room's own readers
// (time_attrs.cpp, nrt_reader.cpp, climatology_reader.cpp), each whole read
// under the I/O lock here: HDF4 and netCDF are used by one thread at a time,
// and a near-real-time pair's two sessions and the resampling between them
// are one step.
#include "files/read_ops.hpp"

#include "common/locks.hpp"
#include "common/messages.hpp"
#include "files/readers.hpp"
#include "files/time_attrs.hpp"

namespace getanc::files {

namespace {

TimesRead time_range_here(const TimeRangeRead &r) {
    const IoLock io;
    return read_file_times_here(r.file, *r.times);
}

int32_t nrt_pair_here(const NrtPairRead &r) {
    if (!names_file_alone(r.file1, "read_NRT") || !names_file_alone(r.file2, "read_NRT")) return -1;
    const IoLock io;
    return read_nrt_grids(r.file1.file, r.file2.file, r.oz_corr_file, r.parm_flag, r.read_flag,
                          r.rec1, r.rec2, r.dims, r.lat, r.lon, r.data1, r.data2, r.qc1, r.qc2,
                          r.ids);
}

int32_t climatology_month_here(const ClimatologyRead &r) {
    if (!names_file_alone(r.file, "read_climatology")) return -1;
    const IoLock io;
    return read_climatology_grid(r.file.file, r.parm_flag, r.month, r.rec, r.dims, r.lat, r.lon,
                                 r.data);
}

constexpr ReadOps kHere{&time_range_here, &nrt_pair_here, &climatology_month_here, nullptr};

void (*g_now_reading_hook)(const char *, bool) = nullptr;
thread_local const char *t_now_reading = nullptr;

}  // namespace

bool names_file_alone(const GridKey &key, const char *op) {
    if (key.variable == nullptr && key.step < 0) return true;
    set_err(Category::Internal, op, "file %s: a variable or time step of an HDF4 file was asked for",
            key.file != nullptr ? key.file : "(null)");
    return false;
}

const ReadOps &reads_here() { return kHere; }

void set_now_reading_hook(void (*hook)(const char *path, bool starting)) { g_now_reading_hook = hook; }

NowReading::NowReading(const char *path) : previous_(t_now_reading) {
    t_now_reading = path;
    if (g_now_reading_hook != nullptr) g_now_reading_hook(path, true);
}

NowReading::~NowReading() {
    t_now_reading = previous_;
    if (g_now_reading_hook != nullptr) g_now_reading_hook(previous_, false);
}

}  // namespace getanc::files
