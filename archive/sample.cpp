// The matchup engine: observations, each with its own time, grouped by the files
// they need and sorted by time, so that each grid is read once. One request
// serves the observations that share files and time (in climatology mode: files
// and month), at most 32767 points a request.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "archive_internal.hpp"
#include "getanc.h"

namespace archive {

namespace {

constexpr std::size_t kMaxPoints = 32767;  // npts is int16

// Where the values of one group of points come from. Near-real-time requests and
// climatology fallbacks each have one, so that each mode's grids stay with it.
class Sampler {
public:
    virtual ~Sampler() = default;
    // 0, or -1 with the reason in `why`.
    virtual int sample(const Choice &c, int parm, int16_t year, int16_t day, int32_t msec, int16_t n,
                       const float *lat, const float *lon, float *val, float *unc, int16_t *flag,
                       std::string &why) = 0;
};

// A library context of the archive's.
class ContextSampler final : public Sampler {
public:
    ContextSampler(getanc_context *ctx, const std::string &oz_corr) : ctx_(ctx), oz_corr_(oz_corr) {}
    int sample(const Choice &c, int parm, int16_t year, int16_t day, int32_t msec, int16_t n, const float *lat,
               const float *lon, float *val, float *unc, int16_t *flag, std::string &why) override {
        const int32_t rc = getanc_sample(ctx_, lat, lon, n, year, day, day, msec, c.file1.c_str(), c.file2.c_str(),
                                         c.file3.c_str(), oz_corr_.c_str(), static_cast<int16_t>(parm), val, unc, flag);
        if (rc != 0) why = getanc_context_last_message(ctx_);
        return rc == 0 ? 0 : -1;
    }

private:
    getanc_context *ctx_;
    const std::string &oz_corr_;
};

// One observation in the order of the calls.
struct Entry {
    bool climatology;
    double t;          // near-real-time: the time; climatology: 0
    uint32_t file1;    // climatology: the rank of its file, so one file's months come together
    int16_t month;     // climatology: the month; near-real-time: 0
    int32_t choice;
    std::size_t obs;
    auto key() const { return std::tie(climatology, t, file1, month, choice); }
};

bool valid_time(int16_t year, int16_t day, int32_t msec) {
    return year >= 1 && day >= 1 && day <= (year % 4 == 0 ? 366 : 365) && msec >= 0 && msec < 86400000;
}

}  // namespace

// Implemented here, called by the C interface.
int sample_observations(getanc_archive &a, int parm, std::size_t n, const float *lat, const float *lon,
                        const int16_t *year, const int16_t *day, const int32_t *msec, float *values,
                        float *uncert, int16_t *flags, int32_t *choice_ids) {
    a.last_choices.clear();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::string first_error;
    std::size_t failed = 0;
    auto fail = [&](std::size_t i, const std::string &why) {
        values[i] = nan;
        uncert[i] = nan;
        flags[i] = -1;
        if (choice_ids) choice_ids[i] = -1;
        if (first_error.empty()) first_error = why;
        ++failed;
    };

    // One pick per distinct time; one choice per distinct set of files and reason.
    using PickKey = std::tuple<const FileRecord *, const FileRecord *, const FileRecord *, bool, int, bool>;
    std::map<PickKey, int32_t> choice_of_pick;
    std::vector<Pick> picks;
    struct Known {
        int32_t choice;  // -1: nothing serves
        Pick pick;
    };
    std::unordered_map<double, Known> by_time;
    std::vector<Entry> entries;
    entries.reserve(n);
    const FileRecord *const first_file = a.files.data();
    for (std::size_t i = 0; i < n; ++i) {
        if (!valid_time(year[i], day[i], msec[i])) {
            fail(i, "observation " + std::to_string(i) + ": year " + std::to_string(year[i]) + ", day " +
                        std::to_string(day[i]) + ", msec " + std::to_string(msec[i]) + " is not a time");
            continue;
        }
        const double t = julian_date(year[i], day[i], msec[i]);
        auto known = by_time.find(t);
        if (known == by_time.end()) {
            Known k{-1, Pick{}};
            if (pick_files(a.parm[parm], t, a.options, k.pick)) {
                const Pick &p = k.pick;
                const PickKey key{p.f1, p.f2, p.f3, p.climatology, static_cast<int>(p.reason), p.daily};
                auto c = choice_of_pick.find(key);
                if (c == choice_of_pick.end()) {
                    c = choice_of_pick.emplace(key, static_cast<int32_t>(picks.size())).first;
                    picks.push_back(p);
                }
                k.choice = c->second;
            }
            known = by_time.emplace(t, k).first;
        }
        const Known &k = known->second;
        if (k.choice < 0) {
            fail(i, failure_text(k.pick, parm, a.options));
            continue;
        }
        if (choice_ids) choice_ids[i] = k.choice;
        const Pick &p = picks[static_cast<std::size_t>(k.choice)];
        int16_t month = 0, mday = 0;
        if (p.climatology) gregor(day[i], year[i], &month, &mday);
        entries.push_back(Entry{p.climatology, p.climatology ? 0.0 : t, static_cast<uint32_t>(p.f1 - first_file), month,
                                k.choice, i});
    }
    for (const Pick &p : picks) a.last_choices.push_back(describe(p, parm, a.options));

    // Near-real-time requests in time order, then the climatology by file and month;
    // observations of one request in their own order.
    std::sort(entries.begin(), entries.end(), [](const Entry &x, const Entry &y) {
        return std::make_tuple(x.climatology, x.t, x.file1, x.month, x.choice, x.obs) <
               std::make_tuple(y.climatology, y.t, y.file1, y.month, y.choice, y.obs);
    });

    ContextSampler nrt_sampler(a.nrt_context, a.options.ozone_correction),
        clim_sampler(a.clim_context, a.options.ozone_correction);
    std::vector<float> blat, blon, bval, bunc;
    std::vector<int16_t> bflag;
    std::string why;
    std::size_t done = failed;
    auto last_report = std::chrono::steady_clock::now();
    for (std::size_t first = 0; first < entries.size();) {
        // One request: the run of entries with the same choice and time (or month), at most kMaxPoints.
        std::size_t end = first + 1;
        while (end < entries.size() && end - first < kMaxPoints && entries[end].key() == entries[first].key()) ++end;
        const Entry &e = entries[first];
        const std::size_t count = end - first;
        const Choice &c = a.last_choices[static_cast<std::size_t>(e.choice)];
        Sampler &s = e.climatology ? static_cast<Sampler &>(clim_sampler) : nrt_sampler;
        blat.resize(count);
        blon.resize(count);
        bval.assign(count, 0.0f);
        bunc.assign(count, 0.0f);
        bflag.assign(count, -1);
        for (std::size_t k = 0; k < count; ++k) {
            blat[k] = lat[entries[first + k].obs];
            blon[k] = lon[entries[first + k].obs];
        }
        const std::size_t o = e.obs;
        if (s.sample(c, parm, year[o], day[o], msec[o], static_cast<int16_t>(count), blat.data(), blon.data(),
                     bval.data(), bunc.data(), bflag.data(), why) != 0) {
            for (std::size_t k = 0; k < count; ++k) {
                const std::size_t i = entries[first + k].obs;
                fail(i, "get_ancillary failed for " + c.file1 + (c.climatology ? "" : ", " + c.file2 + ", " + c.file3) +
                            ": " + why);
                if (choice_ids) choice_ids[i] = e.choice;
            }
        } else {
            for (std::size_t k = 0; k < count; ++k) {
                const std::size_t i = entries[first + k].obs;
                values[i] = bval[k];
                uncert[i] = bunc[k];
                flags[i] = bflag[k];
            }
        }
        done += count;
        first = end;
        if (a.progress) {
            const auto now = std::chrono::steady_clock::now();
            if (now - last_report > std::chrono::milliseconds(200)) {
                a.progress(a.progress_user, done, n);
                last_report = now;
            }
        }
    }
    if (a.progress) a.progress(a.progress_user, n, n);
    if (!first_error.empty()) set_error(first_error);
    return failed == 0 ? 0 : 1;
}

}  // namespace archive
