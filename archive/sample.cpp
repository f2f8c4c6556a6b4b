// The matchup engine: observations, each with its own time, grouped by the files
// they need and sorted by time, so that get_ancillary reads each grid once. One
// get_ancillary call serves the observations that share files and time (in
// climatology mode: files and month), at most 32767 points a call.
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

// get_ancillary itself: its one process-wide cache serves both modes. Calling all
// near-real-time groups first, in time order, and then the climatology groups keeps
// each grid read once even so.
class LibrarySampler final : public Sampler {
public:
    int sample(const Choice &c, int parm, int16_t year, int16_t day, int32_t msec, int16_t n, const float *lat,
               const float *lon, float *val, float *unc, int16_t *flag, std::string &why) override {
        const int32_t rc = get_ancillary(lat, lon, n, year, day, day, msec, c.file1.c_str(), c.file2.c_str(),
                                         c.file3.c_str(), "", static_cast<int16_t>(parm), val, unc, flag);
        if (rc != 0) {
            const std::size_t len = strnlen(ERR_MSG, GETANC_ERR_MSG_SIZE);
            why = std::string(ERR_MSG, len);
        }
        return rc == 0 ? 0 : -1;
    }
};

struct Group {
    int32_t choice;
    bool climatology;
    double t;       // near-real-time: the time; climatology: 0
    int16_t month;  // climatology: the month; near-real-time: 0
    int16_t year, day;
    int32_t msec;
    std::vector<std::size_t> obs;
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

    // Choices, one per distinct set of files and reason; groups, one per choice and
    // time (or month).
    std::map<std::tuple<std::string, std::string, std::string, std::string>, int32_t> choice_ids_by_files;
    std::unordered_map<double, int32_t> choice_by_time;
    std::map<std::tuple<int32_t, double, int16_t>, std::size_t> group_of;
    std::vector<Group> groups;
    std::string why;
    for (std::size_t i = 0; i < n; ++i) {
        if (!valid_time(year[i], day[i], msec[i])) {
            fail(i, "observation " + std::to_string(i) + ": year " + std::to_string(year[i]) + ", day " +
                        std::to_string(day[i]) + ", msec " + std::to_string(msec[i]) + " is not a time");
            continue;
        }
        const double t = julian_date(year[i], day[i], msec[i]);
        int32_t id;
        const auto known = choice_by_time.find(t);
        if (known != choice_by_time.end()) {
            id = known->second;
        } else {
            Choice c;
            if (!choose(a.parm[parm], parm, t, a.options, c, why)) {
                id = -1;
            } else {
                const auto key = std::make_tuple(c.file1, c.file2, c.file3, c.reason);
                const auto found = choice_ids_by_files.find(key);
                if (found != choice_ids_by_files.end()) {
                    id = found->second;
                } else {
                    id = static_cast<int32_t>(a.last_choices.size());
                    choice_ids_by_files.emplace(key, id);
                    a.last_choices.push_back(std::move(c));
                }
            }
            choice_by_time.emplace(t, id);
        }
        if (id < 0) {
            fail(i, why);
            continue;
        }
        if (choice_ids) choice_ids[i] = id;
        const bool clim = a.last_choices[static_cast<std::size_t>(id)].climatology;
        int16_t month = 0, mday = 0;
        if (clim) gregor(day[i], year[i], &month, &mday);
        const auto key = std::make_tuple(id, clim ? 0.0 : t, month);
        auto g = group_of.find(key);
        if (g == group_of.end()) {
            g = group_of.emplace(key, groups.size()).first;
            groups.push_back(Group{id, clim, clim ? 0.0 : t, month, year[i], day[i], msec[i], {}});
        }
        groups[g->second].obs.push_back(i);
    }

    // Near-real-time groups in time order, then the climatology by file and month.
    std::vector<std::size_t> order(groups.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const Group &gx = groups[x], &gy = groups[y];
        const std::string &fx = a.last_choices[static_cast<std::size_t>(gx.choice)].file1;
        const std::string &fy = a.last_choices[static_cast<std::size_t>(gy.choice)].file1;
        return std::tie(gx.climatology, gx.t, fx, gx.month, gx.choice) <
               std::tie(gy.climatology, gy.t, fy, gy.month, gy.choice);
    });

    LibrarySampler nrt_sampler, clim_sampler;
    std::vector<float> blat, blon, bval, bunc;
    std::vector<int16_t> bflag;
    std::size_t done = failed;
    auto last_report = std::chrono::steady_clock::now();
    for (const std::size_t gk : order) {
        const Group &g = groups[gk];
        const Choice &c = a.last_choices[static_cast<std::size_t>(g.choice)];
        Sampler &s = g.climatology ? static_cast<Sampler &>(clim_sampler) : nrt_sampler;
        for (std::size_t first = 0; first < g.obs.size(); first += kMaxPoints) {
            const std::size_t count = std::min(kMaxPoints, g.obs.size() - first);
            blat.resize(count);
            blon.resize(count);
            bval.assign(count, 0.0f);
            bunc.assign(count, 0.0f);
            bflag.assign(count, -1);
            for (std::size_t k = 0; k < count; ++k) {
                blat[k] = lat[g.obs[first + k]];
                blon[k] = lon[g.obs[first + k]];
            }
            if (s.sample(c, parm, g.year, g.day, g.msec, static_cast<int16_t>(count), blat.data(), blon.data(),
                         bval.data(), bunc.data(), bflag.data(), why) != 0) {
                for (std::size_t k = 0; k < count; ++k) {
                    const std::size_t i = g.obs[first + k];
                    fail(i, "get_ancillary failed for " + c.file1 + (c.climatology ? "" : ", " + c.file2 + ", " + c.file3) +
                                ": " + why);
                    if (choice_ids) choice_ids[i] = g.choice;
                }
            } else {
                for (std::size_t k = 0; k < count; ++k) {
                    const std::size_t i = g.obs[first + k];
                    values[i] = bval[k];
                    uncert[i] = bunc[k];
                    flags[i] = bflag[k];
                }
            }
            done += count;
            if (a.progress) {
                const auto now = std::chrono::steady_clock::now();
                if (now - last_report > std::chrono::milliseconds(200)) {
                    a.progress(a.progress_user, done, n);
                    last_report = now;
                }
            }
        }
    }
    if (a.progress) a.progress(a.progress_user, n, n);
    if (!first_error.empty()) set_error(first_error);
    return failed == 0 ? 0 : 1;
}

}  // namespace archive
