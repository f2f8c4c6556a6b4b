// The grid cache: for each of the six parameters two slots, each holding a value
// grid, its quality grid, the name of the file they came from, the month (slot
// A, climatology), the geometry of that file's grid and the ozone correction file
// it was corrected with; the decision of what a request must read
// (ck_files_in_buf); the reads into the slots; and the axes a request samples
// with, which are always those of the grids it uses.
//
// The storage of a Cache comes from a Storage. The process-wide cache of the
// classic entry point uses DefaultStorage: the stores obtained from
// allocateMemory once per process, in the order the library has always asked
// for them. Another Storage may obtain its blocks lazily, only for the grids
// that are read, and free them when it goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "files/read_ops.hpp"
#include "files/readers.hpp"
#include "front/request_args.hpp"
#include "front/request_memo.hpp"

namespace getanc::front {

inline constexpr int kParams = 6;
inline constexpr int kOzone = 4;
inline constexpr int kSlots = 2;  // slot A (0) and slot B (1)

using files::GridRecord;

// The kinds of grid that share one axis store and one dimension pair: the
// climatology grids of the float parameters, their near-real-time grids, and
// ozone grids of both modes.
enum class Kind : int { Climatology = 0, NearRealTime = 1, Ozone = 2 };
inline constexpr int kKinds = 3;
static_assert(kKinds == kMemoKinds, "one geometry memo per kind");
static_assert(kParams == kMemoParams, "one repeat memo per parameter");
Kind kind_of(int16_t parm, bool climatology);
inline int idx(Kind k) { return static_cast<int>(k); }

// Where a cache's blocks come from. Grid, quality, axis and name blocks are asked
// for when they are first needed and must stay valid as long as the Storage.
class Storage {
public:
    virtual ~Storage() = default;
    // A request starts, before its arguments are checked.
    virtual void on_request() = 0;
    // Value grid of slot s of parm: MAX_GRID_POINTS float32 values (int16 for
    // ozone); its quality grid: MAX_GRID_POINTS bytes.
    virtual void *grid(int16_t parm, int s) = 0;
    virtual uint8_t *quality(int16_t parm, int s) = 0;
    // Axis stores of a kind: MAX_GRID_ROWS latitudes, MAX_GRID_COLS longitudes.
    virtual float *lat(Kind k) = 0;
    virtual float *lon(Kind k) = 0;
    // The slots' name fields (GETANC_NAME_FIELD bytes, empty at first) and the
    // months of slot A (-1 at first): obtain_names() is called on the first name
    // check that passes; name() and month() are asked for only after it.
    virtual void obtain_names() = 0;
    virtual char *name(int16_t parm, int s) = 0;
    virtual int16_t *month(int16_t parm) = 0;
};

// The stores of the process-wide cache, from allocateMemory: "qc_buf",
// "uvpph_buf", the six axis stores and "oz_buf" on the first request; "p_files1",
// "p_files2" and "prev_mth" on the first name check that passes. Never freed.
class DefaultStorage final : public Storage {
public:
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
        char *p_files1 = nullptr;      // 6 name fields of slot A
        char *p_files2 = nullptr;      // 6 name fields of slot B
        int16_t *prev_mth = nullptr;   // 6 months
    };

    void on_request() override;
    void *grid(int16_t parm, int s) override;
    uint8_t *quality(int16_t parm, int s) override;
    float *lat(Kind k) override;
    float *lon(Kind k) override;
    void obtain_names() override;
    char *name(int16_t parm, int s) override;
    int16_t *month(int16_t parm) override;

    const Stores &stores() const { return stores_; }

private:
    void obtain_grids();
    Stores stores_;
};

// One slot: what it holds and where.
struct Slot {
    void *grid = nullptr;        // value grid
    uint8_t *quality = nullptr;  // its quality grid
    char *file = nullptr;        // name field: the file the grids came from ("" none)
    int16_t *month = nullptr;    // slot A: month of the climatology grid held (-1 none)
    std::optional<GridRecord> geometry;  // of the grid held; none before a read
    std::string correction;      // ozone: correction file the grid was corrected with

    const char *name() const { return file != nullptr ? file : ""; }
};

class Cache {
public:
    explicit Cache(Storage &storage);
    Cache(const Cache &) = delete;
    Cache &operator=(const Cache &) = delete;

    // A request starts: the storage is told first (the default one obtains its
    // grid stores then, before any argument check).
    void start_request();

    // The roles of the current request: slot A serves file1 and slot B file2
    // until check() exchanges them.
    void select(int16_t parm, bool climatology);
    int16_t selected_parm() const { return parm_; }
    bool exchanged() const { return exchanged_; }
    // Counts the changes of what the cache holds: stored names and months, the
    // slots' grids, geometry and corrections, the axis stores. Equal counts: the
    // same contents.
    uint64_t state() const { return state_; }
    // The slot serving file1, and the one serving file2 (near-real-time mode).
    // In climatology mode slot A serves alone and its quality grid is not asked for.
    Slot &file1_slot();
    Slot &file2_slot();

