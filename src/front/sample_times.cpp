// getanc_sample_times: points that each carry their own time, with the results
// of one request of get_ancillary per distinct time in time order. The points'
// indices are put in time order by a stable sort. A time whose file choice
// differs from the time's before is sent as the requests of that time (at most
// 32767 points each), so that the files are read, checked and reported as they
// would be; the times after it that make the same choice are sampled on the
// grids it left, in one pass, each point with its own time distances (see
// Runner). The cache moves forward through the files as the times do.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <tuple>
#include <vector>

#include "common/guard.hpp"
#include "common/messages.hpp"
#include "common/name_field.hpp"
#include "front/context_call.hpp"
#include "front/request.hpp"
#include "getanc.h"
#include "interp/point_setup.hpp"
#include "interp/sampler.hpp"
#include "time/calendar.hpp"
#include "time/file_choice.hpp"
#include "time/file_times.hpp"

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

// The choice set_files makes for one time once the three files' ranges are
// known, as indices into the job's names: which two files serve, and the time
// distances to them, by set_files' own rule (choose_pair), so that the
// distances are the same in every bit; ok is false where set_files would
// refuse the time (before the first file, after the last).
struct TimeChoice {
    bool ok = false;
    int file1 = 0;
    int file2 = 0;
    double off1 = 0.0;
    double off2 = 0.0;
};

struct Ranges {
    double s[3];
    double e[3];
};

TimeChoice choose(const Ranges &r, const bool same_name[3][3], int16_t year, int16_t day,
                  int16_t end_day, int32_t msec) {
    const double t = getanc::time::observation_time(year, day, end_day, msec);
    const getanc::time::PairChoice p = getanc::time::choose_pair(r.s, r.e, t);
    TimeChoice c;
    if (!p.ok()) return c;
    c.file1 = p.file1();
    c.file2 = p.file2();
    c.off1 = std::fabs(p.d1);
    c.off2 = std::fabs(p.d2);
    if (same_name[c.file1][c.file2]) c.off1 = c.off2 = 0.0;
    c.ok = true;
    return c;
}

bool has_toms_name(const char *name) {
    return std::strstr(name, "TOMS") != nullptr || std::strstr(name, "OMI") != nullptr;
}

// One request per distinct time, in time order, is what getanc_sample_times
// means. A request whose file choice is that of the request before it reads
// nothing, says nothing and samples the grids already held: such times
// (followers) are not sent as requests. The first time of every other choice
// (a leader) is one, as are times set_files would refuse; the followers after
// a leader are sampled on its grids, each point with the time distances of
// its own time, in the kernel's operations:
// near real time, the spatial value in each file (the sampler with both
// distances zero gives file1's alone), then the two in time as mode 112 does;
// climatology, the month's grid as the request samples it.
class Runner {
public:
    Runner(getanc::front::Cache &cache, const Job &j) : cache_(cache), j_(j) {
        clim_ = getanc::is_empty_name(j.filename2);
        const char *names[3] = {j.filename1, j.filename2, j.filename3};
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                same_name_[a][b] = names[a] != nullptr && names[b] != nullptr &&
                                   std::strcmp(names[a], names[b]) == 0;
        // TOMS and OMI ozone distances vary with longitude: every time a request.
        toms_ = !clim_ && j.parm_flag == GETANC_OZONE &&
                (has_toms_name(j.filename1) || has_toms_name(j.filename2) ||
                 has_toms_name(j.filename3));
    }

    int32_t run() {
        std::vector<std::size_t> order(j_.npts);
        std::iota(order.begin(), order.end(), std::size_t{0});
        const auto earlier = [this](std::size_t a, std::size_t b) { return j_.key(a) < j_.key(b); };
        // Points already in time order (a swath, line after line) keep it without a sort.
        bool sorted = true;
        for (std::size_t i = 1; i < j_.npts && sorted; ++i) sorted = !earlier(i, i - 1);
        if (!sorted) std::stable_sort(order.begin(), order.end(), earlier);

        bool last_followed = false;
        for (std::size_t first = 0; first < j_.npts;) {
            const std::size_t i0 = order[first];
            std::size_t end = first + 1;
            while (end < j_.npts && j_.same_time(order[end], i0)) ++end;
            if (follows(i0)) {
                for (std::size_t k = first; k < end; ++k) batch_.push_back({order[k], off1_, off2_});
                last_followed = true;
            } else {
                sample_batch();
                if (lead(order, first, end) != 0) return -1;
                last_followed = false;
            }
            first = end;
        }
        sample_batch();
        // The last request would have been a follower's, which starts by
        // clearing what an earlier one left in the error state.
        if (last_followed) getanc::clear_failure();
        return 0;
    }

private:
    struct Follower {
        std::size_t point;
        double off1;
        double off2;
    };

