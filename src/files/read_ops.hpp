// The read operations of a request, as one table: the time ranges of its files,
// the grids of a near-real-time pair with the ozone correction, a climatology
// month. A request picks one table at its start (isolation/isolation.hpp:
// chosen_reads) and makes every read through it; this process's table is here,
// the reader process's is the isolation room's. Includes no HDF4 header.
#pragma once

#include <cstdint>

#include "files/file_identity.hpp"
#include "files/readers.hpp"
#include "files/time_attrs.hpp"

namespace getanc::files {

// Where a grid comes from: a file and, within it, a variable and a time step.
// The HDF4 files of today hold one grid of each parameter and one time: their
// keys name the file alone (variable null, step -1) and the parameter picks
// the data set. A source that holds several variables or time steps in one
// file (netCDF, GRIB, Zarr) names them here, so that a table of its own can
// take the same read requests.
struct GridKey {
    const char *file = nullptr;
    const char *variable = nullptr;  // null: the parameter's data set of the file's layout
    int32_t step = -1;               // -1: the file's one time step
};

// A time-range read of one file of a request. `later` names the files the
// request looks up after this one, should it succeed, in order (none known to
// the time table yet): a table may read them in the same round trip and answer
// their lookups from what it read (their messages then come with those
// lookups, as if read there).
struct TimeRangeRead {
    const char *file = nullptr;
    const char *const *later = nullptr;
    int later_count = 0;
    TimeAttrs *times = nullptr;  // the six attributes and the file's identity
};

// A near-real-time read: file1's grid (read_flag 1), file2's (2) or both (3),
// each with its quality grid, the ozone correction applied, an ozone file1
// resampled onto file2's longitudes when they differ. The outputs as
// read_nrt_grids (readers.hpp) gives them.
struct NrtPairRead {
    GridKey file1;
    GridKey file2;
    const char *oz_corr_file = nullptr;
    int16_t parm_flag = 0;
    int16_t read_flag = 0;
    GridRecord *rec1 = nullptr;
    GridRecord *rec2 = nullptr;
    int32_t *dims = nullptr;
    float *lat = nullptr;
    float *lon = nullptr;
    void *data1 = nullptr;
    void *data2 = nullptr;
    uint8_t *qc1 = nullptr;
    uint8_t *qc2 = nullptr;
    FileIdentity *ids = nullptr;  // ids[0], ids[1]: the files the grids came from (may be null)
};

// A climatology read: the parameter's grid of one month.
struct ClimatologyRead {
    GridKey file;
    int16_t parm_flag = 0;
    int16_t month = 0;
    GridRecord *rec = nullptr;
    int32_t *dims = nullptr;
    float *lat = nullptr;
    float *lon = nullptr;
    void *data = nullptr;
};

// True when `key` names a file alone, as the HDF4 readers (in this process
// and in the reader process) read them; otherwise false with op's message in
// ERR_MSG: a variable or a time step is another source's to read.
bool names_file_alone(const GridKey &key, const char *op);

// One way of reading. Every operation gives the same results, outputs and
// messages in every table; a table writes no output of a read that failed
// (time ranges: of one that was not answered).
struct ReadOps {
    TimesRead (*time_range)(const TimeRangeRead &r);
    int32_t (*nrt_pair)(const NrtPairRead &r);           // 0 or -1
    int32_t (*climatology_month)(const ClimatologyRead &r);  // 0 or -1
    // The end of the request numbered `serial` (RequestFiles): what the table
    // keeps for it is let go (null: it keeps nothing beyond the request's
    // files in this process).
    void (*end_request)(uint64_t serial);
};

// The reads in this process, each under the I/O lock for its HDF4 calls.
const ReadOps &reads_here();

// Names the file a read is in while alive (each file of a near-real-time
// read, the correction file inside it): the reader process names it when it
// dies there and gives it the CPU time of a read of its own. Nothing in a
// process that set no hook.
class NowReading {
public:
    explicit NowReading(const char *path);
    ~NowReading();
    NowReading(const NowReading &) = delete;
    NowReading &operator=(const NowReading &) = delete;

private:
    const char *previous_;
};

// The reader process's hook for NowReading: called with each file a read
// comes to (starting true), and with the one before it (or null) when the
// read leaves it (starting false).
void set_now_reading_hook(void (*hook)(const char *path, bool starting));

}  // namespace getanc::files
