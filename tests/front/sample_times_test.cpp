// getanc_sample_times: points with a time each give, bit for bit, what one
// getanc_sample (or get_ancillary) request per time gives the same points; the
// times are taken in time order, so that no file is read again once a later one
// has replaced it; failures flag every point and carry the failing request's
// category and message.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "archive/hdf_read_log.hpp"
#include "context_fixture.hpp"
#include "getanc.h"
#include "test_support.hpp"

namespace {

using namespace ctxfix;

constexpr int32_t kHour = 3600000;

struct Time {
    int16_t day, end_day;
    int32_t msec;
    auto key() const { return std::tie(day, end_day, msec); }
    bool operator<(const Time &o) const { return key() < o.key(); }
};

// n points over the globe, each with one of `times`, dealt out of time order.
struct Points {
    std::vector<float> lat, lon;
    std::vector<int16_t> day, end_day;
    std::vector<int32_t> msec;
};
Points deal(std::size_t n, const std::vector<Time> &times) {
    Points p;
    for (std::size_t i = 0; i < n; ++i) {
        const float k = static_cast<float>(i);
        p.lat.push_back(std::fmod(37.7f * k, 170.0f) - 85.0f);
        p.lon.push_back(std::fmod(91.3f * k, 358.0f) - 179.0f);
        const Time &t = times[(i * 7 + i / 5) % times.size()];
        p.day.push_back(t.day);
        p.end_day.push_back(t.end_day);
        p.msec.push_back(t.msec);
    }
    return p;
}

struct Result {
    std::vector<float> values, uncert;
    std::vector<int16_t> qc;
    explicit Result(std::size_t n) : values(n, -7.0f), uncert(n, -7.0f), qc(n, 9) {}
};

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The reference: one request per distinct time with that time's points in their
// order, through getanc_sample on ref (null: get_ancillary).
Result per_time(getanc_context *ref, const Points &p, const FileSet &s) {
    Result out(p.lat.size());
    std::map<Time, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < p.lat.size(); ++i) groups[{p.day[i], p.end_day[i], p.msec[i]}].push_back(i);
    for (const auto &[t, idx] : groups) {
        for (std::size_t first = 0; first < idx.size(); first += 32767) {
            const std::size_t n = std::min<std::size_t>(32767, idx.size() - first);
            std::vector<float> lat, lon, v(n), u(n);
            std::vector<int16_t> q(n);
            for (std::size_t k = 0; k < n; ++k) {
                lat.push_back(p.lat[idx[first + k]]);
                lon.push_back(p.lon[idx[first + k]]);
            }
            const auto m = static_cast<int16_t>(n);
            const int32_t rc =
                ref != nullptr
                    ? getanc_sample(ref, lat.data(), lon.data(), m, kYear, t.day, t.end_day, t.msec,
                                    s.f[0].c_str(), s.f[1].c_str(), s.f[2].c_str(), "", kPress,
                                    v.data(), u.data(), q.data())
                    : get_ancillary(lat.data(), lon.data(), m, kYear, t.day, t.end_day, t.msec,
                                    s.f[0].c_str(), s.f[1].c_str(), s.f[2].c_str(), "", kPress,
                                    v.data(), u.data(), q.data());
            EXPECT_EQ(rc, 0);
            for (std::size_t k = 0; k < n; ++k) {
                out.values[idx[first + k]] = v[k];
                out.uncert[idx[first + k]] = u[k];
                out.qc[idx[first + k]] = q[k];
            }
        }
    }
    return out;
}

int32_t sample_times(getanc_context *ctx, const Points &p, const FileSet &s, Result &r,
                     bool own_end_day) {
    return getanc_sample_times(ctx, p.lat.data(), p.lon.data(), p.lat.size(), kYear, p.day.data(),
                               own_end_day ? p.end_day.data() : nullptr, p.msec.data(),
                               s.f[0].c_str(), s.f[1].c_str(), s.f[2].c_str(), "", kPress,
                               r.values.data(), r.uncert.data(), r.qc.data());
}