    // ck_files_in_buf on this cache; see getanc.h. Works on the selection of
    // parm (selected here in near-real-time mode when another parameter is).
    int32_t check(int16_t clim_flag, int16_t parm, const char *file1, const char *file2,
                  int16_t month, int16_t *error_flag, int16_t *read_flag);
    // check() for a request of the entry point: the parameter whose read failed
    // is the one read_failed() named (ck_files_in_buf's caller keeps its own).
    int32_t check_for_request(int16_t clim_flag, int16_t parm, const char *file1,
                              const char *file2, int16_t month, int16_t *read_flag) {
        return check(clim_flag, parm, file1, file2, month, &failed_parm_, read_flag);
    }
    // The read of parm's grids failed, or gave grids of no use: its names are
    // forgotten on the next check of any parameter, so that no later request
    // takes partly written slots for the files they name.
    void read_failed(int16_t parm) { failed_parm_ = parm; }

    // Forgets the grid of parm held under `name`, if any: the next check reads
    // it again.
    void forget_file(int16_t parm, const char *name);

    // Ozone grids depend on the correction file too: when either ozone slot was
    // corrected with another one, both ozone names are forgotten.
    void note_ozone_correction(const char *oz_corr_file);
    // True when both ozone slots go with this correction file (note_ozone_correction
    // keeps them).
    bool ozone_corrected_with(const char *oz_corr_file) const {
        return slots_[kOzone][0].correction == oz_corr_file &&
               slots_[kOzone][1].correction == oz_corr_file;
    }

    // Reads what read_flag asks into the selected slots through `reads` (the
    // request's table of reads) and records the grids' geometry. A near-real-time pair of float grids of different geometry is
    // refused. 0, or -1 with ERR_MSG (the slots read are then of no use: the
    // caller forgets the parameter). Near-real-time: ids (when not null)
    // receives the identities of the files file1's and file2's grids were read
    // from (all zero when not known or not read).
    int32_t read(const files::ReadOps &reads, bool climatology, const char *file1,
                 const char *file2, const char *oz_corr_file, int16_t month, int16_t read_flag,
                 files::FileIdentity *ids = nullptr);

    // The grids of the current request and the axes of their geometry, rebuilt
    // into the kind's axis store when it holds another one.
    View view();

    // Slot s of parm, its value grid (and, with quality, its quality grid)
    // obtained from the storage.
    Slot &slot(int16_t parm, int s, bool quality = true);
    // Stored name of slot s of parm ("" before any is stored).
    const char *stored_name(int16_t parm, int s) const;
    // Stored month of slot A of parm (-1 when none).
    int16_t stored_month(int16_t parm) const;

    // ---- What a request may take again ----
    // The entry point's memos (RequestMemo) live here, beside the state count
    // and the time-range table's mark they are valid under; these operations
    // are the one place that decides whether a memo may stand in for the work.

    // When r repeats the request remembered for its parameter and mode, in the
    // cache's present state and on the time-range table as it was: that
    // request's memo, with the slots' roles set as it left them, so that r
    // samples the same grids on the same axes without the file choice, the
    // check and the view. Null (nothing changed) otherwise.
    const RepeatMemo *take_repeat(const Request &r);
    // Remembers r, which read nothing and was sampled on `v` with `axes`, for
    // its repeats. choice_table: near real time, the time-range table's mark
    // that set_files' answer was made on and that still holds, null when the
    // table changed meanwhile. Only a request whose axes follow from a record
    // and (near real time) whose choice has a mark is kept: only then do the
    // state count and the mark say that a repeat would find the same.
    void remember_repeat(const Request &r, bool climatology, const time_offset &off1,
                         const time_offset &off2, int32_t toms_flag, const View &v,
                         interp::AxisMemo *axes, const time::TableMark *choice_table);
    // The sampler's memo of the axes of v (kept per kind of grid and reset
    // whenever the record they are built from changes in any bit); null when
    // v's axes are not known to follow from a record.
    interp::AxisMemo *axis_memo(int16_t parm, bool climatology, const View &v);

private:
    // The roles of a request that repeats one made in the cache's present state
    // (RepeatMemo): as select() and check() would leave them.
    void repeat_selection(int16_t parm, bool climatology, bool exchanged) {
        parm_ = parm;
        clim_ = climatology;
        exchanged_ = exchanged;
    }
    void forget(int16_t parm);
    // The record the axis store of a kind holds, or null.
    const GridRecord *record_of(Kind k) const;
    // A parameter's slot by where it is stored (A 0, B 1), whatever its role.
    Slot &stored_slot(int16_t parm, int s) { return slots_[parm][s]; }

    void changed() { ++state_; }

    Storage &storage_;
    uint64_t state_ = 0;
    // The parameter whose last read failed, or -1: its names are forgotten on the
    // next check_for_request() of any parameter.
    int16_t failed_parm_ = -1;
    // The entry point's memory of the requests made on this cache.
    RequestMemo memo_;
    Slot slots_[kParams][kSlots];
    bool names_ = false;
    int16_t parm_ = 0;
    bool clim_ = false;
    bool exchanged_ = false;
    // Per kind: the dimension pair, and the geometry its axis store holds (none
    // when unknown).
    int32_t dims_[kKinds][2] = {{0, 0}, {0, 0}, {0, 0}};
    std::optional<GridRecord> axes_[kKinds];
};

// The process-wide cache of get_ancillary and ck_files_in_buf, and its storage.
Cache &default_cache();
DefaultStorage &default_storage();

}  // namespace getanc::front