    // True when the time of point i makes the file choice of the leader
    // before it (off1_ and off2_ then hold its distances).
    bool follows(std::size_t i) {
        if (!group_) return false;
        if (clim_) {
            int16_t month = 0, mday = 0;
            gregor(j_.day[i], j_.year, &month, &mday);
            return month == month_;
        }
        const TimeChoice c = choose(ranges_, same_name_, j_.year, j_.day[i], j_.end_of(i), j_.msec[i]);
        if (!c.ok || !same_name_[c.file1][file1_] || !same_name_[c.file2][file2_]) return false;
        off1_ = c.off1;
        off2_ = c.off2;
        return true;
    }

    // The requests of one time (at most 32767 points each); then what the
    // times after it need to follow it.
    int32_t lead(const std::vector<std::size_t> &order, std::size_t first, std::size_t end) {
        group_ = false;
        for (std::size_t from = first; from < end;) {
            const std::size_t to = std::min(end, from + kMaxPoints);
            if (request(order, from, to) != 0) return -1;
            from = to;
        }
        const std::size_t i0 = order[first];
        if (clim_) {
            int16_t mday = 0;
            gregor(j_.day[i0], j_.year, &month_, &mday);
        } else {
            if (toms_ || !known_ranges()) return 0;
            const TimeChoice c =
                choose(ranges_, same_name_, j_.year, j_.day[i0], j_.end_of(i0), j_.msec[i0]);
            if (!c.ok) return 0;
            file1_ = c.file1;
            file2_ = c.file2;
        }
        view_ = cache_.view();
        group_ = true;
        return 0;
    }

    // The ranges of the three files, when the time table holds all three (the
    // leader's request looked them up): taken without reading anything.
    bool known_ranges() {
        const char *names[3] = {j_.filename1, j_.filename2, j_.filename3};
        for (int k = 0; k < 3; ++k) {
            if (!getanc::time::time_known(names[k])) return false;
            if (anc_get_time(names[k], &ranges_.s[k], &ranges_.e[k]) != 0) return false;
        }
        return true;
    }

    // One request of points order[first, end) of one time, in place when
    // their indices are side by side, else through scratch buffers.
    int32_t request(const std::vector<std::size_t> &order, std::size_t first, std::size_t end) {
        const std::size_t i0 = order[first];
        const std::size_t count = end - first;
        const auto n = static_cast<int16_t>(count);
        // Within a run the indices rise (the sort is stable): side by side when
        // the last is count - 1 past the first.
        const bool in_place = order[end - 1] - i0 == count - 1;
        getanc::front::Request r{.count = n,
                                 .year = j_.year,
                                 .day = j_.day[i0],
                                 .end_day = j_.end_of(i0),
                                 .msec = j_.msec[i0],
                                 .filename1 = j_.filename1,
                                 .filename2 = j_.filename2,
                                 .filename3 = j_.filename3,
                                 .oz_corr_file = j_.oz_corr_file,
                                 .parm = j_.parm_flag};
        if (in_place) {
            r.lat = j_.lat + i0;
            r.lon = j_.lon + i0;
            r.values = j_.values + i0;
            r.uncert = j_.uncert + i0;
            r.qc = j_.qc + i0;
            return getanc::front::run_request(cache_, r);
        }
        lat_.resize(count);
        lon_.resize(count);
        values_.assign(count, 0.0f);
        uncert_.assign(count, 0.0f);
        qc_.assign(count, int16_t{-1});
        for (std::size_t k = 0; k < count; ++k) {
            lat_[k] = j_.lat[order[first + k]];
            lon_[k] = j_.lon[order[first + k]];
        }
        r.lat = lat_.data();
        r.lon = lon_.data();
        r.values = values_.data();
        r.uncert = uncert_.data();
        r.qc = qc_.data();
        const int32_t rc = getanc::front::run_request(cache_, r);
        if (rc == 0)
            for (std::size_t k = 0; k < count; ++k) {
                const std::size_t i = order[first + k];
                j_.values[i] = values_[k];
                j_.uncert[i] = uncert_[k];
                j_.qc[i] = qc_[k];
            }
        return rc;
    }