void expect_same(const Result &got, const Result &want) {
    ASSERT_EQ(got.qc.size(), want.qc.size());
    std::size_t valued = 0;
    for (std::size_t i = 0; i < got.qc.size(); ++i) {
        ASSERT_TRUE(same_bits(got.values[i], want.values[i]) && same_bits(got.uncert[i], want.uncert[i]) &&
                    got.qc[i] == want.qc[i])
            << "point " << i << ": " << got.values[i] << " " << got.uncert[i] << " " << got.qc[i]
            << " against " << want.values[i] << " " << want.uncert[i] << " " << want.qc[i];
        valued += got.qc[i] >= 0;
    }
    EXPECT_GT(valued, got.qc.size() * 9 / 10);
}

// Times on and between the files at 0, 6 and 12 h of day kDay, a span that
// began the day before (dated kDay before noon) and one that ends the next day
// (dated kDay from noon on).
const std::vector<Time> kTimes = {
    {kDay, kDay, 9 * kHour},           {kDay, kDay, 2 * kHour},     {kDay, kDay, 6 * kHour},
    {kDay, kDay, 11 * kHour + 1},      {kDay - 1, kDay, 3 * kHour}, {kDay, kDay, 0},
    {kDay, kDay + 1, 12 * kHour},      {kDay, kDay, 12 * kHour},    {kDay, kDay, 4 * kHour + 7},
};

// Each case: on a context against getanc_sample, or on the default context
// against get_ancillary; with and without the end days.
TEST(SampleTimes, EqualsOneRequestPerTimeAndReadsEachFileOnce) {
    testsupport::TempDir dir;
    getanc_set_message_handler(getanc_quiet_handler, nullptr);
    const FileSet s = write_set(dir, 3);
    for (const bool on_context : {true, false}) {
        for (const bool own_end_day : {true, false}) {
            SCOPED_TRACE(std::string(on_context ? "context" : "default context") +
                         (own_end_day ? ", end days given" : ", end day = day"));
            std::vector<Time> times = kTimes;
            if (!own_end_day)
                for (Time &t : times) t.end_day = t.day;
            const Points p = deal(900, times);
            // The default context keeps what it read: a fresh set of files for each
            // of its cases.
            const FileSet set = on_context ? s : write_set(dir, 10 + own_end_day);
            Context ref, c;
            const Result want = per_time(ref.ctx, p, set);
            Result got(p.lat.size());
            hdf_read_log::start();
            ASSERT_EQ(sample_times(on_context ? c.ctx : nullptr, p, set, got, own_end_day), 0);
            hdf_read_log::stop();
            expect_same(got, want);
            // And against the classic call itself on the default context.
            if (!on_context) expect_same(got, per_time(nullptr, p, set));
            // In time order the files are taken up one after the other: none is
            // read again after another took over, each grid at most once.
            std::set<std::string> done;
            std::string current;
            for (const auto &f : hdf_read_log::log().files) {
                if (f == current) continue;
                EXPECT_TRUE(done.insert(f).second) << f << " read again after other files";
                current = f;
            }
            EXPECT_EQ(done.size(), 3u);
            for (const auto &[grid, count] : hdf_read_log::log().reads)
                EXPECT_EQ(count, 1) << grid.first << " " << grid.second;
        }
    }
    getanc_set_message_handler(nullptr, nullptr);
}

