// The matchup engine: observations, each with its own time, grouped by the files
// they need, so that each grid is read once. Observations between two
// consecutive near-real-time files go to the library in one call of points
// with their own times per choice of files (getanc_sample_times, which gives
// the bits of one request per time); one request serves the observations of a
// nearest file, or of a climatology file and month, at most 32767 points a
// request.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <tuple>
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
    // A call of the observations of one choice and year with their own times
    // (an index into the calls, whose first time is t), or -1.
    int32_t call = -1;
    auto key() const { return std::tie(climatology, t, file1, month, neighbour, choice, call); }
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

    // One choice per distinct set of files and reason, numbered as the
    // observations first meet them. The pick of an observation depends on its
    // time; across the interval between two consecutive near-real-time files
    // it is the same wherever both lie within the maximum distance of each
    // other (every time between them then lies within it of both), so such an
    // interval is picked once; other times are picked one by one.
    using PickKey = std::tuple<const FileRecord *, const FileRecord *, const FileRecord *, bool, int, bool,
                               const FileRecord *, double>;
    std::map<PickKey, int32_t> choice_of_pick;
    std::vector<Pick> picks;
    auto choice_of = [&](const Pick &p) {
        const PickKey key{p.f1, p.f2, p.f3, p.climatology, static_cast<int>(p.reason), p.daily, p.neighbour,
                          p.gap_hours};
        auto c = choice_of_pick.find(key);
        if (c == choice_of_pick.end()) {
            c = choice_of_pick.emplace(key, static_cast<int32_t>(picks.size())).first;
            picks.push_back(p);
        }
        return c->second;
    };
    const ParmFiles &pf = a.parm[parm];
    std::vector<double> starts;
    starts.reserve(pf.nrt.size());
    for (const FileRecord *f : pf.nrt) starts.push_back(f->start_jd);
    // Per interval (index of the latest file at or before the time): its
    // choice once picked, kUnpicked before, kByTime where times pick alone.
    constexpr int32_t kUnpicked = -2, kByTime = -3;
    std::vector<int32_t> interval_choice(starts.size(), kUnpicked);
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const FileRecord &f = *pf.nrt[k];
        const bool uniform = f.kind != GETANC_KIND_DAILY_OZONE && k + 1 < starts.size() &&
                             starts[k + 1] - starts[k] <= a.options.max_grid_days;
        if (!uniform) interval_choice[k] = kByTime;
    }

    std::vector<Entry> entries;
    std::vector<int32_t> row_choice(n, -1);
    std::vector<double> row_hours(n, 0.0);  // nearest file: hours from it to the observation
    std::vector<double> row_t(n, 0.0);
    // Observations that take the request of their own time (near-real-time
    // files bracketing it), by choice: counted here, placed below.
    std::vector<uint32_t> timed_count;
    const FileRecord *const first_file = a.files.data();
    for (std::size_t i = 0; i < n; ++i) {
        if (!valid_time(year[i], day[i], msec[i])) {
            fail(i, "observation " + std::to_string(i) + ": year " + std::to_string(year[i]) + ", day " +
                        std::to_string(day[i]) + ", msec " + std::to_string(msec[i]) + " is not a time");
            continue;
        }
        const double t = julian_date(year[i], day[i], msec[i]);
        row_t[i] = t;
        int32_t choice = -1;
        bool cached = false;
        Pick pick;
        const auto after = std::upper_bound(starts.begin(), starts.end(), t);
        int32_t *known = after == starts.begin() ? nullptr
                                                 : &interval_choice[static_cast<std::size_t>(after - starts.begin()) - 1];
        if (known != nullptr && *known >= 0) {
            choice = *known;
            cached = true;
        } else if (pick_files(pf, t, a.options, pick)) {
            choice = choice_of(pick);
            if (known != nullptr && *known == kUnpicked) *known = choice;
        }
        if (choice < 0) {
            fail(i, failure_text(pick, parm, a.options));
            continue;
        }
        const Pick &p = picks[static_cast<std::size_t>(choice)];
        if (choice_ids) choice_ids[i] = choice;
        row_choice[i] = choice;
        row_hours[i] = cached ? p.hours : pick.hours;
        if (!p.climatology && p.reason != Reason::Nearest) {
            if (timed_count.size() <= static_cast<std::size_t>(choice)) timed_count.resize(picks.size(), 0);
            ++timed_count[static_cast<std::size_t>(choice)];
            continue;
        }
        int16_t month = 0, mday = 0;
        if (p.climatology) gregor(day[i], year[i], &month, &mday);
        // The nearest file's value is that file's own at any time: its
        // observations make one request however their times differ.
        const double when = p.climatology ? 0.0 : p.f1->start_jd;
        entries.push_back(Entry{p.climatology, when, static_cast<uint32_t>(p.f1 - first_file), month, choice, i});
    }
    // The timed observations by choice, in their own order within it (a
    // counting sort: one pass to count, above, one to place).
    timed_count.resize(picks.size(), 0);
    std::vector<std::size_t> timed_start(picks.size() + 1, 0);
    for (std::size_t c = 0; c < picks.size(); ++c) timed_start[c + 1] = timed_start[c] + timed_count[c];
    std::vector<std::size_t> timed(timed_start.back());
    {
        std::vector<std::size_t> at(timed_start.begin(), timed_start.end() - 1);
        for (std::size_t i = 0; i < n; ++i) {
            if (row_choice[i] < 0 || a.last_reason_ids[i] >= 0) continue;
            const auto c = static_cast<std::size_t>(row_choice[i]);
            const Pick &p = picks[c];
            if (p.climatology || p.reason == Reason::Nearest) continue;
            timed[at[c]++] = i;
        }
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

    std::size_t done = failed;
    auto last_report = std::chrono::steady_clock::now();
    auto report = [&](std::size_t count) {
        if (!a.progress) return;
        done += count;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_report > std::chrono::milliseconds(200)) {
            a.progress(a.progress_user, done, n);
            last_report = now;
        }
    };

    // The timed observations of each choice and year make one call of points
    // with their own times, which gives each the bits of the request of its
    // time; it takes its place among the requests at its first time. (No
    // other request's time lies strictly between two consecutive files, so
    // the requests still go in time order.)
    struct TimedCall {
        std::size_t from, to;  // in timed
        int32_t choice;
        int16_t year;
    };
    std::vector<TimedCall> calls;
    for (std::size_t c = 0; c < picks.size(); ++c) {
        const auto from = timed.begin() + static_cast<std::ptrdiff_t>(timed_start[c]);
        const auto to = timed.begin() + static_cast<std::ptrdiff_t>(timed_start[c + 1]);
        if (from == to) continue;
        // A choice whose interval crosses the turn of a year: each year apart.
        if (!std::all_of(from, to, [&](std::size_t i) { return year[i] == year[*from]; }))
            std::stable_sort(from, to, [&](std::size_t x, std::size_t y) { return year[x] < year[y]; });
        for (auto run = from; run != to;) {
            const int16_t y = year[*run];
            const auto end = std::find_if(run, to, [&](std::size_t i) { return year[i] != y; });
            double t0 = row_t[*run];
            for (auto k = run; k != end; ++k) t0 = std::min(t0, row_t[*k]);
            entries.push_back(Entry{false, t0, static_cast<uint32_t>(picks[c].f1 - first_file), 0,
                                    static_cast<int32_t>(c), 0, false, static_cast<int32_t>(calls.size())});
            calls.push_back({static_cast<std::size_t>(run - timed.begin()), static_cast<std::size_t>(end - timed.begin()),
                             static_cast<int32_t>(c), y});
            run = end;
        }
    }

    // Near-real-time requests in time order (the neighbours' among them, so that
    // each file is still read in one stretch), then the climatology by file and
    // month; observations of one request in their own order.
    std::sort(entries.begin(), entries.end(), [](const Entry &x, const Entry &y) {
        return std::make_tuple(x.climatology, x.t, x.file1, x.month, x.neighbour, x.choice, x.call, x.obs) <
               std::make_tuple(y.climatology, y.t, y.file1, y.month, y.neighbour, y.choice, y.call, y.obs);
    });

    ContextSampler nrt_sampler(a.nrt_context, a.options.ozone_correction),
        clim_sampler(a.clim_context, a.options.ozone_correction);
    std::vector<float> blat, blon, bval, bunc;
    std::vector<int16_t> bflag;
    std::string why;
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
    // One call of timed observations. One that fails is made again as the
    // requests of its times, one per time, so that each time succeeds or
    // fails on its own as it did in a request of its own.
    std::vector<float> tlat, tlon, tval, tunc;
    std::vector<int16_t> tday, tflag;
    std::vector<int32_t> tmsec;
    std::vector<Entry> again;
    std::function<void(const std::vector<Entry> &)> serve_again;
    auto timed_call = [&](const TimedCall &tc) {
        const std::size_t m = tc.to - tc.from;
        const std::size_t *obs = timed.data() + tc.from;
        const Choice &files = requests[static_cast<std::size_t>(tc.choice)].files;
        tlat.resize(m);
        tlon.resize(m);
        tday.resize(m);
        tmsec.resize(m);
        tval.resize(m);
        tunc.resize(m);
        tflag.resize(m);
        for (std::size_t k = 0; k < m; ++k) {
            tlat[k] = lat[obs[k]];
            tlon[k] = lon[obs[k]];
            tday[k] = day[obs[k]];
            tmsec[k] = msec[obs[k]];
        }
        if (getanc_sample_times(a.nrt_context, tlat.data(), tlon.data(), m, tc.year, tday.data(), nullptr,
                                tmsec.data(), files.file1.c_str(), files.file2.c_str(), files.file3.c_str(),
                                a.options.ozone_correction.c_str(), static_cast<int16_t>(parm), tval.data(),
                                tunc.data(), tflag.data()) == 0) {
            for (std::size_t k = 0; k < m; ++k) {
                values[obs[k]] = tval[k];
                uncert[obs[k]] = tunc[k];
                flags[obs[k]] = tflag[k];
            }
            report(m);
            return;
        }
        again.clear();
        const auto rank = static_cast<uint32_t>(picks[static_cast<std::size_t>(tc.choice)].f1 - first_file);
        for (std::size_t k = 0; k < m; ++k) again.push_back(Entry{false, row_t[obs[k]], rank, 0, tc.choice, obs[k]});
        std::sort(again.begin(), again.end(),
                  [](const Entry &x, const Entry &y) { return std::tie(x.t, x.obs) < std::tie(y.t, y.obs); });
        const std::vector<Entry> list = std::move(again);
        serve_again(list);
    };
    // The requests of runs of entries with the same choice and time (or
    // month), at most kMaxPoints each.
    auto serve = [&](const std::vector<Entry> &list) {
        for (std::size_t first = 0; first < list.size();) {
            if (list[first].call >= 0) {
                timed_call(calls[static_cast<std::size_t>(list[first].call)]);
                ++first;
                continue;
            }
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
            if (!e.neighbour) report(count);
        }
    };
    serve_again = serve;
    serve(entries);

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
