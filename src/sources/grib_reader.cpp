// GRIB files through ecCodes: the messages on regular latitude/longitude
// grids grouped into fields by (shortName, level), each message one time step
// (its valid time, reference time and so lead time), and one message decoded
// per read. GRIB2 and GRIB1 are read alike. No netCDF or HDF4 header here.
#include <eccodes.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>

#include "common/civil_days.hpp"
#include "sources/fields.hpp"

namespace getanc::sources {

namespace {

// ecCodes calls are serialised: the library makes no claim of thread safety
// for a build without its thread option.
std::mutex &codes_lock() {
    // One mutex serves every GribFile in the process, built on first use. It guards the position
    // of each object's `file_` as well, since a seek and the read after it happen under one lock.
    static std::mutex m;
    return m;
}

struct HandleFree {
    // Runs on every way out of a scope, so the `continue` and early `return` paths below need no
    // cleanup. The handles are declared after the lock guard and therefore freed while the lock is
    // still held.
    void operator()(codes_handle *h) const { codes_handle_delete(h); }
};
using Handle = std::unique_ptr<codes_handle, HandleFree>;

// Any failure, such as an absent key or a value longer than the buffer, gives an empty string, so
// callers cannot tell it from a key that is empty.
std::string get_string(codes_handle *h, const char *key) {
    char buf[256] = "";
    size_t len = sizeof buf;
    if (codes_get_string(h, key, buf, &len) != CODES_SUCCESS) return {};
    return std::string(buf);
}

// The fallback is used only when the lookup fails. With the default 0, an absent Ni or Nj falls
// under the "less than 2" test in open() and the message is refused.
long get_long(codes_handle *h, const char *key, long fallback = 0) {
    long v = 0;
    return codes_get_long(h, key, &v) == CODES_SUCCESS ? v : fallback;
}

// Only ever clears *ok, so one flag can gather the outcome of several calls. The caller must set
// it beforehand.
double get_double(codes_handle *h, const char *key, bool *ok) {
    double v = 0;
    if (codes_get_double(h, key, &v) != CODES_SUCCESS) *ok = false;
    return v;
}

// YYYYMMDD and HHMM to seconds since 1970 UTC.
int64_t grib_time(long date, long hhmm) {
    // For 20240305 and 1830 the divisions give year 2024, month 3, day 5, then 18 * 3600 + 30 * 60
    // = 66600 seconds into that day.
    return getanc::days_from_civil(date / 10000, (date / 100) % 100, date % 100) * 86400 + (hhmm / 100) * 3600 +
           (hhmm % 100) * 60;
}

// Where a field's step lies in the file and how its values are ordered.
struct MessageRef {
    // Byte position of the message from the start of the file, where read() seeks to.
    long offset = 0;
    long ni = 0, nj = 0;
};

// Kept beside the public Field of the same index: messages[k] belongs to steps[k], and the two
// flags hold for all of its messages.
struct FieldLayout {
    bool lat_reversed = false, lon_reversed = false;
    std::vector<MessageRef> messages;
};

class GribFile final : public FieldFile {
public:
    // Owns fd from here on, so the destructor closes it even when open() fails.
    GribFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~GribFile() override {
        if (file_) std::fclose(file_);
        if (fd_ >= 0) ::close(fd_);
    }
    bool open(std::string *why);
    bool read(std::size_t field, std::size_t step, std::vector<double> &out, std::string *why) override;

private:
    // Stats the held descriptor, not the path, so the check is about the very file the messages
    // are read from. It needs identity_, which open() sets first.
    bool unchanged(std::string *why) const {
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || !(files::identity_of(st) == identity_)) {
            *why = path_ + ": the file changed since it was opened (identity differs); refused";
            return false;
        }
        return true;
    }