// More points of one time than a request takes, mixed with another time, and
// points without a value (a NaN latitude, one beyond the pole).
TEST(SampleTimes, RunsLongerThanOneRequestAndPointsWithoutValue) {
    testsupport::TempDir dir;
    const FileSet s = write_set(dir, 4);
    Points p = deal(70000, {{kDay, kDay, 3 * kHour}, {kDay, kDay, 3 * kHour}, {kDay, kDay, 8 * kHour}});
    p.lat[5] = std::numeric_limits<float>::quiet_NaN();
    p.lat[40001] = 91.0f;
    Context ref, c;
    const Result want = per_time(ref.ctx, p, s);
    EXPECT_EQ(want.qc[5], -1);
    EXPECT_EQ(want.qc[40001], -1);
    Result got(p.lat.size());
    ASSERT_EQ(sample_times(c.ctx, p, s, got, false), 0);
    expect_same(got, want);
    // Already in time order: the same bits.
    Points sorted = p;
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < p.lat.size(); ++i)
        if (p.msec[i] == 3 * kHour) order.push_back(i);
    for (std::size_t i = 0; i < p.lat.size(); ++i)
        if (p.msec[i] != 3 * kHour) order.push_back(i);
    Result want_sorted(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        sorted.lat[k] = p.lat[order[k]];
        sorted.lon[k] = p.lon[order[k]];
        sorted.msec[k] = p.msec[order[k]];
        want_sorted.values[k] = want.values[order[k]];
        want_sorted.uncert[k] = want.uncert[order[k]];
        want_sorted.qc[k] = want.qc[order[k]];
    }
    Result got_sorted(order.size());
    ASSERT_EQ(sample_times(c.ctx, sorted, s, got_sorted, false), 0);
    expect_same(got_sorted, want_sorted);
}

// Failures: the failing request's category and message, every flag -1; an
// argument the call cannot go without is named; no points, no request.
TEST(SampleTimes, FailuresFlagEveryPoint) {
    testsupport::TempDir dir;
    const FileSet s = write_set(dir, 5);
    std::vector<std::string> got;
    auto keep = [](int, const char *text, void *user) {
        static_cast<std::vector<std::string> *>(user)->push_back(text);
    };
    Context c, alone;
    getanc_context_set_message_handler(c.ctx, keep, &got);
    getanc_context_set_message_handler(alone.ctx, keep, &got);

    // A time after the last file: what the request of that time alone says.
    Points p = deal(40, {{kDay, kDay, 2 * kHour}, {kDay, kDay, 13 * kHour}});
    float v = 0, u = 0;
    int16_t q = 0;
    ASSERT_EQ(getanc_sample(alone.ctx, p.lat.data(), p.lon.data(), 1, kYear, kDay, kDay, 13 * kHour,
                            s.f[0].c_str(), s.f[1].c_str(), s.f[2].c_str(), "", kPress, &v, &u, &q),
              -1);
    ASSERT_EQ(got.size(), 1u);
    const std::string line = got[0];
    got.clear();
    Result r(p.lat.size());
    EXPECT_EQ(sample_times(c.ctx, p, s, r, false), -1);
    EXPECT_EQ(got, std::vector<std::string>{line});
    EXPECT_EQ(getanc_context_last_error(c.ctx), GETANC_ERR_TIME);
    EXPECT_EQ(getanc_context_last_message(c.ctx), line);
    for (int16_t f : r.qc) EXPECT_EQ(f, -1);

    // Missing arrays.
    got.clear();
    Result r2(p.lat.size());
    EXPECT_EQ(getanc_sample_times(c.ctx, p.lat.data(), p.lon.data(), p.lat.size(), kYear, nullptr,
                                  nullptr, p.msec.data(), s.f[0].c_str(), s.f[1].c_str(),
                                  s.f[2].c_str(), "", kPress, r2.values.data(), r2.uncert.data(),
                                  r2.qc.data()),
              -1);
    const std::vector<std::string> want_null = {"****ERROR: getanc_sample_times: day equals NULL"};
    EXPECT_EQ(got, want_null);
    EXPECT_EQ(getanc_context_last_error(c.ctx), GETANC_ERR_ARGUMENT);
    for (int16_t f : r2.qc) EXPECT_EQ(f, -1);

    // No points: 0, nothing read or written, the earlier failure cleared.
    got.clear();
    hdf_read_log::start();
    EXPECT_EQ(getanc_sample_times(c.ctx, nullptr, nullptr, 0, kYear, nullptr, nullptr, nullptr,
                                  "none.hdf", "", "", "", kPress, nullptr, nullptr, nullptr),
              0);
    hdf_read_log::stop();
    EXPECT_TRUE(hdf_read_log::log().files.empty());
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(getanc_context_last_error(c.ctx), GETANC_OK);
    EXPECT_STREQ(getanc_context_last_message(c.ctx), "");
}

