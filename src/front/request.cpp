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
#include "files/hdf_access.hpp"
#include "front/cache.hpp"
#include "getanc.h"
#include "interp/sampler.hpp"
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
void sample_view(const getanc::front::View &v, int16_t clim_flag, int16_t parm_flag,
                 int16_t npts, const float *lat_pts, const float *lon_pts, const time_offset &off1,
                 const time_offset &off2, int32_t toms_flag, float *anc_values,
                 float *anc_uncert, int16_t *anc_qc, getanc::interp::AxisMemo *axes,
                 uint64_t grids) {
    float clat[4];
    float clon[4];
    if (axes != nullptr) {
        axes->grids = grids;
        getanc::interp::sample_points(clim_flag, parm_flag, npts, lat_pts, lon_pts, v.lat,
                                      off1.offset, off1.rate, off2.offset, off2.rate, v.lon,
                                      v.dims, v.qc1, v.qc2, v.grid1, v.grid2, toms_flag, clat,
                                      clon, anc_qc, anc_values, anc_uncert, *axes);
    } else {
        extract_data_pts(clim_flag, parm_flag, npts, lat_pts, lon_pts, v.lat, off1.offset,
                         off1.rate, off2.offset, off2.rate, v.lon, v.dims, v.qc1, v.qc2, v.grid1,
                         v.grid2, toms_flag, clat, clon, anc_qc, anc_values, anc_uncert);
    }
}