    std::string path_;
    int fd_ = -1;
    FILE *file_ = nullptr;  // over a duplicate of fd_: the same open file
    std::vector<FieldLayout> layouts_;
};

// Scans the file once, message by message, and records where each lies without decoding its
// values. A message on an unusable grid goes to refused_ and the scan goes on; a damaged message
// or a field with two grids fails the whole file.
bool GribFile::open(std::string *why) {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
        *why = path_ + ": cannot be opened: " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = path_ + ": not a regular file";
        return false;
    }
    // Taken before the first message is read, so that the check at the end of the scan covers all
    // of it.
    identity_ = files::identity_of(st);
    // fclose() closes the descriptor under the stream, so the stream gets its own and fd_ stays
    // usable for fstat(). After a successful fdopen() the duplicate belongs to file_; only on
    // failure must it be closed by hand.
    const int dup_fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0 || !(file_ = ::fdopen(dup_fd, "rb"))) {
        if (dup_fd >= 0) ::close(dup_fd);
        *why = path_ + ": cannot be opened: " + std::strerror(errno);
        return false;
    }
    std::lock_guard<std::mutex> lock(codes_lock());
    // The value is an index into both fields_ and layouts_.
    std::map<std::tuple<std::string, std::string, long>, std::size_t> by_key;
    int count = 0;
    for (;;) {
        int err = 0;
        Handle h(codes_handle_new_from_file(nullptr, file_, PRODUCT_GRIB, &err));
        if (!h) {
            if (err != CODES_SUCCESS && err != CODES_END_OF_FILE) {
                *why = path_ + ": GRIB message " + std::to_string(count + 1) + " is damaged: " +
                       codes_get_error_message(err);
                return false;
            }
            break;
        }
        // Counts refused messages too, so error texts give the message's place in the file,
        // starting at 1.
        ++count;
        const std::string short_name = get_string(h.get(), "shortName");
        const std::string level_type = get_string(h.get(), "typeOfLevel");
        const long level = get_long(h.get(), "level");
        const std::string grid_type = get_string(h.get(), "gridType");
        std::string level_text = level_type;
        if (level_type != "surface" && level_type != "meanSea" && level_type != "entireAtmosphere")
            level_text += " " + std::to_string(level);
        if (grid_type != "regular_ll") {
            // Added once per message, so a variable with many time steps can appear here many
            // times.
            refused_.emplace_back(short_name, path_ + ": " + short_name + " (" + level_text + ") is on a '" +
                                                  grid_type + "' grid; only regular latitude/longitude grids are read");
            continue;
        }
        if (product_hint_.empty()) {
            const std::string centre = get_string(h.get(), "centre");
            if (centre == "kwbc") product_hint_ = "GFS";
            else if (centre == "ecmf") product_hint_ = "ECMWF";
        }
        MessageRef ref;
        ref.offset = get_long(h.get(), "offset", -1);
        ref.ni = get_long(h.get(), "Ni");
        ref.nj = get_long(h.get(), "Nj");
        bool ok = ref.offset >= 0;
        double lat0 = get_double(h.get(), "latitudeOfFirstGridPointInDegrees", &ok);
        double lat1 = get_double(h.get(), "latitudeOfLastGridPointInDegrees", &ok);
        double lon0 = get_double(h.get(), "longitudeOfFirstGridPointInDegrees", &ok);
        double lon1 = get_double(h.get(), "longitudeOfLastGridPointInDegrees", &ok);
        const bool i_negative = get_long(h.get(), "iScansNegatively") != 0;
        const bool j_consecutive = get_long(h.get(), "jPointsAreConsecutive") != 0;
        // read() indexes values as row * ni + column, which does not hold when points run along j
        // first. Fewer than two points on an axis would make the divisions below divide by zero.
        if (!ok || ref.ni < 2 || ref.nj < 2 || j_consecutive) {
            refused_.emplace_back(short_name, path_ + ": " + short_name + " (" + level_text +
                                                  ") has a grid description that is not read");
            continue;
        }
        // Checked before the axis vectors are allocated and the counts narrowed to int32_t.
        if (ref.nj > kMaxRows || ref.ni > kMaxCols) {
            refused_.emplace_back(short_name, path_ + ": " + short_name + " has a grid of " + std::to_string(ref.nj) +
                                                  " x " + std::to_string(ref.ni) +
                                                  " points, larger than the library holds (721 x 1441)");
            continue;
        }
        // Longitudes that run across 0 or 360 by the scanning direction. GRIB2
        // holds longitudes in 0..360: a grid that starts at 180 or beyond
        // (-180..180 as the producer wrote it) is taken at -180 on, so that
        // its axis is the producer's and not one beyond a turn.
        if (!i_negative && lon1 < lon0) lon1 += 360.0;
        if (i_negative && lon1 > lon0) lon1 -= 360.0;
        // For a 0.25 degree global grid from 180 to 179.75, lon1 has become 539.75; both ends then
        // move down by 360, giving -180 to 179.75.
        if (std::min(lon0, lon1) >= 180.0) {
            lon0 -= 360.0;
            lon1 -= 360.0;
        }
        std::vector<double> lat(static_cast<std::size_t>(ref.nj)), lon(static_cast<std::size_t>(ref.ni));
        // The axis is spread evenly between the end points: 721 rows from 90 to -90 give steps of
        // 0.25 degrees.
        for (std::size_t k = 0; k < lat.size(); ++k)
            lat[k] = lat0 + (lat1 - lat0) * static_cast<double>(k) / static_cast<double>(lat.size() - 1);
        for (std::size_t k = 0; k < lon.size(); ++k)
            lon[k] = lon0 + (lon1 - lon0) * static_cast<double>(k) / static_cast<double>(lon.size() - 1);
        AxisOrder lat_o, lon_o;
        std::string w;
        if (!latitude_order(lat, &lat_o, &w) || !longitude_order(lon, &lon_o, &w)) {
            refused_.emplace_back(short_name, path_ + ": " + short_name + ": " + w);
            continue;
        }
        files::GridRecord grid;
        grid.rows = static_cast<int32_t>(ref.nj);
        grid.cols = static_cast<int32_t>(ref.ni);
        grid.lat_step = lat_o.step;
        grid.lon_step = lon_o.step;
        grid.sw_lat = lat_o.first;
        grid.sw_lon = lon_o.first;

        TimeStep s;
        const int64_t valid = grib_time(get_long(h.get(), "validityDate"), get_long(h.get(), "validityTime"));
        const int64_t reference = grib_time(get_long(h.get(), "dataDate"), get_long(h.get(), "dataTime"));
        s.valid_time = valid;
        // Data at 1200 valid at 1800 the same day gives 21600 seconds, a forecast. A lead of zero
        // or below counts as analysis.
        s.lead_seconds = valid - reference;
        s.kind = s.lead_seconds > 0 ? StepKind::Forecast : StepKind::Analysis;

        const auto key = std::make_tuple(short_name, level_type, level);
        auto it = by_key.find(key);
        // The first message of a key settles the field's units, paramId, grid and directions.
        // fields_ and layouts_ must grow together, or the shared index breaks.
        if (it == by_key.end()) {
            Field f;
            f.name = short_name;
            f.units = get_string(h.get(), "units");
            f.level = level_text;
            f.param_id = get_long(h.get(), "paramId");
            f.grid = grid;
            fields_.push_back(std::move(f));
            FieldLayout l;
            l.lat_reversed = lat_o.reversed;
            l.lon_reversed = lon_o.reversed;
            layouts_.push_back(std::move(l));
            it = by_key.emplace(key, fields_.size() - 1).first;
        }
        // Bound only after the push_backs above, which may move the vectors' elements.
        Field &f = fields_[it->second];
        FieldLayout &l = layouts_[it->second];
        // A Field has one grid and one pair of direction flags for all its steps, so a differing
        // message cannot be stored.
        if (!files::same_bits(f.grid, grid) || l.lat_reversed != lat_o.reversed || l.lon_reversed != lon_o.reversed) {
            *why = path_ + ": GRIB message " + std::to_string(count) + " (" + short_name + ", " + level_text +
                   ") lies on another grid than the earlier messages of that field";
            return false;
        }
        // Steps stay in file order, neither sorted nor checked for duplicates.
        f.steps.push_back(s);
        l.messages.push_back(ref);
    }
    // A file whose messages were all refused still opens, with no fields and the reasons in
    // refused_.
    if (count == 0) {
        *why = path_ + ": holds no GRIB message";
        return false;
    }
    return unchanged(why);
}

