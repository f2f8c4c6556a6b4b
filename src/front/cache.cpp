// The grid cache: slots, what a request must read, the reads into the slots and
// the axes a request samples with; the process-wide cache and its stores; and
// ck_files_in_buf on that cache.
#include "front/cache.hpp"

#include <cstring>
#include <new>

#include "common/locks.hpp"
#include "common/messages.hpp"
#include "common/name_field.hpp"
#include "files/readers.hpp"
#include "getanc.h"

namespace getanc::front {
namespace {

// Value grid index of slot A and B of each parameter, within its store; the
// quality grid of slot A is the parameter's code, of slot B the code + 6.
constexpr int kSlotGrid[kParams][kSlots] = {{0, 5}, {1, 6}, {2, 7}, {3, 8}, {0, 1}, {4, 9}};

bool same(const char *a, const char *b) { return std::strcmp(a, b) == 0; }

}  // namespace

Kind kind_of(int16_t parm, bool climatology) {
    if (parm == kOzone) return Kind::Ozone;
    return climatology ? Kind::Climatology : Kind::NearRealTime;
}

// ---- DefaultStorage -------------------------------------------------------

void DefaultStorage::obtain_grids() {
    if (stores_.qc_buf != nullptr) return;
    stores_.qc_buf = static_cast<uint8_t *>(allocateMemory(12u * MAX_GRID_POINTS, "qc_buf"));
    stores_.uvpph_buf = static_cast<float *>(
        allocateMemory(10u * MAX_GRID_POINTS * sizeof(float), "uvpph_buf"));
    stores_.c_uvpph_lat =
        static_cast<float *>(allocateMemory(MAX_GRID_ROWS * sizeof(float), "c_uvpph_lat"));
    stores_.c_uvpph_lon =
        static_cast<float *>(allocateMemory(MAX_GRID_COLS * sizeof(float), "c_uvpph_lon"));
    stores_.nrt_uvpph_lat =
        static_cast<float *>(allocateMemory(MAX_GRID_ROWS * sizeof(float), "nrt_uvpph_lat"));
    stores_.nrt_uvpph_lon =
        static_cast<float *>(allocateMemory(MAX_GRID_COLS * sizeof(float), "nrt_uvpph_lon"));
    stores_.oz_lat = static_cast<float *>(allocateMemory(MAX_GRID_ROWS * sizeof(float), "oz_lat"));
    stores_.oz_lon = static_cast<float *>(allocateMemory(MAX_GRID_COLS * sizeof(float), "oz_lon"));
    stores_.oz_buf = static_cast<int16_t *>(
        allocateMemory(2u * MAX_GRID_POINTS * sizeof(int16_t), "oz_buf"));
}

void DefaultStorage::on_request() { obtain_grids(); }

void *DefaultStorage::grid(int16_t parm, int s) {
    obtain_grids();
    const auto g = static_cast<std::size_t>(kSlotGrid[parm][s]);
    if (parm == kOzone) return stores_.oz_buf + g * MAX_GRID_POINTS;
    return stores_.uvpph_buf + g * MAX_GRID_POINTS;
}

uint8_t *DefaultStorage::quality(int16_t parm, int s) {
    obtain_grids();
    const auto q = static_cast<std::size_t>(parm + 6 * s);
    return stores_.qc_buf + q * MAX_GRID_POINTS;
}

float *DefaultStorage::lat(Kind k) {
    obtain_grids();
    switch (k) {
    case Kind::Climatology: return stores_.c_uvpph_lat;
    case Kind::NearRealTime: return stores_.nrt_uvpph_lat;
    case Kind::Ozone: break;
    }
    return stores_.oz_lat;
}

float *DefaultStorage::lon(Kind k) {
    obtain_grids();
    switch (k) {
    case Kind::Climatology: return stores_.c_uvpph_lon;
    case Kind::NearRealTime: return stores_.nrt_uvpph_lon;
    case Kind::Ozone: break;
    }
    return stores_.oz_lon;
}

void DefaultStorage::obtain_names() {
    if (stores_.p_files1 != nullptr) return;
    stores_.p_files1 = static_cast<char *>(allocateMemory(kParams * kNameField, "p_files1"));
    stores_.p_files2 = static_cast<char *>(allocateMemory(kParams * kNameField, "p_files2"));
    stores_.prev_mth = static_cast<int16_t *>(allocateMemory(kParams * sizeof(int16_t), "prev_mth"));
    for (int p = 0; p < kParams; ++p) stores_.prev_mth[p] = -1;
}

char *DefaultStorage::name(int16_t parm, int s) {
    return (s == 0 ? stores_.p_files1 : stores_.p_files2) + parm * kNameField;
}

int16_t *DefaultStorage::month(int16_t parm) { return stores_.prev_mth + parm; }

// ---- Cache ------------------------------------------------------------------

Cache::Cache(Storage &storage) : storage_(storage) {}

void Cache::start_request() { storage_.on_request(); }

Slot &Cache::slot(int16_t parm, int s, bool quality) {
    Slot &sl = stored_slot(parm, s);
    if (sl.grid == nullptr) sl.grid = storage_.grid(parm, s);
    if (quality && sl.quality == nullptr) sl.quality = storage_.quality(parm, s);
    return sl;
}

void Cache::select(int16_t parm, bool climatology) {
    parm_ = parm;
    clim_ = climatology;
    exchanged_ = false;
}

Slot &Cache::file1_slot() { return slot(parm_, exchanged_ ? 1 : 0, !clim_); }
Slot &Cache::file2_slot() { return slot(parm_, exchanged_ ? 0 : 1); }

const char *Cache::stored_name(int16_t parm, int s) const { return slots_[parm][s].name(); }

int16_t Cache::stored_month(int16_t parm) const {
    const int16_t *m = slots_[parm][0].month;
    return m == nullptr ? -1 : *m;
}

void Cache::forget(int16_t parm) {
    changed();
    for (Slot &sl : slots_[parm]) {
        if (sl.file != nullptr) sl.file[0] = '\0';
        sl.geometry.reset();
    }
}

void Cache::forget_file(int16_t parm, const char *name) {
    if (static_cast<uint16_t>(parm) >= kParams) return;
    for (Slot &sl : slots_[parm]) {
        if (sl.file == nullptr || !same(sl.file, name)) continue;
        changed();
        sl.file[0] = '\0';
        sl.geometry.reset();
    }
}

void Cache::note_ozone_correction(const char *oz_corr_file) {
    if (ozone_corrected_with(oz_corr_file)) return;
    forget(kOzone);
    // The next read of both corrects them with this one.
    stored_slot(kOzone, 0).correction = oz_corr_file;
    stored_slot(kOzone, 1).correction = oz_corr_file;
}

int32_t Cache::check(int16_t clim_flag, int16_t parm, const char *file1, const char *file2,
                     int16_t month, int16_t *error_flag, int16_t *read_flag) {
    const bool clim = clim_flag == 1;
    if (is_empty_name(file1) || (!clim && is_empty_name(file2))) return -1;
    if (!fits_name_field(file1) || (!clim && !fits_name_field(file2))) {
        set_err(Category::BadArgument, "ck_files_in_buf", "File name error: name of %zu characters or more", kNameField);
        return -1;
    }
    if (static_cast<uint16_t>(parm) >= kParams) {
        set_err(Category::BadArgument, "ck_files_in_buf", "Invalid parm_flag %d", parm);
        return -1;
    }

    if (!names_) {
        storage_.obtain_names();
        for (int16_t p = 0; p < kParams; ++p) {
            for (int s = 0; s < kSlots; ++s) stored_slot(p, s).file = storage_.name(p, s);
            stored_slot(p, 0).month = storage_.month(p);
        }
        names_ = true;
        changed();
    }

    // Forget the parameter whose last read failed, whatever this request is for.
    if (static_cast<uint16_t>(*error_flag) < kParams) {
        forget(*error_flag);
        *error_flag = -1;
    }

    // The roles exchanged below are those of this parameter's slots.
    if (parm != parm_ || clim != clim_) select(parm, clim);

    *read_flag = 0;
    Slot &a = stored_slot(parm, 0);
    Slot &b = stored_slot(parm, 1);
    char *s1 = a.file;
    char *s2 = b.file;

    if (clim) {
        if (!same(file1, s1)) {
            *read_flag = 1;
            copy_name(s1, file1);
        } else if (month != *a.month) {
            *read_flag = 1;
        }
        if (*read_flag != 0) changed();
        *a.month = month;
        return 0;
    }

    if (same(file1, s1) && same(file2, s2)) return 0;
    if (parm == kOzone) {
        // Ozone slots are never exchanged: any change reads both files.
        changed();
        *read_flag = 3;
        copy_name(s1, file1);
        copy_name(s2, file2);
        return 0;
    }
    if (same(file1, s2) && same(file2, s1)) {
        // Both held, in the other roles: exchange them, read nothing.
        exchanged_ = !exchanged_;
        return 0;
    }
    // Every case below stores a name.
    changed();
    if (same(file1, s2)) {
        *read_flag = 2;
        exchanged_ = !exchanged_;
        copy_name(s1, file2);
        return 0;
    }
    if (same(file2, s1)) {
        *read_flag = 1;
        exchanged_ = !exchanged_;
        copy_name(s2, file1);
        return 0;
    }
    if (same(file1, s1)) {
        // file1 held where it serves: only file2 is new. Walking forward, every
        // other step meets this after the exchange above; reading file1 again
        // would read each grid one and a half times.
        *read_flag = 2;
        copy_name(s2, file2);
        return 0;
    }
    *read_flag = same(file2, s2) ? 1 : 3;
    copy_name(s1, file1);
    copy_name(s2, file2);
    return 0;
}

int32_t Cache::read(const files::ReadOps &reads, bool climatology, const char *file1, const char *file2,
                    const char *oz_corr_file, int16_t month, int16_t read_flag,
                    files::FileIdentity *ids) {
    const bool read1 = climatology || read_flag == 1 || read_flag == 3;
    const bool read2 = !climatology && (read_flag == 2 || read_flag == 3);
    if (!read1 && !read2) return 0;
    changed();

    const Kind k = kind_of(parm_, climatology);
    float *lat = storage_.lat(k);
    float *lon = storage_.lon(k);
    int32_t *dims = dims_[idx(k)];
    // The reader rewrites the axis store; until it has succeeded neither the
    // store nor the slots it writes hold a known geometry.
    axes_[idx(k)].reset();
    GridRecord rec1;
    GridRecord rec2;
    if (climatology) {
        Slot &a = slot(parm_, 0, false);
        a.geometry.reset();
        if (reads.climatology_month({.file = {.file = file1}, .parm_flag = parm_, .month = month,
                                     .rec = &rec1, .dims = dims, .lat = lat, .lon = lon,
                                     .data = a.grid}) < 0)
            return -1;
        a.geometry = rec1;
        axes_[idx(k)] = rec1;
        return 0;
    }

    Slot &a = file1_slot();
    Slot &b = file2_slot();
    if (read1) a.geometry.reset();
    if (read2) b.geometry.reset();
    if (reads.nrt_pair({.file1 = {.file = file1}, .file2 = {.file = file2},
                        .oz_corr_file = oz_corr_file, .parm_flag = parm_, .read_flag = read_flag,
                        .rec1 = &rec1, .rec2 = &rec2, .dims = dims, .lat = lat, .lon = lon,
                        .data1 = a.grid, .data2 = b.grid, .qc1 = a.quality, .qc2 = b.quality,
                        .ids = ids}) < 0)
        return -1;
    if (read1) a.geometry = rec1;
    if (read2) b.geometry = rec2;
    axes_[idx(k)] = read2 ? rec2 : rec1;

    if (parm_ == kOzone) {
        if (read1) a.correction = oz_corr_file;
        if (read2) b.correction = oz_corr_file;
        return 0;
    }
    // One file read beside one held: both grids are sampled on one geometry.
    if (read1 != read2 && a.geometry && b.geometry &&
        !files::same_grid_or_refuse(file1, file2, *a.geometry, *b.geometry))
        return -1;
    return 0;
}

const GridRecord *Cache::record_of(Kind k) const {
    return axes_[idx(k)] ? &*axes_[idx(k)] : nullptr;
}

View Cache::view() {
    const Kind k = kind_of(parm_, clim_);
    Slot &a = file1_slot();
    float *lat = storage_.lat(k);
    float *lon = storage_.lon(k);
    if (clim_) {
        // Climatology grids use slot A alone, without its quality grid.
        if (a.geometry && !(axes_[idx(k)] && files::same_bits(*axes_[idx(k)], *a.geometry))) {
            changed();
            files::build_axes(*a.geometry, lat, lon);
            dims_[idx(k)][0] = a.geometry->rows;
            dims_[idx(k)][1] = a.geometry->cols;
            axes_[idx(k)] = a.geometry;
        }
        return {a.grid, nullptr, nullptr, nullptr, lat, lon, dims_[idx(k)], record_of(k)};
    }
    Slot &b = file2_slot();
    // Both grids lie on one geometry (an ozone file1 resampled onto file2's);
    // file2's is the one the reader leaves in force.
    const std::optional<GridRecord> &want = b.geometry ? b.geometry : a.geometry;
    if (want && !(axes_[idx(k)] && files::same_bits(*axes_[idx(k)], *want))) {
        changed();
        files::build_axes(*want, lat, lon);
        dims_[idx(k)][0] = want->rows;
        dims_[idx(k)][1] = want->cols;
        axes_[idx(k)] = want;
    }
    return {a.grid, b.grid, a.quality, b.quality, lat, lon, dims_[idx(k)], record_of(k)};
}

// ---- What a request may take again ------------------------------------------

const RepeatMemo *Cache::take_repeat(const Request &r) {
    if (static_cast<uint16_t>(r.parm) >= kParams || r.filename1 == nullptr) return nullptr;
    const bool clim = is_empty_name(r.filename2);
    const RepeatMemo &m = memo_.repeat[r.parm][clim ? 1 : 0];
    if (clim) {
        if (!m.matches_clim(state(), r.year, r.day, r.filename1)) return nullptr;
    } else {
        if (r.filename3 == nullptr ||
            !m.matches_nrt(state(), r.year, r.day, r.end_day, r.msec, r.filename1, r.filename2,
                           r.filename3))
            return nullptr;
        // Another correction file makes the full path forget the ozone slots.
        if (r.parm == kOzone &&
            !ozone_corrected_with(r.oz_corr_file != nullptr ? r.oz_corr_file : ""))
            return nullptr;
    }
    repeat_selection(r.parm, clim, m.exchanged);
    return &m;
}

void Cache::remember_repeat(const Request &r, bool climatology, const time_offset &off1,
                            const time_offset &off2, int32_t toms_flag, const View &v,
                            interp::AxisMemo *axes, const time::TableMark *choice_table) {
    if (axes == nullptr || (!climatology && choice_table == nullptr)) return;
    RepeatMemo &m = memo_.repeat[r.parm][climatology ? 1 : 0];
    m.valid = true;
    m.id = ++memo_.repeat_ids;
    m.state = state();
    m.year = r.year;
    m.day = r.day;
    if (climatology) {
        copy_name(m.names[0], r.filename1);
    } else {
        m.end_day = r.end_day;
        m.msec = r.msec;
        m.table = *choice_table;
        copy_name(m.names[0], r.filename1);
        copy_name(m.names[1], r.filename2);
        copy_name(m.names[2], r.filename3);
    }
    m.exchanged = exchanged();
    m.off1 = off1;
    m.off2 = off2;
    m.toms_flag = toms_flag;
    m.view = v;
    m.axes = axes;
}

interp::AxisMemo *Cache::axis_memo(int16_t parm, bool climatology, const View &v) {
    if (v.record == nullptr) return nullptr;
    return &memo_.geometry[idx(kind_of(parm, climatology))].for_record(*v.record);
}

// Both live until the process ends and are never destroyed, so that a request
// made while the process exits still finds them. They are built in static
// storage: the first request needs no heap memory for them and cannot fail there.
DefaultStorage &default_storage() {
    alignas(DefaultStorage) static unsigned char room[sizeof(DefaultStorage)];
    static DefaultStorage &storage = *::new (room) DefaultStorage;
    return storage;
}

Cache &default_cache() {
    alignas(Cache) static unsigned char room[sizeof(Cache)];
    static Cache &cache = *::new (room) Cache(default_storage());
    return cache;
}

}  // namespace getanc::front

extern "C" int32_t ck_files_in_buf(int16_t clim_flag, int16_t parm_flag, const char *file1,
                                   const char *file2, int16_t month, int16_t *error_flag,
                                   int16_t *read_flag) {
    const getanc::ClassicLock classic;
    return getanc::front::default_cache().check(clim_flag, parm_flag, file1, file2, month,
                                                error_flag, read_flag);
}