// ---- Many times, in no order, against one request per time ----

// A time of the call's year: day, end day (the span's), msec.
struct Stamp {
    int16_t day, end_day;
    int32_t msec;
};

// The order the requests of one per time are made in: by the date the request
// dates the time on (the span's end day before noon, in the next year below
// the start day), then the time of day.
std::tuple<int, int, int32_t, int16_t, int16_t> when(int16_t year, const Stamp &s) {
    int y = year, d = s.day;
    if (s.day != s.end_day && s.msec < 12 * kHour) {
        d = s.end_day;
        if (s.end_day < s.day) ++y;
    }
    return {y, d, s.msec, s.day, s.end_day};
}

struct Outcome {
    int32_t rc = 0;
    Result r;
    std::vector<std::string> messages;
    int category = GETANC_OK;
    std::string last;
    explicit Outcome(std::size_t n) : r(n) {}
};

void keep_message(int, const char *text, void *user) {
    static_cast<std::vector<std::string> *>(user)->push_back(text);
}

// The reference: one getanc_sample per distinct time, in time order, on a
// fresh context; the first failure ends it with every flag -1.
Outcome one_per_time(const std::vector<float> &lat, const std::vector<float> &lon, int16_t year,
                     const std::vector<Stamp> &at, const std::string f[3], int16_t parm) {
    Outcome o(lat.size());
    Context ref;
    getanc_context_set_message_handler(ref.ctx, keep_message, &o.messages);
    std::map<std::tuple<int, int, int32_t, int16_t, int16_t>, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < lat.size(); ++i) groups[when(year, at[i])].push_back(i);
    for (const auto &[key, idx] : groups) {
        const Stamp &s = at[idx[0]];
        for (std::size_t first = 0; first < idx.size() && o.rc == 0; first += 32767) {
            const std::size_t n = std::min<std::size_t>(32767, idx.size() - first);
            std::vector<float> la, lo, v(n), u(n);
            std::vector<int16_t> q(n);
            for (std::size_t k = 0; k < n; ++k) {
                la.push_back(lat[idx[first + k]]);
                lo.push_back(lon[idx[first + k]]);
            }
            o.rc = getanc_sample(ref.ctx, la.data(), lo.data(), static_cast<int16_t>(n), year, s.day,
                                 s.end_day, s.msec, f[0].c_str(), f[1].c_str(), f[2].c_str(), "",
                                 parm, v.data(), u.data(), q.data());
            for (std::size_t k = 0; k < n; ++k) {
                o.r.values[idx[first + k]] = v[k];
                o.r.uncert[idx[first + k]] = u[k];
                o.r.qc[idx[first + k]] = q[k];
            }
        }
        if (o.rc != 0) break;
    }
    if (o.rc != 0) std::fill(o.r.qc.begin(), o.r.qc.end(), int16_t{-1});
    o.category = getanc_context_last_error(ref.ctx);
    o.last = getanc_context_last_message(ref.ctx);
    return o;
}

Outcome all_at_once(const std::vector<float> &lat, const std::vector<float> &lon, int16_t year,
                    const std::vector<Stamp> &at, const std::string f[3], int16_t parm) {
    Outcome o(lat.size());
    Context c;
    getanc_context_set_message_handler(c.ctx, keep_message, &o.messages);
    std::vector<int16_t> day, end_day;
    std::vector<int32_t> msec;
    for (const Stamp &s : at) {
        day.push_back(s.day);
        end_day.push_back(s.end_day);
        msec.push_back(s.msec);
    }
    o.rc = getanc_sample_times(c.ctx, lat.data(), lon.data(), lat.size(), year, day.data(),
                               end_day.data(), msec.data(), f[0].c_str(), f[1].c_str(),
                               f[2].c_str(), "", parm, o.r.values.data(), o.r.uncert.data(),
                               o.r.qc.data());
    o.category = getanc_context_last_error(c.ctx);
    o.last = getanc_context_last_message(c.ctx);
    return o;
}

