// Near-real-time reader: the grids and quality grids of the two files that
// bracket the observation, the ozone correction, and the resampling of an ozone
// file1 grid onto file2's longitudes when the two differ.
#include <hdf/mfhdf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "common/locks.hpp"
#include "common/messages.hpp"
#include "files/direct_read.hpp"
#include "files/file_identity.hpp"
#include "files/file_memo.hpp"
#include "files/hdf_session.hpp"
#include "files/layout_hints.hpp"
#include "files/read_ops.hpp"
#include "files/readers.hpp"
#include "getanc.h"

namespace {

using getanc::files::SdsAccess;

constexpr const char *kOp = "get_NRT_data";

constexpr const char *data_sdsnames[6] = {"z_wind", "m_wind", "press",
                                          "p_water", "ozone", "rel_hum"};
constexpr const char *QC_sdsnames[6] = {"z_wind_QC",  "m_wind_QC", "press_QC",
                                        "p_water_QC", "ozone_QC",  "rel_hum_QC"};

// Instruments whose ozone grids have a correction, by index.
constexpr const char *kSources[3] = {"N7TOMS", "EPTOMS", "AURAOMI"};

// "Data Source" is read into a field of this size (plus a NUL kept at its end).
constexpr std::size_t kSourceField = 256;

// Longitude axis of the ozone file1 read by the current read_NRT call (obtained
// on the first call; holds nothing of value between calls).
float *lon_buf_p4 = nullptr;
int32_t lon_buf_p4_count = 0;  // the longitudes it holds

// One file's grid geometry, built aside and handed to the caller only once the
// whole read has succeeded.
struct Geometry {
    getanc::files::GridRecord rec;
    int32_t dims[2] = {0, 0};
    float lat[MAX_GRID_ROWS];
    float lon[MAX_GRID_COLS];

