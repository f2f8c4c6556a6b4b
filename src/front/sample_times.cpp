// getanc_sample_times: points that each carry their own time. The points' indices
// are put in time order by a stable sort, and every run of one time is sampled by
// the request of get_ancillary for that time, at most 32767 points a request, so
// that each point gets the bits the request of its own time gives and the cache
// moves forward through the files as the times do. A run whose points lie side
// by side in the caller's arrays is sampled in place; others through scratch
// buffers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <tuple>
#include <vector>

#include "common/guard.hpp"
#include "common/messages.hpp"
#include "front/context_call.hpp"
#include "front/request.hpp"
#include "getanc.h"

namespace {

constexpr const char *kOp = "getanc_sample_times";
constexpr std::size_t kMaxPoints = 32767;  // npts of one request is int16

struct Job {
    const float *lat;
    const float *lon;
    std::size_t npts;
    int16_t year;
    const int16_t *day;
    const int16_t *end_day;  // null: each point's day
    const int32_t *msec;
    const char *filename1;
    const char *filename2;
    const char *filename3;
    const char *oz_corr_file;
    int16_t parm_flag;
    float *values;
    float *uncert;
    int16_t *qc;

    int16_t end_of(std::size_t i) const { return end_day != nullptr ? end_day[i] : day[i]; }

    // The order of point i's time: the day the request dates it on (the span's
    // end day before 12:00, in the next year when that lies below the start day),
    // the time of day, then the arguments themselves, so that every distinct
    // (day, end_day, msec) is a run of its own.
    std::tuple<int32_t, int32_t, int16_t, int16_t> key(std::size_t i) const {
        const int16_t d = day[i], e = end_of(i);
        const int32_t m = msec[i];
        int32_t dated = d;
        if (d != e && m <= 43199999) dated = e > d ? e : e + 0x10000;
        return {dated, m, d, e};
    }
    bool same_time(std::size_t i, std::size_t j) const {
        return day[i] == day[j] && end_of(i) == end_of(j) && msec[i] == msec[j];
    }

    void flag_all_failed() const {
        if (qc != nullptr) std::fill(qc, qc + npts, int16_t{-1});
    }
};

// The name of the first pointer a request of points cannot go without, or null.
const char *missing_array(const Job &j) {
    if (j.lat == nullptr) return "lat_pts";
    if (j.lon == nullptr) return "lon_pts";
    if (j.day == nullptr) return "day";
    if (j.msec == nullptr) return "msec";
    if (j.values == nullptr) return "anc_values";
    if (j.uncert == nullptr) return "anc_uncert";
    if (j.qc == nullptr) return "anc_qc";
    return nullptr;
}

// Every run of one time, in time order; 0, or -1 at the first request that fails.
int32_t sample_runs(getanc::front::Cache &cache, const Job &j) {
    std::vector<std::size_t> order(j.npts);
    std::iota(order.begin(), order.end(), std::size_t{0});
    const auto earlier = [&j](std::size_t a, std::size_t b) { return j.key(a) < j.key(b); };
    // Points already in time order (a swath, line after line) keep it without a sort.
    bool sorted = true;
    for (std::size_t i = 1; i < j.npts && sorted; ++i) sorted = !earlier(i, i - 1);
    if (!sorted) std::stable_sort(order.begin(), order.end(), earlier);

    std::vector<float> lat, lon, values, uncert;
    std::vector<int16_t> qc;
    for (std::size_t first = 0; first < j.npts;) {
        const std::size_t i0 = order[first];
        std::size_t end = first + 1;
        while (end < j.npts && end - first < kMaxPoints && j.same_time(order[end], i0)) ++end;
        const std::size_t count = end - first;
        const auto n = static_cast<int16_t>(count);
        // Within a run the indices rise (the sort is stable): side by side when
        // the last is count - 1 past the first.
        const bool in_place = order[end - 1] - i0 == count - 1;
        // The run's time, the job's files and parameter; points and outputs below.
        getanc::front::Request r{.count = n,
                                 .year = j.year,
                                 .day = j.day[i0],
                                 .end_day = j.end_of(i0),
                                 .msec = j.msec[i0],
                                 .filename1 = j.filename1,
                                 .filename2 = j.filename2,
                                 .filename3 = j.filename3,
                                 .oz_corr_file = j.oz_corr_file,
                                 .parm = j.parm_flag};
        int32_t rc = 0;
        if (in_place) {
            r.lat = j.lat + i0;
            r.lon = j.lon + i0;
            r.values = j.values + i0;
            r.uncert = j.uncert + i0;
            r.qc = j.qc + i0;
            rc = getanc::front::run_request(cache, r);
        } else {
            lat.resize(count);
            lon.resize(count);
            values.assign(count, 0.0f);
            uncert.assign(count, 0.0f);
            qc.assign(count, int16_t{-1});
            for (std::size_t k = 0; k < count; ++k) {
                lat[k] = j.lat[order[first + k]];
                lon[k] = j.lon[order[first + k]];
            }
            r.lat = lat.data();
            r.lon = lon.data();
            r.values = values.data();
            r.uncert = uncert.data();
            r.qc = qc.data();
            rc = getanc::front::run_request(cache, r);
            if (rc == 0)
                for (std::size_t k = 0; k < count; ++k) {
                    const std::size_t i = order[first + k];
                    j.values[i] = values[k];
                    j.uncert[i] = uncert[k];
                    j.qc[i] = qc[k];
                }
        }
        if (rc != 0) return -1;
        first = end;
    }
    return 0;
}

int32_t run_job(getanc::front::Cache &cache, void *arg) {
    const Job &j = *static_cast<const Job *>(arg);
    if (j.npts == 0) {
        // No time, no request: nothing to check, read or write.
        getanc::clear_failure();
        return 0;
    }
    if (const char *which = missing_array(j)) {
        getanc::clear_failure();
        getanc::emit_failure(getanc::Category::BadArgument, "****ERROR: %s: %s equals NULL", kOp,
                             which);
        j.flag_all_failed();
        return -1;
    }
    const int32_t rc = getanc::guarded(kOp, -2, [&] { return sample_runs(cache, j); });
    if (rc == -2) {
        // Short of memory for the order or the scratch buffers.
        getanc::emit_failure(getanc::Category::Memory, "****ERROR: %s: %s", kOp,
                             getanc::err_msg());
    }
    if (rc != 0) j.flag_all_failed();
    return rc == 0 ? 0 : -1;
}

}  // namespace

extern "C" GETANC_API int32_t getanc_sample_times(
    getanc_context *ctx, const float *lat_pts, const float *lon_pts, size_t npts, int16_t year,
    const int16_t *day, const int16_t *end_day, const int32_t *msec, const char *filename1,
    const char *filename2, const char *filename3, const char *oz_corr_file, int16_t parm_flag,
    float *anc_values, float *anc_uncert, int16_t *anc_qc) {
    Job job{lat_pts,   lon_pts,   npts,      year,         day,       end_day,    msec, filename1,
            filename2, filename3, oz_corr_file, parm_flag, anc_values, anc_uncert, anc_qc};
    return getanc::front::on_context(ctx, run_job, &job);
}
