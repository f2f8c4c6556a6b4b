// The scan of one ancillary file for the index: which kind of file it is, the
// parameters it holds, its time range from its own time attributes, its grid
// geometry and data source. Every grid it holds is read once, so that a file the
// index calls readable is one get_ancillary can read (a truncated file is caught
// here, not in the middle of a matchup). Every HDF4 call is made under the
// library's lock on HDF4 and netCDF (getanc_io_lock), so that a scan in one
// thread and the library's reads in another never run inside HDF4 at once.
#include <fcntl.h>
#include <hdf/mfhdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "archive_internal.hpp"
#include "files/hdf_blocks.hpp"
#include "getanc.h"

namespace archive {

namespace {

// Opens one file, works out from its data set names and attributes what it can serve, and fills
// the index record. scan_file runs cheap checks first, then scan_open through the SD interface,
// and for a climatology check_months through the vgroup interface. Helpers report a problem by
// throwing Unusable, which scan_file turns into a blank record with the reason. The position of a
// name in this array is its parameter code and its bit in parms.
const char *const kSds[6] = {"z_wind", "m_wind", "press", "p_water", "ozone", "rel_hum"};
const char *const kMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                 "July",    "August",   "September", "October", "November", "December"};

struct SdsInfo {
    int32 index = -1;
    int32 rank = 0;
    int32 dims[H4_MAX_VAR_DIMS] = {};
    int32 type = 0;
};

// Carries the reason up to scan_file, which catches it and stores it as the record's error.
struct Unusable {
    std::string why;
};

// Holds the library's HDF4 and netCDF lock for a scan.
class IoHold {
public:
    IoHold() : held_(getanc_io_lock() == 0) {}
    ~IoHold() {
        if (held_) getanc_io_unlock();
    }
    IoHold(const IoHold &) = delete;
    IoHold &operator=(const IoHold &) = delete;
    bool held() const { return held_; }

private:
    bool held_;
};

// One global attribute of exactly one value of the expected number type.
template <class T>
T attr_value(int32 sd, const char *name, int32 want_type, const char *type_name) {
    const int32 idx = SDfindattr(sd, name);
    if (idx < 0) throw Unusable{std::string("attribute \"") + name + "\" is missing"};
    char aname[H4_MAX_NC_NAME + 1] = {};
    int32 type = 0, count = 0;
    if (SDattrinfo(sd, idx, aname, &type, &count) < 0)
        throw Unusable{std::string("attribute \"") + name + "\" cannot be described"};
    // Must come before the read: SDreadattr writes as many bytes as the file's own type and count
    // call for, and v has room for just one T.
    if (type != want_type || count != 1)
        throw Unusable{std::string("attribute \"") + name + "\" is not one " + type_name};
    T v{};
    if (SDreadattr(sd, idx, &v) < 0) throw Unusable{std::string("attribute \"") + name + "\" cannot be read"};
    return v;
}

std::string text_attr(int32 sd, const char *name) {
    const int32 idx = SDfindattr(sd, name);
    // A text is optional: a missing one gives an empty string, where attr_value would reject the
    // file.
    if (idx < 0) return "";
    char aname[H4_MAX_NC_NAME + 1] = {};
    int32 type = 0, count = 0;
    // The count comes from the file, so it is bounded before it sizes the string.
    if (SDattrinfo(sd, idx, aname, &type, &count) < 0 || type != DFNT_CHAR8 || count < 0 || count > 4096)
        throw Unusable{std::string("attribute \"") + name + "\" is not a text"};
    std::string s(static_cast<std::size_t>(count), '\0');
    if (count > 0 && SDreadattr(sd, idx, s.data()) < 0)
        throw Unusable{std::string("attribute \"") + name + "\" cannot be read"};
    // The stored count may include a terminator or padding; the text ends at the first NUL.
    const auto nul = s.find('\0');
    if (nul != std::string::npos) s.resize(nul);
    return s;
}

void read_geometry(int32 sd, FileRecord &rec) {
    rec.lat_step = attr_value<float32>(sd, "Latitude Step", DFNT_FLOAT32, "float32");
    rec.lon_step = attr_value<float32>(sd, "Longitude Step", DFNT_FLOAT32, "float32");
    rec.sw_lat = attr_value<float32>(sd, "SW Point Latitude", DFNT_FLOAT32, "float32");
    rec.sw_lon = attr_value<float32>(sd, "SW Point Longitude", DFNT_FLOAT32, "float32");
    // The negated form refuses NaN as well as zero and negative steps.
    if (!(rec.lat_step > 0) || !(rec.lon_step > 0))
        throw Unusable{"grid steps are not positive"};
}

// Reads a whole rank-2 data set, so that a damaged or truncated one shows here.
void read_whole(int32 sd, const std::string &name, const SdsInfo &info, std::vector<unsigned char> &scratch) {
    // The rank is tested first, since only the first two dimensions are looked at below.
    if (info.rank != 2) throw Unusable{"data set \"" + name + "\" is not of rank 2"};
    if (info.dims[0] < 1 || info.dims[0] > MAX_GRID_ROWS || info.dims[1] < 1 || info.dims[1] > MAX_GRID_COLS)
        throw Unusable{"data set \"" + name + "\" is " + std::to_string(info.dims[0]) + " x " +
                       std::to_string(info.dims[1]) + ", beyond the 721 x 1441 the library holds"};
    const int32 size = DFKNTsize(info.type);
    if (size <= 0) throw Unusable{"data set \"" + name + "\" has an unknown number type"};
    // The dimensions and the number size were checked above, so this product stays bounded. The
    // buffer is shared between calls to save allocations; its contents are not used.
    scratch.resize(static_cast<std::size_t>(info.dims[0]) * static_cast<std::size_t>(info.dims[1]) *
                   static_cast<std::size_t>(size));
    const int32 sds = SDselect(sd, info.index);
    if (sds < 0) throw Unusable{"data set \"" + name + "\" cannot be selected"};
    int32 start[2] = {0, 0}, edges[2] = {info.dims[0], info.dims[1]};
    const intn rc = SDreaddata(sds, start, nullptr, edges, scratch.data());
    // Released before the result is tested, so that a throw does not leave the data set open.
    SDendaccess(sds);
    if (rc < 0) throw Unusable{"data set \"" + name + "\" cannot be read (damaged or truncated file)"};
}

void scan_open(int32 sd, FileRecord &rec) {
    int32 ndatasets = 0, nattrs = 0;
    if (SDfileinfo(sd, &ndatasets, &nattrs) < 0) throw Unusable{"SDfileinfo failed"};
    std::map<std::string, SdsInfo> sds;
    for (int32 k = 0; k < ndatasets; ++k) {
        const int32 id = SDselect(sd, k);
        if (id < 0) throw Unusable{"data set " + std::to_string(k) + " cannot be selected"};
        char name[H4_MAX_NC_NAME + 1] = {};
        SdsInfo info;
        info.index = k;
        int32 na = 0;
        const intn rc = SDgetinfo(id, name, &info.rank, info.dims, &info.type, &na);
        SDendaccess(id);
        if (rc < 0) throw Unusable{"data set " + std::to_string(k) + " cannot be described"};
        sds.emplace(name, info);  // climatology names repeat: the first stands for the name
    }
    std::vector<unsigned char> scratch;
    uint32_t nrt = 0, clim = 0;
    for (int p = 0; p < 6; ++p) {
        if (sds.count(kSds[p]) && sds.count(std::string(kSds[p]) + "_QC")) nrt |= 1u << p;
        if (sds.count(std::string(kSds[p]) + "_mean")) clim |= 1u << p;
    }
    if (nrt != 0) {
        rec.start_year = attr_value<int16>(sd, "Start Year", DFNT_INT16, "int16");
        rec.start_day = attr_value<int16>(sd, "Start Day", DFNT_INT16, "int16");
        rec.start_msec = attr_value<int32>(sd, "Start Millisec", DFNT_INT32, "int32");
        rec.end_year = attr_value<int16>(sd, "End Year", DFNT_INT16, "int16");
        rec.end_day = attr_value<int16>(sd, "End Day", DFNT_INT16, "int16");
        rec.end_msec = attr_value<int32>(sd, "End Millisec", DFNT_INT32, "int32");
        rec.start_jd = julian_date(rec.start_year, rec.start_day, rec.start_msec);
        rec.end_jd = julian_date(rec.end_year, rec.end_day, rec.end_msec);
        if (!(rec.start_jd <= rec.end_jd)) throw Unusable{"the file's time range ends before it starts"};
        read_geometry(sd, rec);
        rec.data_source = text_attr(sd, "Data Source");
        bool first = true;
        for (int p = 0; p < 6; ++p) {
            if (!(nrt & (1u << p))) continue;
            const std::string qc = std::string(kSds[p]) + "_QC";
            const SdsInfo &v = sds[kSds[p]], &q = sds[qc];
            read_whole(sd, kSds[p], v, scratch);
            read_whole(sd, qc, q, scratch);
            if (q.dims[0] != v.dims[0] || q.dims[1] != v.dims[1])
                throw Unusable{"\"" + qc + "\" differs in size from \"" + kSds[p] + "\""};
            if (first) {
                rec.rows = v.dims[0];
                rec.cols = v.dims[1];
                first = false;
            }
        }
        rec.parms = nrt;
        rec.kind = nrt_kind(nrt, rec.start_jd, rec.end_jd);
        return;
    }
    if (clim != 0) {
        read_geometry(sd, rec);
        // Every grid of every month: a climatology's names repeat, so walk all data sets.
        for (int32 k = 0; k < ndatasets; ++k) {
            const int32 id = SDselect(sd, k);
            char name[H4_MAX_NC_NAME + 1] = {};
            SdsInfo info;
            info.index = k;
            int32 na = 0;
            const intn rc = id < 0 ? -1 : SDgetinfo(id, name, &info.rank, info.dims, &info.type, &na);
            if (id >= 0) SDendaccess(id);
            if (rc < 0) throw Unusable{"data set " + std::to_string(k) + " cannot be described"};
            const std::string n = name;
            if (n.size() > 5 && n.compare(n.size() - 5, 5, "_mean") == 0) {
                read_whole(sd, n, info, scratch);
                if (rec.rows == 0) {
                    rec.rows = info.dims[0];
                    rec.cols = info.dims[1];
                }
            }
        }
        rec.parms = clim;
        rec.kind = GETANC_KIND_CLIMATOLOGY;
        return;
    }
    throw Unusable{"no ancillary grids (neither near-real-time grids with quality grids nor monthly means)"};
}

// The twelve month vgroups of a climatology, opened by the name HDF4 opened the
// file by.
void check_months(const char *name) {
    const int32 fid = Hopen(name, DFACC_READ, 0);
    if (fid < 0) throw Unusable{"Hopen failed"};
    Vstart(fid);
    std::string missing;
    for (const char *m : kMonths)
        if (Vfind(fid, m) <= 0) missing = m;
    Vend(fid);
    Hclose(fid);
    if (!missing.empty()) throw Unusable{"the climatology has no vgroup \"" + missing + "\""};
}

// The same file with nothing known of its contents.
FileRecord blank(const FileRecord &rec) {
    FileRecord out;
    out.path = rec.path;
    out.size = rec.size;
    out.mtime_ns = rec.mtime_ns;
    out.device = rec.device;
    out.inode = rec.inode;
    out.sha256 = rec.sha256;
    return out;
}

// The descriptor the whole scan reads the file through.
class Fd {
public:
    explicit Fd(const std::string &path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// True when the file starts with the HDF4 magic number.
bool hdf_magic(int fd) {
    static const unsigned char kMagic[4] = {0x0e, 0x03, 0x13, 0x01};
    unsigned char got[4] = {};
    return ::pread(fd, got, sizeof got, 0) == static_cast<ssize_t>(sizeof got) && std::memcmp(got, kMagic, 4) == 0;
}

// The library's own walk of the file's chain of descriptor blocks, without
// HDF4: a block or a data element beyond the end of the file (HDF4 opens such a
// file and then fails part way, leaving memory behind) or a chain that cannot be
// right, in the words of the library's check before SDstart.
std::string blocks_fault(int fd, uint64_t size) {
    char reason[256];
    const auto walk = getanc::files::walk_dd_blocks(fd, size, reason, sizeof reason);
    if (walk == getanc::files::BlockWalk::kBeyondEnd) return std::string("truncated: ") + reason;
    if (walk == getanc::files::BlockWalk::kDamaged) return std::string("damaged: ") + reason;
    return "";
}

}  // namespace

// One version of the file for the whole scan: it is opened once, its identity
// and checksum are taken through that descriptor, and HDF4 opens it through the
// descriptor's link, so that a file renamed over the path meanwhile is not read.
void scan_file(FileRecord &rec) {
    rec.kind = GETANC_KIND_UNREADABLE;
    rec.parms = 0;
    rec.error.clear();
    if (rec.path.size() >= GETANC_NAME_FIELD) {
        rec.error = "path of " + std::to_string(rec.path.size()) +
                    " bytes: get_ancillary takes file names of at most 254 bytes";
        return;
    }
    const Fd fd(rec.path);
    if (fd.get() < 0) {
        rec.error = std::string("cannot be opened: ") + std::strerror(errno);
        return;
    }
    if (!identity_of(fd.get(), rec)) {
        rec.error = std::string("cannot be described: ") + std::strerror(errno);
        return;
    }
    rec.sha256 = sha256_of(fd.get());
    if (rec.sha256.empty()) {
        rec.error = std::string("cannot be read: ") + std::strerror(errno);
        return;
    }
    const IoHold hold;
    if (!hold.held()) {
        rec.error = "the lock on HDF4 cannot be taken";
        return;
    }
    if (!hdf_magic(fd.get())) {
        rec.error = "not an HDF4 file";
        return;
    }
    if (const std::string why = blocks_fault(fd.get(), static_cast<uint64_t>(rec.size)); !why.empty()) {
        rec.error = why;
        return;
    }
    char name[32];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd.get());
    const int32 sd = SDstart(name, DFACC_READ);
    if (sd < 0) {
        rec.error = "SDstart failed (damaged HDF4 file)";
        return;
    }
    try {
        scan_open(sd, rec);
    } catch (const Unusable &u) {
        rec = blank(rec);
        rec.error = u.why;
    }
    SDend(sd);
    if (rec.kind == GETANC_KIND_CLIMATOLOGY) {
        try {
            check_months(name);
        } catch (const Unusable &u) {
            rec = blank(rec);
            rec.error = u.why;
        }
    }
}

double julian_date(int32_t year, int32_t day, int32_t msec) {
    int16_t month = 0, mday = 0;
    gregor(static_cast<int16_t>(day), static_cast<int16_t>(year), &month, &mday);
    // Packs the date as the decimal number yyyymmdd: day 32 of 2001 is 1 February and gives
    // 20010201.
    const double date = static_cast<double>(year) * 10000 + month * 100 + mday;
    const int32_t hours = msec / 3600000, minutes = (msec % 3600000) / 60000;
    const double seconds = (msec % 60000) / 1000.0;
    // The time is packed as hhmmss with a fraction: msec 45296789 is 12 h, 34 min and 56.789 s,
    // giving 123456.789.
    const double dt[2] = {date, (hours * 100 + minutes) * 100 + seconds};
    double jd = 0;
    julian_(dt, &jd);
    return jd;
}

}  // namespace archive