    void store(int32_t *out_dims, float *out_lat, float *out_lon) const {
        out_dims[0] = dims[0];
        out_dims[1] = dims[1];
        std::memcpy(out_lat, lat, sizeof(float) * static_cast<std::size_t>(dims[0]));
        std::memcpy(out_lon, lon, sizeof(float) * static_cast<std::size_t>(dims[1]));
    }
};

const char *text_or_empty(const char *s) { return s != nullptr ? s : ""; }

// What SDgetinfo tells of a data set.
struct Described {
    char name[H4_MAX_NC_NAME + 1] = {};
    int32_t rank = 0;
    int32_t sizes[H4_MAX_VAR_DIMS] = {};
    int32_t type = 0;
};

// Reads the grid, its quality grid and the axes of the open file into data, qc
// and g; raw is the same file for direct reads of the data. *learnt (when not
// null) is set true, with where both blocks lay, when both were read directly.
int32_t read_grids(int32_t sdfid, getanc::files::RawFile &raw, int16_t parm_flag, Geometry &g,
                   void *data, uint8_t *qc, getanc::files::NrtLayout *layout = nullptr,
                   bool *learnt = nullptr) {
    using getanc::files::ReadPath;
    ReadPath grid_path = ReadPath::Library;
    ReadPath qc_path = ReadPath::Library;
    long long grid_at = 0;
    long long qc_at = 0;
    const char *grid_name = data_sdsnames[parm_flag];
    const char *qc_name = QC_sdsnames[parm_flag];
    const std::size_t grid_bytes =
        static_cast<std::size_t>(MAX_GRID_POINTS) *
        (parm_flag == GETANC_OZONE ? sizeof(int16_t) : sizeof(float));

    Described grid;
    {
        const int32_t index = SDnametoindex(sdfid, grid_name);
        if (index < 0) {
            getanc::set_err(getanc::Category::Layout, kOp, getanc::files::missing_grid_detail(sdfid, grid_name, false), "SDnametoindex failed for %s", grid_name);
            return -1;
        }
        SdsAccess sds(SDselect(sdfid, index));
        if (sds.id() < 0) {
            getanc::set_err(getanc::Category::Layout, kOp, "SDselect failed for %s", grid_name);
            return -1;
        }
        int32_t nattrs = 0;
        if (SDgetinfo(sds.id(), grid.name, &grid.rank, grid.sizes, &grid.type, &nattrs) < 0) {
            getanc::set_err(getanc::Category::Layout, kOp, "SDgetinfo failed for %s", grid_name);
            return -1;
        }
        if (!getanc::files::check_grid_shape(kOp, grid.name, grid.rank, grid.sizes) ||
            !getanc::files::check_grid_bytes(kOp, grid.name, grid.type, grid.sizes, grid_bytes) ||
            !getanc::files::check_grid_type(kOp, grid.name, grid.type, parm_flag))
            return -1;
        if (!getanc::files::read_grid(raw, sds.id(), grid.sizes, grid.type, data, &grid_path,
                                      &grid_at)) {
            getanc::set_err(getanc::Category::Layout, kOp, "SDreaddata faild for sds - %s", grid.name);
            return -1;
        }
    }

    Described q;
    {
        const int32_t index = SDnametoindex(sdfid, qc_name);
        if (index < 0) {
            getanc::set_err(getanc::Category::Layout, kOp, getanc::files::missing_grid_detail(sdfid, qc_name, true), "SDnametoindex failed for %s ", qc_name);
            return -1;
        }
        SdsAccess sds(SDselect(sdfid, index));
        if (sds.id() < 0) {
            getanc::set_err(getanc::Category::Layout, kOp, "SDselect failed for %s", qc_name);
            return -1;
        }
        int32_t nattrs = 0;
        if (SDgetinfo(sds.id(), q.name, &q.rank, q.sizes, &q.type, &nattrs) < 0) {
            getanc::set_err(getanc::Category::Layout, kOp, "SDgetinfo failed for %s", qc_name);
            return -1;
        }
        // The quality grid is read into a grid-sized buffer: it must match the grid.
        if (q.rank != 2 || q.sizes[0] != grid.sizes[0] || q.sizes[1] != grid.sizes[1]) {
            getanc::set_err(getanc::Category::Layout, kOp,
                            "quality data set %s of rank %d and sizes %d x %d does not match "
                            "the grid's %d x %d",
                            q.name, static_cast<int>(q.rank), static_cast<int>(q.sizes[0]),
                            static_cast<int>(q.sizes[1]), static_cast<int>(grid.sizes[0]),
                            static_cast<int>(grid.sizes[1]));
            return -1;
        }
        if (!getanc::files::check_grid_bytes(kOp, q.name, q.type, q.sizes, MAX_GRID_POINTS) ||
            !getanc::files::check_quality_type(kOp, q.name, q.type))
            return -1;
        if (!getanc::files::read_grid(raw, sds.id(), q.sizes, q.type, qc, &qc_path, &qc_at)) {
            getanc::set_err(getanc::Category::Layout, kOp, "SDreaddata failed for %s", q.name);
            return -1;
        }
    }

    g.dims[0] = q.sizes[0];
    g.dims[1] = q.sizes[1];
    if (getanc::files::read_grid_record(sdfid, g.dims, &g.rec) < 0) return -1;
    getanc::files::build_axes(g.rec, g.lat, g.lon);
    if (layout != nullptr && learnt != nullptr && grid_path == ReadPath::Direct &&
        qc_path == ReadPath::Direct) {
        *layout = {{grid_at, {grid.sizes[0], grid.sizes[1]}, grid.type},
                   {qc_at, {q.sizes[0], q.sizes[1]}, q.type},
                   g.rec,
                   {}};
        *learnt = true;
    }
    return 0;
}

int32_t correct_ozone(const char *oz_corr_file, const Geometry &g, void *data, uint8_t *qc,
                      const getanc::files::OzoneAttrs &oz);

// The grids of path from where the memo says they lie, when it holds them for
// the file, unchanged, that fd (the request's descriptor of path, or -1) or a
// descriptor opened here is of: 1, or -1 when the ozone correction then fails
// (with its messages). 0 when it holds nothing for it (or, for ozone, not the
// start date a correction asked for now needs) or a read comes up short (data
// and qc may then be partly written): the full read follows, through *probe
// (the descriptor opened here, or -1).
int read_memo(const char *path, const char *oz_corr_file, int16_t parm_flag, Geometry &g,
              void *data, uint8_t *qc, getanc::files::FileIdentity *id, int *probe) {
    *probe = -1;
    using namespace getanc::files;
    if (path == nullptr || parm_flag < 0 || parm_flag > 5) return 0;
    int fd = request_descriptor(path);
    int own = -1;
    if (fd < 0) fd = own = ::open(path, O_RDONLY | O_CLOEXEC);
    MemoStamp stamp;
    NrtLayout l;
    bool read = fd >= 0 && stamp_of(fd, &stamp) && memo_layout(path, stamp, parm_flag, &l);
    const bool correct = parm_flag == GETANC_OZONE && l.oz.inst >= 0 && oz_corr_file != nullptr &&
                         oz_corr_file[0] != '\0';
    // A correction asked for now needs the start date a read without one left unread.
    if (read && correct && !l.oz.dated) read = false;
    if (read) {
        read = read_grid_at(fd, stamp.id.size, l.grid.offset, l.grid.sizes, l.grid.type, data) &&
               read_grid_at(fd, stamp.id.size, l.qc.offset, l.qc.sizes, l.qc.type, qc);
        if (!read) memo_forget(path);
    }
    if (!read) {
        *probe = own;
        return 0;
    }
    if (own >= 0) ::close(own);
    g.dims[0] = l.qc.sizes[0];
    g.dims[1] = l.qc.sizes[1];
    g.rec = l.rec;
    build_axes(g.rec, g.lat, g.lon);
    count_memo_grid_read();
    if (correct && correct_ozone(oz_corr_file, g, data, qc, l.oz) < 0) return -1;
    if (id != nullptr) *id = stamp.id;
    return 1;
}

int32_t finish_ozone(int32_t sdfid, const char *oz_corr_file, Geometry &g, void *data,
                     uint8_t *qc, getanc::files::OzoneAttrs *seen = nullptr);

// get_NRT_data into a geometry of its own.
int32_t read_nrt_file(int32_t sdfid, getanc::files::RawFile &raw, const char *oz_corr_file,
                      int16_t parm_flag, Geometry &g, void *data, uint8_t *qc) {
    if (parm_flag < 0 || parm_flag > 5) {
        getanc::set_err(getanc::Category::BadArgument, kOp, "parameter %d out of range", parm_flag);
        return -1;
    }
    if (read_grids(sdfid, raw, parm_flag, g, data, qc) < 0) return -1;
    if (parm_flag != GETANC_OZONE) return 0;
    return finish_ozone(sdfid, oz_corr_file, g, data, qc);
}

// The ozone steps after the read of an ozone grid: its source and, for an
// instrument with one, the correction. *seen (when not null) receives what the
// attributes decided, for the memo.
int32_t finish_ozone(int32_t sdfid, const char *oz_corr_file, Geometry &g, void *data,
                     uint8_t *qc, getanc::files::OzoneAttrs *seen) {

    // The text is the stored characters up to the first NUL, or all of them: the
    // field keeps one NUL beyond what the attribute may fill. When the attribute
    // can't be read at all, ERR_MSG keeps rdancattr's account of it; one of
    // another type is described by the E: line's text.
    char source[kSourceField + 1] = {};
    const int32_t source_type =
        getanc::files::read_attr(sdfid, "Data Source", source, kSourceField);
    if (source_type != getanc::files::kChar8) {
        if (source_type >= 0)
            getanc::set_err(getanc::Category::Layout, kOp,
                            "Could not read 'Data Source' from ozone file");
        GETANC_SRC_MESSAGE(Error, "E: Could not read 'Data Source' from ozone file\n");
        return -1;
    }
    int32_t inst = -1;
    for (int32_t k = 0; k < 3; ++k) {
        if (std::strcmp(source, kSources[k]) == 0) inst = k;
    }
    getanc::files::OzoneAttrs oz;
    oz.inst = inst;
    if (seen != nullptr) *seen = oz;
    if (inst < 0) return 0;
    if (oz_corr_file == nullptr || oz_corr_file[0] == '\0') return 0;

    int16_t year = 0;
    int16_t day = 0;
    int32_t type = getanc::files::read_attr(sdfid, "Start Year", &year, sizeof year);
    if (type == getanc::files::kInt16)
        type = getanc::files::read_attr(sdfid, "Start Day", &day, sizeof day);
    if (type != getanc::files::kInt16) {
        if (type >= 0)
            getanc::set_err(getanc::Category::Layout, kOp,
                            "Could not read 'Start Year' or 'Start Day' from ozone file");
        GETANC_SRC_MESSAGE(Error, "E: Could not read 'Start Year' or 'Start Day' from ozone file\n");
        return -1;
    }
    oz.dated = true;
    oz.year = year;
    oz.day = day;
    if (seen != nullptr) *seen = oz;
    return correct_ozone(oz_corr_file, g, data, qc, oz);
}

// The correction of an ozone grid read from an instrument's file with the
// start date oz holds.
int32_t correct_ozone(const char *oz_corr_file, const Geometry &g, void *data, uint8_t *qc,
                      const getanc::files::OzoneAttrs &oz) {
    getanc::files::NowReading reading(oz_corr_file);  // names it if the reader process dies there
    const getanc::MessageFile about(oz_corr_file);     // and in the clear text of its messages
    getanc::files::settle_byte_order();                // the correction works on the values
    return corr_oz(oz_corr_file, static_cast<int16_t *>(data), qc, g.dims, oz.year, oz.day,
                   oz.inst) != 0
               ? -1
               : 0;
}

// Opens, reads and closes one file; the file is closed on every path. Nothing
// here needs an H or V identifier: the file is opened through SD alone.
int32_t read_one(const char *path, const char *oz_corr_file, int16_t parm_flag, Geometry &g,
                 void *data, uint8_t *qc, getanc::files::FileIdentity *id) {
    getanc::files::NowReading reading(path);  // names it if the reader process dies there
    const getanc::MessageFile about(path);     // and in the clear text of its messages
    int probe = -1;
    const int memo = read_memo(path, oz_corr_file, parm_flag, g, data, qc, id, &probe);
    if (memo != 0) return memo > 0 ? 0 : -1;
    getanc::files::SdFile file(path, probe);
    if (!file.ok()) return -1;
    getanc::files::RawFile &raw = file.descriptor();
    getanc::files::MemoStamp before;
    const bool have = raw.fd() >= 0 && getanc::files::stamp_of(raw.fd(), &before);
    getanc::files::NrtLayout layout;
    bool learnt = false;
    if (parm_flag < 0 || parm_flag > 5) {
        getanc::set_err(getanc::Category::BadArgument, kOp, "parameter %d out of range", parm_flag);
        return -1;
    }
    if (read_grids(file.sdfid(), raw, parm_flag, g, data, qc, &layout, &learnt) < 0) return -1;
    if (parm_flag == GETANC_OZONE &&
        finish_ozone(file.sdfid(), oz_corr_file, g, data, qc, &layout.oz) < 0)
        return -1;
    if (id != nullptr && raw.fd() >= 0) *id = raw.identity();
    // Kept for a later read when the file did not change while HDF4 read it.
    getanc::files::MemoStamp after;
    if (learnt && have && path != nullptr &&
        getanc::files::stamp_of(raw.fd(), &after) && after == before && getanc::files::settled(after))
        getanc::files::memo_keep_layout(path, after, parm_flag, layout);
    if (file.close() < 0) {
        getanc::set_err("closeHDF", "Cannot close file %s", path);
        return -1;
    }
    return 0;
}

// resiz_anc; false when the scratch copies can't be had (grid left as it was).
bool resample(int16_t *grid, uint8_t *grid_qc, int32_t nrows, int32_t ncols_in,
              int32_t ncols_out, const float *lon_in, const float *lon_out) noexcept {
    if (ncols_in < 2 || nrows <= 0 || ncols_out <= 0) return true;
    const std::size_t npts = static_cast<std::size_t>(nrows) * static_cast<std::size_t>(ncols_in);
    std::vector<int16_t> src;
    std::vector<uint8_t> src_qc;
    try {
        src.assign(grid, grid + npts);
        src_qc.assign(grid_qc, grid_qc + npts);
    } catch (const std::bad_alloc &) {
        return false;
    }

    const float x0 = lon_in[0];
    const float s = lon_in[1] - lon_in[0];
    const double n = static_cast<double>(ncols_in);
    for (int32_t j = 0; j < ncols_out; ++j) {
        // Position of the target in source columns, and the source columns on
        // either side; the axis is periodic, so both are taken modulo ncols_in.
        // floor(x + 1) is the truncation toward zero for x >= -1 and stays the
        // column at or west of the target further west.
        const float x = (lon_out[j] - x0) / s;
        float f = 0.0f;
        std::size_t i0 = 0;
        if (std::isfinite(x)) {
            const double i0d = std::floor(static_cast<double>(x) + 1.0) - 1.0;
            f = x - static_cast<float>(i0d);
            double w = std::fmod(i0d, n);
            if (w < 0) w += n;
            i0 = static_cast<std::size_t>(w);
        }
        const std::size_t k = (i0 + 1) % static_cast<std::size_t>(ncols_in);
        for (int32_t r = 0; r < nrows; ++r) {
            const std::size_t row = static_cast<std::size_t>(r) * static_cast<std::size_t>(ncols_in);
            const int16_t a = src[row + i0];
            const int16_t b = src[row + k];
            const bool ma = src_qc[row + i0] == QC_MISSING;
            const bool mb = src_qc[row + k] == QC_MISSING;
            int16_t value = a;
            uint8_t q = 0;
            if (ma && mb) {
                q = QC_MISSING;
            } else if (ma) {
                value = b;
            } else if (!mb) {
                const float v = static_cast<float>(a) * (1.0f - f) + static_cast<float>(b) * f;
                value = static_cast<int16_t>(v);
            }
            const std::size_t out =
                static_cast<std::size_t>(r) * static_cast<std::size_t>(ncols_out) +
                static_cast<std::size_t>(j);
            grid[out] = value;
            grid_qc[out] = q;
        }
    }
    return true;
}

}  // namespace