bool GribFile::read(std::size_t field, std::size_t step, std::vector<double> &out, std::string *why) {
    if (field >= layouts_.size() || step >= layouts_[field].messages.size()) {
        *why = path_ + ": no such field or time step";
        return false;
    }
    const FieldLayout &l = layouts_[field];
    const MessageRef &ref = l.messages[step];
    std::lock_guard<std::mutex> lock(codes_lock());
    // The recorded offsets hold only for the file as it was scanned.
    if (!unchanged(why)) return false;
    if (fseeko(file_, static_cast<off_t>(ref.offset), SEEK_SET) != 0) {
        *why = path_ + ": cannot seek to GRIB message at byte " + std::to_string(ref.offset);
        return false;
    }
    int err = 0;
    Handle h(codes_handle_new_from_file(nullptr, file_, PRODUCT_GRIB, &err));
    if (!h) {
        *why = path_ + ": GRIB message at byte " + std::to_string(ref.offset) + " cannot be read: " +
               codes_get_error_message(err ? err : CODES_END_OF_FILE);
        return false;
    }
    const std::size_t ni = static_cast<std::size_t>(ref.ni), nj = static_cast<std::size_t>(ref.nj);
    // Missing points (a bitmap) come back as this value, which no field holds.
    constexpr double kMissing = 9.999e20;
    // Must be set before the values are fetched, as ecCodes writes it into the missing points
    // while decoding.
    codes_set_double(h.get(), "missingValue", kMissing);
    size_t n = 0;
    // The count must match the grid exactly, since the copy loop below indexes raw by ni and nj
    // without further checks.
    if (codes_get_size(h.get(), "values", &n) != CODES_SUCCESS || n != ni * nj) {
        *why = path_ + ": GRIB message at byte " + std::to_string(ref.offset) + " holds " + std::to_string(n) +
               " values, not " + std::to_string(ni * nj);
        return false;
    }
    std::vector<double> raw(n);
    err = codes_get_double_array(h.get(), "values", raw.data(), &n);
    if (err != CODES_SUCCESS || n != ni * nj) {
        *why = path_ + ": GRIB message at byte " + std::to_string(ref.offset) + " cannot be decoded: " +
               codes_get_error_message(err);
        return false;
    }
    const bool bitmap = get_long(h.get(), "bitmapPresent") != 0;
    // Checked again because the file may have changed during decoding. `out` is untouched until
    // this passes, so a failed read leaves the caller's data as it was.
    if (!unchanged(why)) return false;
    out.resize(n);
    // Each output point looks up its source point. With nj = 3, ni = 4 and both axes reversed,
    // out[0] comes from row 2, column 3, which is raw[11].
    for (std::size_t i = 0; i < nj; ++i) {
        const std::size_t r = l.lat_reversed ? nj - 1 - i : i;
        for (std::size_t j = 0; j < ni; ++j) {
            const std::size_t c = l.lon_reversed ? ni - 1 - j : j;
            const double x = raw[r * ni + c];
            // The marker counts as missing only when the message has a bitmap; the exact
            // comparison works because it is the same double that was set above.
            out[i * ni + j] = (bitmap && x == kMissing) || std::isnan(x) ? std::numeric_limits<double>::quiet_NaN() : x;
        }
    }
    return true;
}

}  // namespace

std::unique_ptr<FieldFile> open_grib(const std::string &path, int fd, std::string *why) {
    auto f = std::make_unique<GribFile>(path, fd);
    // On failure the unique_ptr destroys the object, which closes fd and the stream.
    if (!f->open(why)) return nullptr;
    return f;
}

}  // namespace getanc::sources
