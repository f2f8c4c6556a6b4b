// The entry point: argument checks, the choice of mode and of the parameter's
// cache storage, the file choice, the cache check, the read when something must
// be read, and the point sampling; on the cache of the default context
// (get_ancillary) or of a caller's context (getanc_sample, context.cpp).
#include "front/request.hpp"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/guard.hpp"
#include "common/locks.hpp"
#include "common/messages.hpp"
#include "common/name_field.hpp"
#include "files/file_identity.hpp"
#include "files/hdf_session.hpp"
#include "files/read_ops.hpp"
#include "front/cache.hpp"
#include "getanc.h"
#include "interp/sampler.hpp"
#include "isolation/isolation.hpp"
#include "time/file_choice.hpp"
#include "time/file_times.hpp"

namespace {

constexpr const char *kOp = "get_ancillary";

// Refuses a name that does not fit the 255-byte name fields, in the words of
// the other argument errors.
bool name_fits(const char *name, const char *which) {
    if (getanc::fits_name_field(name)) return true;
    getanc::emit_failure(getanc::Category::BadArgument,
                         "****ERROR: %s: File name error: %s is %zu characters or longer", kOp,
                         which, getanc::kNameField);
    return false;
}

// The error line after a failed step; a step that set no category is counted as
// `fallback`.
void print_error_line(getanc::Category fallback) {
    getanc::emit_step_failure(fallback, kOp);
}

// The flags of a failed request: no point has a value.
void flag_all_failed(int16_t npts, int16_t *anc_qc) {
    if (anc_qc == nullptr) return;
    for (int i = 0; i < npts; ++i) anc_qc[i] = -1;
}

// The points of a request on the grids and axes of a view. grids: the id of
// the repeat memo whose request this repeats (the sampler's memo then takes
// the last cell of the same grids again), or 0.
void sample_view(const getanc::front::View &v, int16_t clim_flag, const getanc::front::Request &r,
                 const time_offset &off1, const time_offset &off2, int32_t toms_flag,
                 getanc::interp::AxisMemo *axes, uint64_t grids) {
    float clat[4];
    float clon[4];
    if (axes != nullptr) {
        axes->grids = grids;
        getanc::interp::sample_points(clim_flag, r.parm, r.count, r.lat, r.lon, v.lat, off1.offset,
                                      off1.rate, off2.offset, off2.rate, v.lon, v.dims, v.qc1,
                                      v.qc2, v.grid1, v.grid2, toms_flag, clat, clon, r.qc,
                                      r.values, r.uncert, *axes);
    } else {
        extract_data_pts(clim_flag, r.parm, r.count, r.lat, r.lon, v.lat, off1.offset, off1.rate,
                         off2.offset, off2.rate, v.lon, v.dims, v.qc1, v.qc2, v.grid1, v.grid2,
                         toms_flag, clat, clon, r.qc, r.values, r.uncert);
    }
}

// The repeat of a request remembered in the cache's present state: the same
// roles and the same sampling, without the file choice, the cache check and the
// view. False (nothing done) when the request is not one.
bool repeat_request(getanc::front::Cache &cache, const getanc::front::Request &r) {
    const getanc::front::RepeatMemo *m = cache.take_repeat(r);
    if (m == nullptr) return false;
    sample_view(m->view, getanc::is_empty_name(r.filename2) ? 1 : 0, r, m->off1, m->off2,
                m->toms_flag, m->axes, m->id);
    return true;
}

// A grid read by this request: its name and the identity of its file.
struct GridRead {
    std::string name;
    getanc::files::FileIdentity id;
};

// The first grid read from another file than the one the time-range table
// holds its name's range from, or null. Unknown identities, and names the
// table does not hold, compare as the same.
const GridRead *changed_since_times(const std::vector<GridRead> &grids) {
    for (const GridRead &g : grids) {
        getanc::files::FileIdentity kept;
        if (!(g.id == getanc::files::FileIdentity{}) &&
            getanc::time::time_identity(g.name.c_str(), &kept) && !(kept == g.id))
            return &g;
    }
    return nullptr;
}

int32_t request(getanc::front::Cache &cache, const getanc::front::Request &r) {
    using namespace getanc::front;
    cache.start_request();
    // What ERR_MSG and the error state hold on a failure are this request's
    // cause, never an earlier one's.
    getanc::clear_failure();

    if (r.count < 0) {
        getanc::emit_failure(getanc::Category::BadArgument, "****ERROR: %s: Invalid npts input ",
                             kOp);
        return -1;
    }
    // Until the points are sampled, every point is without a value.
    flag_all_failed(r.count, r.qc);

    if (repeat_request(cache, r)) return 0;

    // Every read of this request goes through one table, picked here from
    // the context's setting: in this process or through the reader process.
    // The time-range lookups and the reads share the files they open.
    const getanc::files::ReadOps &reads = getanc::files::chosen_reads();
    getanc::files::RequestFiles files(&reads);

    int16_t month = 0;
    int32_t toms_flag = -1;
    time_offset off1{0.0, 0.0};
    time_offset off2{0.0, 0.0};
    // The names of the files to use: the caller's name in climatology mode,
    // set_files' choice otherwise.
    const char *file1 = r.filename1;
    const char *file2 = "";
    char chosen1[getanc::kNameField] = {};
    char chosen2[getanc::kNameField] = {};
    // The time-range table's mark set_files chose on, and whether it still held
    // when set_files returned.
    getanc::time::TableMark choice_table;
    bool choice_held = false;

    if (getanc::is_empty_name(r.filename1)) {
        getanc::emit_failure(getanc::Category::BadArgument,
                             "****ERROR: %s: File name error: filename1 equals NULL", kOp);
        return -1;
    }
    if (!name_fits(r.filename1, "filename1")) return -1;
    const bool clim = getanc::is_empty_name(r.filename2);
    // The correction file is kept as a string of any length.
    const char *corr = r.oz_corr_file != nullptr ? r.oz_corr_file : "";
    if (!clim) {
        if (getanc::is_empty_name(r.filename3)) {
            getanc::emit_failure(getanc::Category::BadArgument,
                                 "****ERROR: %s: File name error: filename3 equals NULL ", kOp);
            return -1;
        }
        if (!name_fits(r.filename2, "filename2") || !name_fits(r.filename3, "filename3")) return -1;
    }
    const int16_t clim_flag = clim ? 1 : 0;

    if (static_cast<uint16_t>(r.parm) > 5) {
        getanc::emit_failure(getanc::Category::BadArgument,
                             "****ERROR: %s: Invalid parm_flag input ", kOp);
        return -1;
    }

    cache.select(r.parm, clim);

    int16_t read_flag = 0;
    // A grid read from another file than the one its time range was read from
    // (the name was given to another file since the range was kept): that
    // name's range and grid are read again and the choice made again, once;
    // a range that still is not of the grid's file fails the request.
    std::vector<GridRead> grids_read;
    for (int attempt = 0;; ++attempt) {
        // The roles of a second pass are chosen afresh, as for the first.
        if (attempt > 0) cache.select(r.parm, clim);
        if (clim) {
            int16_t day_of_month = 0;
            gregor(r.day, r.year, &month, &day_of_month);
        } else {
            const getanc::time::TableMark table = getanc::time::table_mark();
            if (getanc::time::choose_files(reads, r.parm, r.year, r.day, r.end_day, r.msec,
                                           r.filename1, r.filename2, r.filename3, chosen1,
                                           chosen2, &off1, &off2, &toms_flag) < 0) {
                print_error_line(getanc::Category::Internal);
                return -1;
            }
            // A choice made while the table changed (a lookup that missed) is
            // not known to be the one a repeat's lookups would give.
            choice_table = table;
            choice_held = getanc::time::table_mark() == table;
            file1 = chosen1;
            file2 = chosen2;
        }

        // Ozone grids are corrected with the correction file: another one (or none)
        // makes the ozone slots read both files again.
        if (!clim && r.parm == kOzone) cache.note_ozone_correction(corr);

        if (cache.check_for_request(clim_flag, r.parm, file1, file2, month, &read_flag) < 0) {
            print_error_line(getanc::Category::Internal);
            return -1;
        }

        // The cache may have exchanged the slots' roles: it reads into the slots that
        // now serve file1 and file2.
        getanc::files::FileIdentity ids[2];
        if (read_flag != 0) {
            // A read that throws has left its slots as partly written as one that fails.
            const int32_t rc = getanc::guarded(clim ? "read_climatology" : "read_NRT", -1, [&] {
                return cache.read(reads, clim, file1, file2, corr, month, read_flag, ids);
            });
            if (rc < 0) {
                cache.read_failed(r.parm);
                if (r.values != nullptr)
                    for (int i = 0; i < r.count; ++i) r.values[i] = 0.0f;
                // A reader's step that failed without a word was an HDF call on a file
                // that opened: the file is not what the layout says.
                print_error_line(getanc::Category::Layout);
                return -1;
            }
        }
        if (clim) break;
        // The grids just read, and (on the second pass) those read on the first.
        const bool read[2] = {read_flag == 1 || read_flag == 3, read_flag == 2 || read_flag == 3};
        const char *names[2] = {file1, file2};
        for (int k = 0; k < 2; ++k)
            if (read[k]) grids_read.push_back({names[k], ids[k]});
        const GridRead *changed = changed_since_times(grids_read);
        if (changed == nullptr) break;
        if (attempt == 0) {
            // The name's range and grid are read again, in one request, so
            // that both come from the file the name gives now; the other
            // grid stays as it is held.
            std::vector<GridRead> kept;
            for (const GridRead &g : grids_read) {
                if (changed_since_times({g}) == nullptr) {
                    kept.push_back(g);
                    continue;
                }
                getanc::time::forget_time(g.name.c_str());
                cache.forget_file(r.parm, g.name.c_str());
            }
            grids_read = std::move(kept);
            continue;
        }
        getanc::set_err(getanc::Category::Open, "read_NRT",
                        "file %s was replaced between the reads of its time range and of its grid",
                        changed->name.c_str());
        getanc::time::forget_time(changed->name.c_str());
        cache.read_failed(r.parm);
        if (r.values != nullptr)
            for (int i = 0; i < r.count; ++i) r.values[i] = 0.0f;
        print_error_line(getanc::Category::Open);
        return -1;
    }

    const View v = cache.view();
    getanc::interp::AxisMemo *axes = cache.axis_memo(r.parm, clim, v);
    sample_view(v, clim_flag, r, off1, off2, toms_flag, axes, 0);

    // A request that read nothing is remembered for its repeats. One that read
    // waits for the next, which then finds the slots as check() leaves them for
    // good.
    if (read_flag == 0)
        cache.remember_repeat(r, clim, off1, off2, toms_flag, v, axes,
                              choice_held ? &choice_table : nullptr);
    return 0;
}

}  // namespace