extern "C" int32_t get_NRT_data(int32_t fid, int32_t sdfid, const char *oz_corr_file,
                                int16_t parm_flag, int32_t *dims, float *lat, float *lon,
                                void *data, uint8_t *qc) {
    (void)fid;  // the H identifier is not needed: everything is read through SD
    const getanc::FileCall call;
    Geometry g;
    getanc::files::RawFile no_path;  // identifiers only: read through SDreaddata
    if (read_nrt_file(sdfid, no_path, oz_corr_file, parm_flag, g, data, qc) < 0) return -1;
    g.store(dims, lat, lon);
    return 0;
}

namespace getanc::files {

int32_t read_nrt_grids(const char *file1, const char *file2, const char *oz_corr_file,
                       int16_t parm_flag, int16_t read_flag, GridRecord *rec1, GridRecord *rec2,
                       int32_t *dims, float *lat, float *lon, void *data1, void *data2,
                       uint8_t *qc1, uint8_t *qc2, FileIdentity *ids) {
    if (ids != nullptr) ids[0] = ids[1] = FileIdentity{};
    if (lon_buf_p4 == nullptr)
        lon_buf_p4 = static_cast<float *>(allocateMemory(5764, "lon_buf_p4"));
    const bool ozone = parm_flag == GETANC_OZONE;

    // What this call read of file1: nothing of an earlier call is used, so a
    // grid is never resampled twice.
    bool have1 = false;
    GridRecord read1;
    Geometry g;
    bool read_any = false;
    if (read_flag == 1 || read_flag == 3) {
        if (read_one(file1, oz_corr_file, parm_flag, g, data1, qc1,
                     ids != nullptr ? &ids[0] : nullptr) < 0)
            return -1;
        read_any = true;
        have1 = true;
        read1 = g.rec;
        if (ozone) {
            std::memcpy(lon_buf_p4, g.lon, sizeof(float) * static_cast<std::size_t>(g.dims[1]));
            lon_buf_p4_count = g.dims[1];
        }
    }
    if (read_flag == 2 || read_flag == 3) {
        if (read_one(file2, oz_corr_file, parm_flag, g, data2, qc2,
                     ids != nullptr ? &ids[1] : nullptr) < 0)
            return -1;
        read_any = true;
        if (have1 && !ozone) {
            // Both grids are sampled on one geometry: it must be both files'.
            if (!same_grid_or_refuse(text_or_empty(file1), text_or_empty(file2), read1, g.rec))
                return -1;
        }
        // Resampling runs along longitude only: file1's rows must be file2's.
        if (have1 && ozone && g.dims[0] != read1.rows) {
            getanc::set_err(getanc::Category::Layout, "read_NRT",
                            "ozone files %s and %s differ in rows (%d and %d)",
                            text_or_empty(file1), text_or_empty(file2),
                            static_cast<int>(read1.rows), static_cast<int>(g.dims[0]));
            return -1;
        }
        if (have1 && ozone && g.dims[1] != read1.cols) {
            GETANC_SRC_MESSAGE_DASH_DETAIL(Info, getanc::detail("I: Detect different longitude size in ancillary data: adapting file1 %s to file2 %s", text_or_empty(file1), text_or_empty(file2)),
                                    "I: Detect different longitude size in ancilary data\n"
                                    "   adapting file1\n"
                                    "     file1: %s\n"
                                    "     file2: %s\n",
                                    text_or_empty(file1), text_or_empty(file2));
            settle_byte_order();  // resampling works on the values
            if (!resample(static_cast<int16_t *>(data1), qc1, g.dims[0], read1.cols, g.dims[1],
                          lon_buf_p4, g.lon)) {
                getanc::set_err(getanc::Category::Memory, "read_NRT", "out of memory resampling %s", text_or_empty(file1));
                return -1;
            }
            // file1's grid now lies on file2's axes.
            read1 = g.rec;
        }
        *rec2 = g.rec;
    }
    if (have1) *rec1 = read1;
    if (read_any) g.store(dims, lat, lon);
    return 0;
}

void reserve_longitude_scratch() {
    const IoLock io;
    if (lon_buf_p4 == nullptr)
        lon_buf_p4 = static_cast<float *>(allocateMemory(5764, "lon_buf_p4"));
}

void keep_file1_longitudes(const float *lon, int32_t count) {
    const IoLock io;
    if (lon_buf_p4 == nullptr || count <= 0 || count > MAX_GRID_COLS) return;
    std::memcpy(lon_buf_p4, lon, sizeof(float) * static_cast<std::size_t>(count));
}

int32_t file1_longitudes(const float **axis) {
    *axis = lon_buf_p4;
    return lon_buf_p4 != nullptr ? lon_buf_p4_count : 0;
}

}  // namespace getanc::files

extern "C" void resiz_anc(int16_t *grid, uint8_t *grid_qc, int32_t nrows, int32_t ncols_in,
                          int32_t ncols_out, const float *lon_in, const float *lon_out) {
    // Without scratch memory the grid stays as it was.
    (void)resample(grid, grid_qc, nrows, ncols_in, ncols_out, lon_in, lon_out);
}
