// The readers as the front end calls them: the exported read_climatology and
// read_NRT, with each file's grid record handed back beside the axes, so that the
// cache can remember the geometry of every grid it holds and rebuild the axes of
// any of them later. Includes no HDF4 header.
#pragma once

#include <cstdint>

namespace getanc::files {

struct FileIdentity;

// Geometry of one file's grid: its dimension sizes (rows, columns) and the four
// grid attributes from which its axes follow.
struct GridRecord {
    int32_t rows = 0;
    int32_t cols = 0;
    float lat_step = 0.0f;
    float lon_step = 0.0f;
    float sw_lat = 0.0f;
    float sw_lon = 0.0f;
};

// The same bits in every field: axes built from a and from b are identical.
bool same_bits(const GridRecord &a, const GridRecord &b);
// The same grid: equal sizes and equal attribute values.
bool same_grid(const GridRecord &a, const GridRecord &b);

// The axes of a record, as rdlatlon builds them: lat[rows - 1] = sw_lat and
// upwards by lat_step, lon[0] = sw_lon and eastwards by lon_step, every element
// formed in float from the previous one. Writes rows latitudes and cols
// longitudes (none for a size of 0 or less).
void build_axes(const GridRecord &g, float *lat, float *lon);

// Reads the four grid attributes of an open file into g (sizes from dims), in
// rdlatlon's order and with its messages. 0 or -1.
int32_t read_grid_record(int32_t sdfid, const int32_t dims[2], GridRecord *g);

// The two grid reads below run in this process with the I/O lock held by the
// caller (reads_here() takes it; the reader process reads on one thread).

// read_climatology, with the grid's record in *rec on success. A grid read
// before from the same, unchanged file is read again from where it was found.
int32_t read_climatology_grid(const char *fname, int16_t parm_flag, int16_t month,
                              GridRecord *rec, int32_t *dims, float *lat, float *lon, void *data);

// How many climatology grids were read from where an earlier read had found
// them (the count of this process, for tests).
uint64_t kept_climatology_reads();

// read_NRT, with the record of file1's grid (as it lies in data1 afterwards: an
// ozone grid resampled onto file2's longitudes has file2's record) in *rec1 when
// file1 was read, and file2's in *rec2 when file2 was read. ids (when not
// null): ids[0] and ids[1] receive the identities of the files file1's and
// file2's grids were read from (all zero when not known or not read).
int32_t read_nrt_grids(const char *file1, const char *file2, const char *oz_corr_file,
                       int16_t parm_flag, int16_t read_flag, GridRecord *rec1, GridRecord *rec2,
                       int32_t *dims, float *lat, float *lon, void *data1, void *data2,
                       uint8_t *qc1, uint8_t *qc2, FileIdentity *ids = nullptr);

// Obtains the scratch axis of ozone resampling from allocateMemory, once per
// process, as the first near-real-time read in this process does: a read
// through the reader process asks the host's allocator for it too.
void reserve_longitude_scratch();
// Keeps an ozone file1's longitudes in that scratch axis, as a read here
// leaves them there (the reader process's read hands them back).
void keep_file1_longitudes(const float *lon, int32_t count);

// The longitudes of the last ozone file1 read_nrt_grids read (its scratch axis
// for resampling) in *axis; returns their count.
int32_t file1_longitudes(const float **axis);

// Refuses two float grids of one request that differ in sizes or axes: false with
// "read_NRT: files <f1> and <f2> differ in grid (...)" in ERR_MSG.
bool same_grid_or_refuse(const char *file1, const char *file2, const GridRecord &g1,
                         const GridRecord &g2);

}  // namespace getanc::files