namespace getanc::front {

int32_t run_request(Cache &cache, const Request &r) noexcept {
    const int32_t rc = getanc::guarded(kOp, -2, [&] { return request(cache, r); });
    if (rc != -2) return rc;
    // An exception outside the read: reported like a failing step.
    flag_all_failed(r.count, r.qc);
    print_error_line(getanc::Category::Internal);
    return -1;
}

}  // namespace getanc::front

namespace {

// get_ancillary and get_ancillary_ on the default context: the classic calls
// share it, one at a time.
int32_t classic_request(const getanc::front::Request &r) {
    const getanc::ClassicLock classic;
    return getanc::front::run_request(getanc::front::default_cache(), r);
}

}  // namespace

extern "C" int32_t get_ancillary(const float *lat_pts, const float *lon_pts, int16_t npts,
                                 int16_t year, int16_t day, int16_t end_day, int32_t msec,
                                 const char *filename1, const char *filename2,
                                 const char *filename3, const char *oz_corr_file,
                                 int16_t parm_flag, float *anc_values, float *anc_uncert,
                                 int16_t *anc_qc) {
    return classic_request({.lat = lat_pts, .lon = lon_pts, .count = npts, .year = year,
                            .day = day, .end_day = end_day, .msec = msec,
                            .filename1 = filename1, .filename2 = filename2,
                            .filename3 = filename3, .oz_corr_file = oz_corr_file,
                            .parm = parm_flag, .values = anc_values, .uncert = anc_uncert,
                            .qc = anc_qc});
}

extern "C" int32_t get_ancillary_(const float *lat_pts, const float *lon_pts, int16_t npts,
                                  int16_t year, int16_t day, int16_t end_day, int32_t msec,
                                  const char *filename1, const char *filename2,
                                  const char *filename3, const char *oz_corr_file,
                                  int16_t parm_flag, float *anc_values, float *anc_uncert,
                                  int16_t *anc_qc) {
    return classic_request({.lat = lat_pts, .lon = lon_pts, .count = npts, .year = year,
                            .day = day, .end_day = end_day, .msec = msec,
                            .filename1 = filename1, .filename2 = filename2,
                            .filename3 = filename3, .oz_corr_file = oz_corr_file,
                            .parm = parm_flag, .values = anc_values, .uncert = anc_uncert,
                            .qc = anc_qc});
}