// The repeat of a request remembered in the cache's present state: the same
// roles and the same sampling, without the file choice, the cache check and the
// view. False (nothing done) when the request is not one.
bool repeat_request(getanc::front::Cache &cache, const float *lat_pts, const float *lon_pts,
                    int16_t npts, int16_t year, int16_t day, int16_t end_day, int32_t msec,
                    const char *filename1, const char *filename2, const char *filename3,
                    const char *oz_corr_file, int16_t parm_flag, float *anc_values,
                    float *anc_uncert, int16_t *anc_qc) {
    using namespace getanc::front;
    if (static_cast<uint16_t>(parm_flag) >= kParams || filename1 == nullptr) return false;
    const bool clim = getanc::is_empty_name(filename2);
    const RepeatMemo &r = cache.memo.repeat[parm_flag][clim ? 1 : 0];
    if (clim) {
        if (!r.matches_clim(cache.state(), year, day, filename1)) return false;
    } else {
        if (filename3 == nullptr ||
            !r.matches_nrt(cache.state(), year, day, end_day, msec, filename1, filename2,
                           filename3))
            return false;
        // Another correction file makes the full path forget the ozone slots.
        if (parm_flag == kOzone &&
            !cache.ozone_corrected_with(oz_corr_file != nullptr ? oz_corr_file : ""))
            return false;
    }
    cache.repeat_selection(parm_flag, clim, r.exchanged);
    sample_view(r.view, clim ? 1 : 0, parm_flag, npts, lat_pts, lon_pts, r.off1, r.off2,
                r.toms_flag, anc_values, anc_uncert, anc_qc, r.axes, r.id);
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

int32_t request(getanc::front::Cache &cache, const float *lat_pts, const float *lon_pts, int16_t npts, int16_t year,
                int16_t day, int16_t end_day, int32_t msec, const char *filename1,
                const char *filename2, const char *filename3, const char *oz_corr_file,
                int16_t parm_flag, float *anc_values, float *anc_uncert, int16_t *anc_qc) {
    using namespace getanc::front;
    cache.start_request();
    // What ERR_MSG and the error state hold on a failure are this request's
    // cause, never an earlier one's.
    getanc::clear_failure();

    if (npts < 0) {
        getanc::emit_failure(getanc::Category::BadArgument, "****ERROR: %s: Invalid npts input ",
                             kOp);
        return -1;
    }
    // Until the points are sampled, every point is without a value.
    flag_all_failed(npts, anc_qc);

    if (repeat_request(cache, lat_pts, lon_pts, npts, year, day, end_day, msec, filename1,
                       filename2, filename3, oz_corr_file, parm_flag, anc_values, anc_uncert,
                       anc_qc))
        return 0;

    // The time-range lookups and the reads of this request share the files
    // they open.
    getanc::files::RequestFiles files;

    int16_t month = 0;
    int32_t toms_flag = -1;
    time_offset off1{0.0, 0.0};
    time_offset off2{0.0, 0.0};
    // The names of the files to use: the caller's name in climatology mode,
    // set_files' choice otherwise.
    const char *file1 = filename1;
    const char *file2 = "";

    // The names of a request that repeats the remembered file choice passed
    // the checks below when it was made.
    FileChoice &choice = cache.memo.choice;
    bool again = filename1 != nullptr && filename2 != nullptr && filename3 != nullptr &&
                       choice.matches(parm_flag, year, day, end_day, msec, filename1, filename2,
                                      filename3);
    if (!again) {
        if (getanc::is_empty_name(filename1)) {
            getanc::emit_failure(getanc::Category::BadArgument,
                                 "****ERROR: %s: File name error: filename1 equals NULL", kOp);
            return -1;
        }
        if (!name_fits(filename1, "filename1")) return -1;
    }
    const bool clim = !again && getanc::is_empty_name(filename2);
    // The correction file is kept as a string of any length.
    const char *corr = oz_corr_file != nullptr ? oz_corr_file : "";
    if (!clim && !again) {
        if (getanc::is_empty_name(filename3)) {
            getanc::emit_failure(getanc::Category::BadArgument,
                                 "****ERROR: %s: File name error: filename3 equals NULL ", kOp);
            return -1;
        }
        if (!name_fits(filename2, "filename2") || !name_fits(filename3, "filename3")) return -1;
    }
    const int16_t clim_flag = clim ? 1 : 0;

    if (static_cast<uint16_t>(parm_flag) > 5) {
        getanc::emit_failure(getanc::Category::BadArgument,
                             "****ERROR: %s: Invalid parm_flag input ", kOp);
        return -1;
    }

    cache.select(parm_flag, clim);

    int16_t read_flag = 0;
    // A grid read from another file than the one its time range was read from
    // (the name was given to another file since the range was kept): that
    // name's range and grid are read again and the choice made again, once;
    // a range that still is not of the grid's file fails the request.
    std::vector<GridRead> grids_read;
    for (int attempt = 0;; ++attempt) {
        // The roles of a second pass are chosen afresh, as for the first.
        if (attempt > 0) cache.select(parm_flag, clim);
        if (clim) {
            int16_t day_of_month = 0;
            gregor(day, year, &month, &day_of_month);
        } else {
            FileChoice &c = choice;
            if (!again) {
                c.valid = false;
                const getanc::time::TableMark table = getanc::time::table_mark();
                if (set_files(parm_flag, year, day, end_day, msec, filename1, filename2, filename3,
                              c.file1, c.file2, &c.off1, &c.off2, &c.toms_flag) < 0) {
                    print_error_line(getanc::Category::Internal);
                    return -1;
                }
                if (getanc::time::table_mark() == table) {
                    c.parm = parm_flag;
                    c.year = year;
                    c.day = day;
                    c.end_day = end_day;
                    c.msec = msec;
                    c.table = table;
                    getanc::copy_name(c.names[0], filename1);
                    getanc::copy_name(c.names[1], filename2);
                    getanc::copy_name(c.names[2], filename3);
                    c.valid = true;
                }
            }
            file1 = c.file1;
            file2 = c.file2;
            off1 = c.off1;
            off2 = c.off2;
            toms_flag = c.toms_flag;
        }

        // Ozone grids are corrected with the correction file: another one (or none)
        // makes the ozone slots read both files again.
        if (!clim && parm_flag == kOzone) cache.note_ozone_correction(corr);

        if (cache.check(clim_flag, parm_flag, file1, file2, month, &cache.failed_parm, &read_flag) <
            0) {
            print_error_line(getanc::Category::Internal);
            return -1;
        }

        // The cache may have exchanged the slots' roles: it reads into the slots that
        // now serve file1 and file2.
        getanc::files::FileIdentity ids[2];
        if (read_flag != 0) {
            // A read that throws has left its slots as partly written as one that fails.
            const int32_t rc = getanc::guarded(clim ? "read_climatology" : "read_NRT", -1, [&] {
                return cache.read(clim, file1, file2, corr, month, read_flag, ids);
            });
            if (rc < 0) {
                cache.failed_parm = parm_flag;
                if (anc_values != nullptr)
                    for (int i = 0; i < npts; ++i) anc_values[i] = 0.0f;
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
                cache.forget_file(parm_flag, g.name.c_str());
            }
            grids_read = std::move(kept);
            choice.valid = false;
            again = false;
            continue;
        }
        getanc::set_err(getanc::Category::Open, "read_NRT",
                        "file %s was replaced between the reads of its time range and of its grid",
                        changed->name.c_str());
        getanc::time::forget_time(changed->name.c_str());
        cache.failed_parm = parm_flag;
        if (anc_values != nullptr)
            for (int i = 0; i < npts; ++i) anc_values[i] = 0.0f;
        print_error_line(getanc::Category::Open);
        return -1;
    }

    const View v = cache.view();
    getanc::interp::AxisMemo *axes =
        v.record != nullptr
            ? &cache.memo.geometry[idx(kind_of(parm_flag, clim))].for_record(*v.record)
            : nullptr;
    sample_view(v, clim_flag, parm_flag, npts, lat_pts, lon_pts, off1, off2, toms_flag,
                anc_values, anc_uncert, anc_qc, axes, 0);

    // A request that read nothing, on axes that follow from a record, with its
    // file choice made on the time-range table as it still is: remembered for
    // its repeats. One that read waits for the next, which then finds the slots
    // as check() leaves them for good.
    if (read_flag == 0 && axes != nullptr && (clim || choice.valid)) {
        RepeatMemo &r = cache.memo.repeat[parm_flag][clim_flag];
        r.valid = true;
        r.id = ++cache.memo.repeat_ids;
        r.state = cache.state();
        r.year = year;
        r.day = day;
        if (clim) {
            getanc::copy_name(r.names[0], filename1);
        } else {
            r.end_day = end_day;
            r.msec = msec;
            r.table = choice.table;
            for (int k = 0; k < 3; ++k) getanc::copy_name(r.names[k], choice.names[k]);
        }
        r.exchanged = cache.exchanged();
        r.off1 = off1;
        r.off2 = off2;
        r.toms_flag = toms_flag;
        r.view = v;
        r.axes = axes;
    }
    return 0;
}

}  // namespace