// Three press files across the end of 2003: a snapshot at 18 h of day 365, a
// file spanning 0 to 3 h of 1 January 2004 and a snapshot at 6 h, so that
// times choose (1st, 2nd), (1st, 3rd) within the span and (2nd, 3rd) after
// it. One corner in 23 is missing, and a block of cells has all four missing
// (flag 1).
void write_year_end(const testsupport::TempDir &dir, std::string f[3]) {
    const writer::Geometry g = grid_2deg();
    const std::vector<float> lat = writer::lat_axis(g), lon = writer::lon_axis(g);
    writer::TimeRange t[3];
    t[0].start_year = t[0].end_year = 2003;
    t[0].start_day = t[0].end_day = 365;
    t[0].start_msec = t[0].end_msec = 18 * kHour;
    t[1].start_year = t[1].end_year = 2004;
    t[1].start_day = t[1].end_day = 1;
    t[1].start_msec = 0;
    t[1].end_msec = 3 * kHour;
    t[2].start_year = t[2].end_year = 2004;
    t[2].start_day = t[2].end_day = 1;
    t[2].start_msec = t[2].end_msec = 6 * kHour;
    for (int k = 0; k < 3; ++k) {
        std::vector<float> v;
        std::vector<uint8_t> q;
        for (int32_t r = 0; r < g.rows; ++r)
            for (int32_t c = 0; c < g.cols; ++c) {
                v.push_back(static_cast<float>(1000.0 + 20.0 * std::sin(0.07 * lat[r] + 0.03 * lon[c]) + 7.0 * k));
                const bool block = r >= 40 && r < 44 && c >= 60 && c < 64;
                q.push_back(block || (r * 5 + c * 11 + k) % 23 == 0 ? QC_MISSING : 0);
            }
        f[k] = dir.file("year_end_" + std::to_string(k) + ".hdf");
        writer::write_hdf(f[k], writer::nrt_file(kPress, g, t[k], v, q));
    }
}

// Points over the globe (some off it, some given beyond 180 degrees, some in
// the block of missing corners), each with one of `times` drawn at random.
void scatter(std::size_t n, const std::vector<Stamp> &times, uint32_t seed, std::vector<float> &lat,
             std::vector<float> &lon, std::vector<Stamp> &at) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> ulat(-90.0f, 90.0f), ulon(-180.0f, 180.0f);
    std::uniform_int_distribution<std::size_t> pick(0, times.size() - 1);
    lat.clear();
    lon.clear();
    at.clear();
    for (std::size_t i = 0; i < n; ++i) {
        float a = ulat(rng), b = ulon(rng);
        if (i % 97 == 0) a = std::numeric_limits<float>::quiet_NaN();
        if (i % 89 == 0) b += 360.0f;
        if (i % 13 == 0) {
            // Inside the block of missing corners (3..9 N, 59..53 W).
            a = 3.2f + 0.0011f * static_cast<float>(i % 5000);
            b = -58.8f + 0.0011f * static_cast<float>(i % 5001);
        }
        lat.push_back(a);
        lon.push_back(b);
        at.push_back(times[pick(rng)]);
    }
}

void expect_same_outcome(const Outcome &got, const Outcome &want) {
    EXPECT_EQ(got.rc, want.rc);
    EXPECT_EQ(got.messages, want.messages);
    EXPECT_EQ(got.category, want.category);
    EXPECT_EQ(got.last, want.last);
    for (std::size_t i = 0; i < got.r.qc.size(); ++i) {
        ASSERT_EQ(got.r.qc[i], want.r.qc[i]) << "point " << i;
        if (want.rc != 0) continue;  // on failure only the flags are defined
        ASSERT_TRUE(same_bits(got.r.values[i], want.r.values[i]) &&
                    same_bits(got.r.uncert[i], want.r.uncert[i]))
            << "point " << i << ": " << got.r.values[i] << " " << got.r.uncert[i] << " against "
            << want.r.values[i] << " " << want.r.uncert[i];
    }
}

