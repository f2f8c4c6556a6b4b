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

}  // namespace