    // The sampler on the leader's grids: values, uncertainties and flags of
    // count points (grid2 null: climatology).
    void sample(const void *grid1, const uint8_t *qc1, const void *grid2, const uint8_t *qc2,
                int16_t count, float *values, float *uncert, int16_t *qc) {
        const getanc::front::View &v = view_;
        float clat[4];
        float clon[4];
        const int16_t clim_flag = grid2 == nullptr ? 1 : 0;
        if (grid2 == nullptr) grid2 = v.grid2;
        getanc::interp::AxisMemo *axes = cache_.axis_memo(j_.parm_flag, clim_, v);
        if (axes != nullptr) {
            axes->grids = 0;
            getanc::interp::sample_points(clim_flag, j_.parm_flag, count, lat_.data(), lon_.data(),
                                          v.lat, 0.0, 0.0, 0.0, 0.0, v.lon, v.dims, qc1, qc2,
                                          grid1, grid2, -1, clat, clon, qc, values, uncert, *axes);
        } else {
            extract_data_pts(clim_flag, j_.parm_flag, count, lat_.data(), lon_.data(), v.lat, 0.0,
                             0.0, 0.0, 0.0, v.lon, v.dims, qc1, qc2, grid1, grid2, -1, clat,
                             clon, qc, values, uncert);
        }
    }

    // The followers gathered since the last leader, at most 32767 points a
    // pass of the sampler.
    void sample_batch() {
        const getanc::front::View &v = view_;
        const getanc::interp::ParmKernel pk = getanc::interp::parm_kernel(j_.parm_flag);
        for (std::size_t first = 0; first < batch_.size(); first += kMaxPoints) {
            const std::size_t count = std::min(kMaxPoints, batch_.size() - first);
            const auto n = static_cast<int16_t>(count);
            lat_.resize(count);
            lon_.resize(count);
            values_.resize(count);
            uncert_.resize(count);
            qc_.resize(count);
            for (std::size_t k = 0; k < count; ++k) {
                lat_[k] = j_.lat[batch_[first + k].point];
                lon_[k] = j_.lon[batch_[first + k].point];
            }
            if (clim_) {
                sample(v.grid1, v.qc1, nullptr, v.qc2, n, values_.data(), uncert_.data(), qc_.data());
                for (std::size_t k = 0; k < count; ++k) {
                    const std::size_t i = batch_[first + k].point;
                    j_.values[i] = values_[k];
                    j_.uncert[i] = uncert_[k];
                    j_.qc[i] = qc_[k];
                }
                continue;
            }
            values2_.resize(count);
            qc2_.resize(count);
            // Each file's spatial value alone: the sampler at zero distances
            // with the file in both roles.
            sample(v.grid1, v.qc1, v.grid1, v.qc1, n, values_.data(), uncert_.data(), qc_.data());
            sample(v.grid2, v.qc2, v.grid2, v.qc2, n, values2_.data(), uncert_.data(), qc2_.data());
            for (std::size_t k = 0; k < count; ++k) {
                const Follower &f = batch_[first + k];
                const std::size_t i = f.point;
                const int16_t flag1 = qc_[k];
                if (flag1 < 0) {
                    // Off the globe: no value, as in the request.
                    j_.values[i] = 0.0f;
                    j_.uncert[i] = 0.0f;
                    j_.qc[i] = -1;
                } else if (getanc::interp::space_only(false, f.off1, f.off2)) {
                    j_.values[i] = values_[k];
                    j_.uncert[i] = 0.0f;
                    j_.qc[i] = flag1;
                } else {
                    float value;
                    float unc;
                    getanc::interp::time_value(values_[k], values2_[k],
                                               getanc::interp::time_weights(f.off1, f.off2),
                                               pk.lo, pk.hi, pk.dflt, value, unc);
                    j_.values[i] = value;
                    j_.uncert[i] = unc;
                    j_.qc[i] = (flag1 == 1 || qc2_[k] == 1) ? 1 : 0;
                }
            }
        }
        batch_.clear();
    }

    getanc::front::Cache &cache_;
    const Job &j_;
    bool clim_ = false;
    bool toms_ = false;
    bool same_name_[3][3] = {};
    // The leader's choice, while followers may join it.
    bool group_ = false;
    int16_t month_ = 0;
    int file1_ = 0;
    int file2_ = 0;
    Ranges ranges_{};
    getanc::front::View view_{};
    double off1_ = 0.0;
    double off2_ = 0.0;
    std::vector<Follower> batch_;
    std::vector<float> lat_, lon_, values_, uncert_, values2_;
    std::vector<int16_t> qc_, qc2_;
};

int32_t sample_runs(getanc::front::Cache &cache, const Job &j) { return Runner(cache, j).run(); }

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
