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
    // A request of the file beside a nearest one, for the value's uncertainty;
    // choice then indexes those requests' own choices.
    bool neighbour = false;
    auto key() const { return std::tie(climatology, t, file1, month, neighbour, choice); }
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
    a.last_tiers.assign(n, GETANC_TIER_NONE);
    a.last_reason_ids.assign(n, -1);
    a.last_reasons.clear();
    std::map<std::string, int32_t> reason_ids;
    auto reason_of = [&](std::size_t i, const std::string &text) {
        auto r = reason_ids.find(text);
        if (r == reason_ids.end()) {
            r = reason_ids.emplace(text, static_cast<int32_t>(a.last_reasons.size())).first;
            a.last_reasons.push_back(text);
        }
        a.last_reason_ids[i] = r->second;
    };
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
        a.last_tiers[i] = GETANC_TIER_NONE;
        reason_of(i, why);
    };

    // One pick per distinct time; one choice per distinct set of files and reason.
    using PickKey = std::tuple<const FileRecord *, const FileRecord *, const FileRecord *, bool, int, bool,
                               const FileRecord *, double>;
    std::map<PickKey, int32_t> choice_of_pick;
    std::vector<Pick> picks;
    struct Known {
        int32_t choice;  // -1: nothing serves
        Pick pick;
    };
    std::unordered_map<double, Known> by_time;
    std::vector<Entry> entries;
    entries.reserve(n);
    std::vector<int32_t> row_choice(n, -1);
    std::vector<double> row_hours(n, 0.0);  // nearest file: hours from it to the observation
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
                const PickKey key{p.f1, p.f2, p.f3, p.climatology, static_cast<int>(p.reason), p.daily, p.neighbour,
                                  p.gap_hours};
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
        row_choice[i] = k.choice;
        row_hours[i] = k.pick.hours;
        const Pick &p = picks[static_cast<std::size_t>(k.choice)];
        int16_t month = 0, mday = 0;
        if (p.climatology) gregor(day[i], year[i], &month, &mday);
        // The nearest file's value is that file's own at any time: its
        // observations make one request however their times differ.
        const double when = p.climatology ? 0.0 : p.reason == Reason::Nearest ? p.f1->start_jd : t;
        entries.push_back(Entry{p.climatology, when, static_cast<uint32_t>(p.f1 - first_file), month, k.choice, i});
    }
    for (const Pick &p : picks) a.last_choices.push_back(describe(p, parm, a.options));

    // The requests of the choices. A nearest grid and its neighbour make a pair
    // requested at the nearest file's own time: the library then gives the
    // nearest file's own value and, as its uncertainty, the difference of the
    // two files' values at the point. (Daily ozone's nearest day is requested
    // alone, its neighbour day separately below: TOMS and OMI days are dated
    // by longitude, so no time is the day's own everywhere.)
    struct Request {
        Choice files;
        bool at_file_time = false;
        int16_t year = 0, day = 0;
        int32_t msec = 0;
    };
    std::vector<Request> requests;
    for (std::size_t k = 0; k < picks.size(); ++k) {
        const Pick &p = picks[k];
        Request r{a.last_choices[k]};
        if (p.reason == Reason::Nearest && !p.daily && p.neighbour != nullptr) {
            const bool before = p.neighbour->start_jd < p.f1->start_jd;
            const FileRecord *lo = before ? p.neighbour : p.f1, *hi = before ? p.f1 : p.neighbour;
            r.files.file1 = lo->path;
            r.files.file2 = r.files.file3 = hi->path;
            r.at_file_time = true;
            r.year = p.f1->start_year;
            r.day = p.f1->start_day;
            r.msec = p.f1->start_msec;
        }
        requests.push_back(std::move(r));
    }

    // The value's uncertainty beside the nearest file: the neighbour file's own
    // value at the same point, requested the same way.
    std::vector<Choice> neighbour_choices;
    {
        const std::size_t main_entries = entries.size();
        std::map<const FileRecord *, int32_t> of_file;
        for (std::size_t k = 0; k < main_entries; ++k) {
            const Entry e = entries[k];
            const Pick &p = picks[static_cast<std::size_t>(e.choice)];
            if (p.reason != Reason::Nearest || !p.daily || p.neighbour == nullptr) continue;
            auto f = of_file.find(p.neighbour);
            if (f == of_file.end()) {
                Choice c;
                c.file1 = c.file2 = c.file3 = p.neighbour->path;
                f = of_file.emplace(p.neighbour, static_cast<int32_t>(neighbour_choices.size())).first;
                neighbour_choices.push_back(std::move(c));
            }
            entries.push_back(Entry{false, p.neighbour->start_jd, static_cast<uint32_t>(p.neighbour - first_file), 0,
                                    f->second, e.obs, true});
        }
    }

    // Near-real-time requests in time order (the neighbours' among them, so that
    // each file is still read in one stretch), then the climatology by file and
    // month; observations of one request in their own order.
    std::sort(entries.begin(), entries.end(), [](const Entry &x, const Entry &y) {
        return std::make_tuple(x.climatology, x.t, x.file1, x.month, x.neighbour, x.choice, x.obs) <
               std::make_tuple(y.climatology, y.t, y.file1, y.month, y.neighbour, y.choice, y.obs);
    });

    ContextSampler nrt_sampler(a.nrt_context, a.options.ozone_correction),
        clim_sampler(a.clim_context, a.options.ozone_correction);
    std::vector<float> blat, blon, bval, bunc;
    std::vector<int16_t> bflag;
    std::string why;
    std::size_t done = failed;
    auto last_report = std::chrono::steady_clock::now();
    std::vector<float> nval(n, nan);  // the neighbour file's value at a nearest observation
    // A pair's flag 1 may be the neighbour's missing corners: the nearest file
    // alone then tells its own flag. Where its own corners are fine, its value
    // and flag 0 stand and the uncertainty is unknown (NaN); where they are
    // missing, the pair's default value, flag 1 and uncertainty stand.
    std::vector<float> olat, olon, oval, ounc;
    std::vector<int16_t> oflag;
    std::vector<std::size_t> at;
    auto own_flags = [&](const Entry &e, std::size_t count) {
        at.clear();
        for (std::size_t k = 0; k < count; ++k)
            if (bflag[k] == 1) at.push_back(k);
        if (at.empty()) return;
        const std::string &nearest = picks[static_cast<std::size_t>(e.choice)].f1->path;
        Choice alone;
        alone.file1 = alone.file2 = alone.file3 = nearest;
        olat.resize(at.size());
        olon.resize(at.size());
        oval.assign(at.size(), 0.0f);
        ounc.assign(at.size(), 0.0f);
        oflag.assign(at.size(), -1);
        for (std::size_t k = 0; k < at.size(); ++k) {
            olat[k] = blat[at[k]];
            olon[k] = blon[at[k]];
        }
        std::string ignored;
        if (nrt_sampler.sample(alone, parm, year[e.obs], day[e.obs], msec[e.obs], static_cast<int16_t>(at.size()),
                               olat.data(), olon.data(), oval.data(), ounc.data(), oflag.data(), ignored) != 0)
            return;
        for (std::size_t k = 0; k < at.size(); ++k)
            if (oflag[k] == 0) {
                bval[at[k]] = oval[k];
                bunc[at[k]] = nan;
                bflag[at[k]] = 0;
            }
    };
    {
        const std::vector<Entry> &list = entries;
        for (std::size_t first = 0; first < list.size();) {
            // One request: the run of entries with the same choice and time (or month), at most kMaxPoints.
            std::size_t end = first + 1;
            while (end < list.size() && end - first < kMaxPoints && list[end].key() == list[first].key()) ++end;
            const Entry &e = list[first];
            const std::size_t count = end - first;
            const Request *r = e.neighbour ? nullptr : &requests[static_cast<std::size_t>(e.choice)];
            const Choice &c = r ? r->files : neighbour_choices[static_cast<std::size_t>(e.choice)];
            Sampler &s = e.climatology ? static_cast<Sampler &>(clim_sampler) : nrt_sampler;
            blat.resize(count);
            blon.resize(count);
            bval.assign(count, 0.0f);
            bunc.assign(count, 0.0f);
            bflag.assign(count, -1);
            for (std::size_t k = 0; k < count; ++k) {
                blat[k] = lat[list[first + k].obs];
                blon[k] = lon[list[first + k].obs];
            }
            const std::size_t o = e.obs;
            const bool own = r && r->at_file_time;
            if (s.sample(c, parm, own ? r->year : year[o], own ? r->day : day[o], own ? r->msec : msec[o],
                         static_cast<int16_t>(count), blat.data(), blon.data(),
                         bval.data(), bunc.data(), bflag.data(), why) != 0) {
                const std::string text = "get_ancillary failed for " + c.file1 +
                                         (c.climatology ? "" : ", " + c.file2 + ", " + c.file3) + ": " + why;
                for (std::size_t k = 0; k < count && !e.neighbour; ++k) {
                    // A neighbour's failure leaves the uncertainty unknown (NaN) only.
                    const std::size_t i = list[first + k].obs;
                    fail(i, "a file unreadable: " + text);
                    if (choice_ids) choice_ids[i] = e.choice;
                }
            } else {
                if (own) own_flags(e, count);
                for (std::size_t k = 0; k < count; ++k) {
                    const std::size_t i = list[first + k].obs;
                    if (e.neighbour) {
                        nval[i] = bflag[k] >= 0 ? bval[k] : nan;
                        continue;
                    }
                    values[i] = bval[k];
                    uncert[i] = bunc[k];
                    flags[i] = bflag[k];
                }
            }
            first = end;
            if (!e.neighbour && a.progress) {
                done += count;
                const auto now = std::chrono::steady_clock::now();
                if (now - last_report > std::chrono::milliseconds(200)) {
                    a.progress(a.progress_user, done, n);
                    last_report = now;
                }
            }
        }
    }

    // The tier and reason of every observation that a request served.
    for (std::size_t i = 0; i < n; ++i) {
        if (a.last_reason_ids[i] >= 0 || row_choice[i] < 0) continue;  // failed: tier none, reason set
        const auto id = static_cast<std::size_t>(row_choice[i]);
        const Pick &p = picks[id];
        std::string text = a.last_choices[id].reason;
        if (flags[i] < 0) {
            a.last_tiers[i] = GETANC_TIER_NONE;
            reason_of(i, "no value at this point from " + a.last_choices[id].file1 + " (flag -1)");
            continue;
        }
        if (p.reason == Reason::Nearest) {
            // The change of the field from the neighbouring file to the nearest
            // one at this point; unknown (NaN) without a neighbour.
            if (p.neighbour == nullptr) uncert[i] = nan;
            else if (p.daily) uncert[i] = std::isnan(nval[i]) ? nan : std::fabs(values[i] - nval[i]);
            text += nearest_distance_text(row_hours[i]);
        }
        a.last_tiers[i] = flags[i] == 1 ? GETANC_TIER_DEFAULT : tier_of_pick(p);
        if (flags[i] == 1) text += "; corners missing: the parameter's default in their place";
        reason_of(i, text);
    }
    if (a.progress) a.progress(a.progress_user, n, n);
    if (!first_error.empty()) set_error(first_error);
    return failed == 0 ? 0 : 1;
}

}  // namespace archive