// Thousands of distinct times across the year's end, in three file pairs,
// on and between the files' instants; then the same with times that
// set_files refuses (after the last file, before the first) among them, where
// the requests before the first refused time succeed and its message is the
// call's.
TEST(SampleTimes, ManyTimesAcrossPairsYearEndAndRefusedTimes) {
    testsupport::TempDir dir;
    std::string f[3];
    write_year_end(dir, f);
    std::mt19937 rng(7);
    std::vector<Stamp> times;
    // Day 365 from 18 h on, and spans of day 365 ending on day 1 (dated
    // 1 January 2004 before noon) up to 6 h; the files' own instants too.
    std::uniform_int_distribution<int32_t> evening(18 * kHour, 24 * kHour - 1), night(0, 6 * kHour);
    for (int k = 0; k < 1500; ++k) times.push_back({365, 365, evening(rng)});
    for (int k = 0; k < 1500; ++k) times.push_back({365, 1, night(rng)});
    for (const Stamp s : {Stamp{365, 365, 18 * kHour}, Stamp{365, 1, 0}, Stamp{365, 1, 3 * kHour},
                          Stamp{365, 1, 3 * kHour + 1}, Stamp{365, 1, 6 * kHour}})
        times.push_back(s);
    std::vector<float> lat, lon;
    std::vector<Stamp> at;
    scatter(40000, times, 11, lat, lon, at);
    {
        SCOPED_TRACE("every time served");
        const Outcome want = one_per_time(lat, lon, 2003, at, f, kPress);
        ASSERT_EQ(want.rc, 0);
        std::size_t flag1 = 0, valued = 0;
        for (int16_t q : want.r.qc) {
            flag1 += q == 1;
            valued += q >= 0;
        }
        EXPECT_GT(flag1, 100u);
        EXPECT_GT(valued, 39000u);
        expect_same_outcome(all_at_once(lat, lon, 2003, at, f, kPress), want);
    }
    for (const Stamp refused : {Stamp{365, 1, 6 * kHour + 1}, Stamp{365, 365, 17 * kHour}}) {
        SCOPED_TRACE("a refused time at msec " + std::to_string(refused.msec));
        std::vector<Stamp> with = at;
        for (std::size_t i = 5; i < with.size(); i += 4001) with[i] = refused;
        const Outcome want = one_per_time(lat, lon, 2003, with, f, kPress);
        ASSERT_EQ(want.rc, -1);
        EXPECT_EQ(want.category, GETANC_ERR_TIME);
        expect_same_outcome(all_at_once(lat, lon, 2003, with, f, kPress), want);
    }
}

// Climatology: times over the whole of a leap year, by month, and spans that
// end in the next year.
TEST(SampleTimes, ClimatologyTimesOverTheYear) {
    testsupport::TempDir dir;
    const std::string clim = write_clim(dir, 3);
    const std::string f[3] = {clim, "", ""};
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> day(1, 366);
    std::uniform_int_distribution<int32_t> msec(0, 24 * kHour - 1);
    std::vector<Stamp> times;
    for (int k = 0; k < 2000; ++k) {
        const auto d = static_cast<int16_t>(day(rng));
        times.push_back({d, k % 7 == 0 ? int16_t{1} : d, msec(rng)});
    }
    std::vector<float> lat, lon;
    std::vector<Stamp> at;
    scatter(30000, times, 3, lat, lon, at);
    const Outcome want = one_per_time(lat, lon, 2004, at, f, kPress);
    ASSERT_EQ(want.rc, 0);
    expect_same_outcome(all_at_once(lat, lon, 2004, at, f, kPress), want);
}

}  // namespace