namespace getanc::front {

int32_t run_request(Cache &cache, const float *lat_pts, const float *lon_pts, int16_t npts,
                    int16_t year, int16_t day, int16_t end_day, int32_t msec,
                    const char *filename1, const char *filename2, const char *filename3,
                    const char *oz_corr_file, int16_t parm_flag, float *anc_values,
                    float *anc_uncert, int16_t *anc_qc) noexcept {
    const int32_t rc = getanc::guarded(kOp, -2, [&] {
        return request(cache, lat_pts, lon_pts, npts, year, day, end_day, msec, filename1,
                       filename2, filename3, oz_corr_file, parm_flag, anc_values, anc_uncert,
                       anc_qc);
    });
    if (rc != -2) return rc;
    // An exception outside the read: reported like a failing step.
    flag_all_failed(npts, anc_qc);
    print_error_line(getanc::Category::Internal);
    return -1;
}

}  // namespace getanc::front

extern "C" int32_t get_ancillary(const float *lat_pts, const float *lon_pts, int16_t npts,
                                 int16_t year, int16_t day, int16_t end_day, int32_t msec,
                                 const char *filename1, const char *filename2,
                                 const char *filename3, const char *oz_corr_file,
                                 int16_t parm_flag, float *anc_values, float *anc_uncert,
                                 int16_t *anc_qc) {
    // The classic calls share the default context: one at a time.
    const getanc::ClassicLock classic;
    return getanc::front::run_request(getanc::front::default_cache(), lat_pts, lon_pts, npts,
                                      year, day, end_day, msec, filename1, filename2, filename3,
                                      oz_corr_file, parm_flag, anc_values, anc_uncert, anc_qc);
}

extern "C" int32_t get_ancillary_(const float *lat_pts, const float *lon_pts, int16_t npts,
                                  int16_t year, int16_t day, int16_t end_day, int32_t msec,
                                  const char *filename1, const char *filename2,
                                  const char *filename3, const char *oz_corr_file,
                                  int16_t parm_flag, float *anc_values, float *anc_uncert,
                                  int16_t *anc_qc) {
    return get_ancillary(lat_pts, lon_pts, npts, year, day, end_day, msec, filename1, filename2,
                         filename3, oz_corr_file, parm_flag, anc_values, anc_uncert, anc_qc);
}
