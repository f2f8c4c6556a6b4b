// Sampling between two time steps of sources (getanc_sample_steps) and the
// listing of a source (getanc_source_*), on the files make_sources.py writes:
// values against xarray's interp in (time, lat, lon) for every parameter,
// ozone included; bit for bit the values of the same two grids written as
// ancillary files and sampled through getanc_sample; one read per step, a
// changed file read again; bad input refused with its cause.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "files/read_ops.hpp"
#include "front/cache.hpp"
#include "front/sample_steps.hpp"
#include "getanc.h"
#include "sources/source.hpp"
#include "test_support.hpp"
#include "writer.hpp"

namespace fs = std::filesystem;

namespace {

class Generated : public ::testing::Environment {
public:
    static const fs::path &dir() { return dir_->path(); }
    static const nlohmann::json &manifest() { return manifest_; }
    static const nlohmann::json &steps() { return steps_; }
    void SetUp() override {
        dir_ = new testsupport::TempDir();
        for (const char *script : {"make_sources.py", "steps_reference.py"}) {
            const std::string cmd = std::string("/usr/bin/python3 ") + GETANC_SOURCE_DIR + "/tests/sources/" + script +
                                    " " + dir_->path().string() + " > /dev/null";
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        }
        std::ifstream m(dir_->path() / "manifest.json");
        manifest_ = nlohmann::json::parse(m);
        std::ifstream s(dir_->path() / "steps.json");
        steps_ = nlohmann::json::parse(s);
    }
    void TearDown() override { delete dir_; }

private:
    static inline testsupport::TempDir *dir_ = nullptr;
    static inline nlohmann::json manifest_;
    static inline nlohmann::json steps_;
};
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new Generated);

std::string gen(const char *name) { return (Generated::dir() / name).string(); }

struct Ctx {
    getanc_context *ctx = getanc_context_new();
    Ctx() { getanc_context_set_message_handler(ctx, getanc_quiet_handler, nullptr); }
    ~Ctx() { getanc_context_free(ctx); }
};

struct Points {
    std::vector<float> lat, lon, v, u;
    std::vector<double> t;
    std::vector<int16_t> f;
    explicit Points(const nlohmann::json &c)
        : lat(c["lat"].get<std::vector<float>>()), lon(c["lon"].get<std::vector<float>>()), v(lat.size()),
          u(lat.size()), t(c["time"].get<std::vector<double>>()), f(lat.size(), 9) {}
};

int32_t sample(getanc_context *ctx, const nlohmann::json &c, Points &p) {
    const std::string path = c["path"];
    return getanc_sample_steps(ctx, p.lat.data(), p.lon.data(), p.lat.size(), path.c_str(), c["step1"], path.c_str(),
                               c["step2"], p.t.data(), p.t.size(), GETANC_PRESSURE_DEFAULT, c["parameter"], p.v.data(),
                               p.u.data(), p.f.data());
}

}  // namespace

// Every parameter of every source with two steps, ozone included, against
// xarray's linear interp in time, latitude and longitude of the same two
// grids, each point at its own time: the largest difference at float32
// precision (the kernel works in single precision, xarray in double): 1e-6 of
// the largest value, or the grid's own tolerance where the grid read is
// derived (relative humidity, 1e-3).
TEST(SampleSteps, AgreeWithXarrayInterpInTimeAndSpace) {
    Ctx c;
    int ozone_cases = 0;
    ASSERT_GT(Generated::steps()["cases"].size(), 30u);
    for (const auto &k : Generated::steps()["cases"]) {
        const std::string path = k["path"];
        const int parm = k["parameter"];
        SCOPED_TRACE(path + " parameter " + std::to_string(parm));
        Points p(k);
        ASSERT_GT(p.lat.size(), 100u);
        ASSERT_EQ(sample(c.ctx, k, p), 0) << getanc_context_last_message(c.ctx);
        const auto want = k["expected"].get<std::vector<double>>();
        double scale = 0, worst = 0;
        for (double w : want) scale = std::max(scale, std::abs(w));
        const double tol = std::max(1e-6 * scale, k["tol"].get<double>());
        for (std::size_t i = 0; i < want.size(); ++i) {
            worst = std::max(worst, std::abs(p.v[i] - want[i]));
            EXPECT_EQ(p.f[i], 0) << i;
            EXPECT_LE(std::abs(p.v[i] - want[i]), tol)
                << i << ": " << p.lat[i] << ", " << p.lon[i] << " at " << p.t[i] << ": " << p.v[i] << " vs " << want[i];
        }
        if (parm == GETANC_OZONE) ++ozone_cases;
        std::printf("%s parameter %d: largest difference %.3g (%.3g of the largest value), %zu points\n",
                    fs::path(path).filename().c_str(), parm, worst, worst / scale, want.size());
    }
    EXPECT_GE(ozone_cases, 4);
}

namespace {

// Seconds since 1970 as an ancillary file's year, day of year and millisecond.
void civil(int64_t ms, int16_t *year, int16_t *day, int32_t *msec) {
    const time_t s = static_cast<time_t>(ms / 1000);
    struct tm tm {};
    gmtime_r(&s, &tm);
    *year = static_cast<int16_t>(tm.tm_year + 1900);
    *day = static_cast<int16_t>(tm.tm_yday + 1);
    *msec = static_cast<int32_t>((tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) * 1000 + ms % 1000);
}

// Step `step` of parm written as a near-real-time ancillary file: the grid and
// quality bytes as the source reads them, its geometry, a snapshot time.
std::string as_hdf4(const std::string &path, int16_t parm, std::size_t step, const fs::path &dir) {
    std::string why;
    auto src = getanc::sources::open_source(path, {}, &why);
    EXPECT_TRUE(src) << why;
    const auto *g = src->grid_of(parm);
    const std::size_t n = static_cast<std::size_t>(g->grid.rows) * static_cast<std::size_t>(g->grid.cols);
    std::vector<float> v(n);
    std::vector<uint8_t> qc(n);
    EXPECT_TRUE(src->read(parm, step, v.data(), qc.data(), &why)) << why;
    writer::Geometry geo;
    geo.rows = g->grid.rows;
    geo.cols = g->grid.cols;
    geo.lat_step = g->grid.lat_step;
    geo.lon_step = g->grid.lon_step;
    geo.sw_lat = g->grid.sw_lat;
    geo.sw_lon = g->grid.sw_lon;
    writer::TimeRange t;
    civil(g->steps[step].valid_time * 1000, &t.start_year, &t.start_day, &t.start_msec);
    t.end_year = t.start_year;
    t.end_day = t.start_day;
    t.end_msec = t.start_msec;
    const std::string out =
        (dir / (fs::path(path).filename().string() + ".p" + std::to_string(parm) + ".s" + std::to_string(step) + ".hdf"))
            .string();
    writer::write_hdf(out, writer::nrt_file(parm, geo, t, v, qc));
    return out;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// The same two grids written as ancillary files give, through getanc_sample
// at each point's time, the very bits getanc_sample_steps gives: values,
// uncertainties and flags (every float parameter; the layout stores ozone as
// int16, so ozone is checked against xarray above).
TEST(SampleSteps, BitForBitTheAncillaryLayoutsValues) {
    testsupport::TempDir tmp;
    Ctx steps, layout;
    int compared = 0;
    for (const auto &k : Generated::steps()["cases"]) {
        const std::string path = k["path"];
        const int16_t parm = k["parameter"];
        if (parm == GETANC_OZONE) continue;
        SCOPED_TRACE(path + " parameter " + std::to_string(parm));
        Points p(k);
        ASSERT_EQ(sample(steps.ctx, k, p), 0) << getanc_context_last_message(steps.ctx);
        const std::string f1 = as_hdf4(path, parm, k["step1"], tmp.path());
        const std::string f2 = as_hdf4(path, parm, k["step2"], tmp.path());
        for (std::size_t i = 0; i < p.lat.size(); ++i) {
            int16_t year = 0, day = 0;
            int32_t msec = 0;
            civil(std::llround(p.t[i] * 1000.0), &year, &day, &msec);
            float v = 0, u = 0;
            int16_t f = 9;
            ASSERT_EQ(getanc_sample(layout.ctx, &p.lat[i], &p.lon[i], 1, year, day, day, msec, f1.c_str(), f2.c_str(),
                                    f2.c_str(), "", parm, &v, &u, &f),
                      0)
                << getanc_context_last_message(layout.ctx);
            EXPECT_TRUE(same_bits(v, p.v[i])) << i << ": " << v << " vs " << p.v[i];
            EXPECT_TRUE(same_bits(u, p.u[i])) << i << ": " << u << " vs " << p.u[i];
            EXPECT_EQ(f, p.f[i]) << i;
            ++compared;
        }
    }
    EXPECT_GT(compared, 3000);
}

namespace {

int g_reads = 0;
int32_t counting_step(const getanc::files::SourceStepRead &r) {
    ++g_reads;
    return getanc::files::source_reads_here().step(r);
}
const getanc::files::SourceReadOps kCounting{counting_step};

}  // namespace

// Each (file, parameter, step) is read once and kept: a repeat reads nothing,
// the next pair reads its new step alone, another parameter its own grids; a
// file whose identity changed (rewritten) is read again, giving the same values.
TEST(SampleSteps, EachStepReadOnceAndAChangedFileAgain) {
    testsupport::TempDir tmp;
    const fs::path copy = tmp.path() / "era5.nc";
    fs::copy_file(gen("era5_new.nc"), copy);
    getanc::front::Cache &cache = getanc::front::default_cache();
    std::vector<float> lat = {10.5f, -33.25f, 61.0f}, lon = {20.5f, 200.0f, 359.0f}, v(3), u(3), v0(3);
    std::vector<int16_t> f(3);
    const double t = 1709251200 + 1800.5;
    getanc::front::StepsRequest r;
    r.lat = lat.data();
    r.lon = lon.data();
    r.count = 3;
    r.file1 = copy.c_str();
    r.file2 = copy.c_str();
    r.step1 = 0;
    r.step2 = 1;
    r.times = &t;
    r.ntimes = 1;
    r.parm = GETANC_Z_WIND;
    r.values = v.data();
    r.uncert = u.data();
    r.qc = f.data();
    struct Case {
        int64_t step1, step2;
        int16_t parm;
        double time;
        int reads;
    };
    const Case cases[] = {
        {0, 1, GETANC_Z_WIND, t, 2},                    // both steps read
        {0, 1, GETANC_Z_WIND, t + 100, 0},              // held
        {1, 2, GETANC_Z_WIND, 1709254800 + 60.0, 1},   // step 2 alone
        {0, 1, GETANC_Z_WIND, t, 0},                    // still held
        {0, 1, GETANC_OZONE, t, 2},                     // another parameter
    };
    for (const Case &c : cases) {
        g_reads = 0;
        r.step1 = c.step1;
        r.step2 = c.step2;
        r.parm = c.parm;
        r.times = &c.time;
        ASSERT_EQ(getanc::front::sample_steps(cache, kCounting, r), 0) << getanc_last_message();
        EXPECT_EQ(g_reads, c.reads) << c.step1 << " " << c.step2 << " parameter " << c.parm;
    }
    r.step1 = 0;
    r.step2 = 1;
    r.parm = GETANC_Z_WIND;
    r.times = &t;
    ASSERT_EQ(getanc::front::sample_steps(cache, kCounting, r), 0);
    v0 = v;
    // Rewritten in place (its own bytes, a later modification time), then
    // replaced by a new file of the same bytes (another inode): read again.
    for (int round = 0; round < 2; ++round) {
        const auto before = fs::last_write_time(copy);
        if (round == 0) {
            fs::copy_file(gen("era5_new.nc"), copy, fs::copy_options::overwrite_existing);
        } else {
            const fs::path next = tmp.path() / "next.nc";
            fs::copy_file(gen("era5_new.nc"), next);
            fs::rename(next, copy);
        }
        fs::last_write_time(copy, before + std::chrono::seconds(5 + round));
        g_reads = 0;
        ASSERT_EQ(getanc::front::sample_steps(cache, kCounting, r), 0) << getanc_last_message();
        EXPECT_EQ(g_reads, 2) << round;
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(same_bits(v[i], v0[i])) << i;
    }
    EXPECT_LE(getanc::front::source_grid_count(cache), 12u);
}

// Bad input: -1 with the cause (naming the file) and every flag -1, or a flag
// -1 at the point that has no value; never a crash; the next call right.
TEST(SampleSteps, BadInputNamesItsCause) {
    Ctx c;
    testsupport::TempDir tmp;
    const std::string era5 = gen("era5_new.nc"), old = gen("era5_old.nc");
    const std::string inst = gen("merra2_inst1_2d_asm.nc4"), tavg = gen("merra2_tavg1_2d_slv.nc4");
    const std::string truncated = (tmp.path() / "cut.nc").string();
    {
        std::ifstream in(era5, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::ofstream(truncated, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 3));
    }
    const std::string missing = (tmp.path() / "none.nc").string();
    float lat[3] = {10, 20, 30}, lon[3] = {40, 50, 60}, v[3], u[3];
    int16_t f[3];
    const double t = 1709251200 + 600, t2[2] = {t, t};
    struct Bad {
        const char *what;
        std::string file1, file2;
        int64_t step1, step2;
        int16_t parm;
        std::size_t ntimes;
        int pressure;
        std::string says;
    };
    const Bad cases[] = {
        {"unknown file", missing, missing, 0, 1, 0, 1, 0, "none.nc: cannot be opened"},
        {"damaged file", truncated, truncated, 0, 1, 0, 1, 0, "cut.nc"},
        {"step past the end", era5, era5, 0, 3, 0, 1, 0, "has no time step 3"},
        {"negative step", era5, era5, -1, 1, 0, 1, 0, "has no time step -1"},
        {"parameter not given", old, old, 0, 1, GETANC_OZONE, 1, 0, "era5_old.nc"},
        {"unknown parameter", era5, era5, 0, 1, 6, 1, 0, "Invalid parameter 6"},
        {"steps out of order", era5, era5, 1, 0, 0, 1, 0, "is later than step"},
        {"grids differ", inst, tavg, 0, 1, 0, 1, 0, "differ in grid"},
        {"times neither one nor npts", era5, era5, 0, 1, 0, 2, 0, "ntimes is 2"},
        {"unknown pressure choice", era5, era5, 0, 1, GETANC_PRESS, 1, 7, "unknown pressure choice 7"},
    };
    for (const Bad &b : cases) {
        SCOPED_TRACE(b.what);
        std::fill(f, f + 3, 9);
        EXPECT_EQ(getanc_sample_steps(c.ctx, lat, lon, 3, b.file1.c_str(), b.step1, b.file2.c_str(), b.step2,
                                      b.ntimes == 1 ? &t : t2, b.ntimes, b.pressure, b.parm, v, u, f),
                  -1);
        const std::string msg = getanc_context_last_message(c.ctx);
        EXPECT_NE(msg.find(b.says), std::string::npos) << msg;
        for (int16_t x : f) EXPECT_EQ(x, -1);
        // The next call is right.
        std::fill(f, f + 3, 9);
        EXPECT_EQ(getanc_sample_steps(c.ctx, lat, lon, 3, era5.c_str(), 0, era5.c_str(), 1, &t, 1, 0, 0, v, u, f), 0)
            << getanc_context_last_message(c.ctx);
        for (int16_t x : f) EXPECT_EQ(x, 0);
    }
    // A point without a position, or whose time is not a number or lies
    // outside the two steps, has flag -1, value and uncertainty 0; the others
    // their values.
    float plat[4] = {NAN, 10, 20, 30}, plon[4] = {40, 50, 60, 70}, pv[4], pu[4];
    int16_t pf[4];
    const double times[4] = {t, NAN, 1709251200 - 1, t};
    ASSERT_EQ(getanc_sample_steps(c.ctx, plat, plon, 4, era5.c_str(), 0, era5.c_str(), 1, times, 4, 0, 0, pv, pu, pf), 0);
    EXPECT_EQ(pf[0], -1);
    EXPECT_EQ(pf[1], -1);
    EXPECT_EQ(pf[2], -1);
    EXPECT_EQ(pf[3], 0);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(pv[i] == 0 && pu[i] == 0) << i;
    // With isolation on the source reads run in this process: the same values.
    {
        Ctx iso;
        getanc_context_set_isolation(iso.ctx, 1);
        float iv[4], iu[4];
        int16_t iflags[4];
        ASSERT_EQ(getanc_sample_steps(iso.ctx, plat, plon, 4, era5.c_str(), 0, era5.c_str(), 1, times, 4, 0, 0, iv, iu,
                                      iflags),
                  0)
            << getanc_context_last_message(iso.ctx);
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(same_bits(iv[i], pv[i]) && same_bits(iu[i], pu[i]) && iflags[i] == pf[i]);
    }
    // No points: 0 and nothing written; a null context is the default one.
    EXPECT_EQ(getanc_sample_steps(c.ctx, nullptr, nullptr, 0, era5.c_str(), 0, era5.c_str(), 1, &t, 1, 0, 0, nullptr,
                                  nullptr, nullptr),
              0);
    getanc_set_message_handler(getanc_quiet_handler, nullptr);
    EXPECT_EQ(getanc_sample_steps(nullptr, lat, lon, 3, missing.c_str(), 0, missing.c_str(), 1, &t, 1, 0, 0, v, u, f), -1);
    EXPECT_NE(std::string(getanc_last_message()).find("none.nc"), std::string::npos) << getanc_last_message();
    getanc_set_message_handler(nullptr, nullptr);
}

// The listing of each generated file as the sources give it: form, product,
// pressure, steps (times, kind, lead time, tier) and what it cannot give.
TEST(SourceListing, FilesListTheirStepsAndWhatTheyLack) {
    for (const auto &m : Generated::manifest()["files"]) {
        const std::string path = m["path"];
        SCOPED_TRACE(path);
        const int choice = m.contains("choose") ? (m["choose"] == "surface" ? GETANC_PRESSURE_SURFACE
                                                                            : GETANC_PRESSURE_SEA_LEVEL)
                                                : GETANC_PRESSURE_DEFAULT;
        getanc_source *s = getanc_source_open(path.c_str(), choice);
        ASSERT_NE(s, nullptr) << getanc_last_message();
        EXPECT_EQ(std::string(getanc_source_form(s)), m["form"].get<std::string>());
        EXPECT_EQ(std::string(getanc_source_product(s)), m["product"].get<std::string>());
        if (m.contains("pressure")) {
            EXPECT_EQ(std::string(getanc_source_pressure_taken(s)), m["pressure"].get<std::string>());
        }
        const auto lacks = m["unavailable"].get<std::vector<int>>();
        for (int16_t p = 0; p < 6; ++p) {
            const bool lacking = std::find(lacks.begin(), lacks.end(), p) != lacks.end();
            EXPECT_EQ(getanc_source_has(s, p), lacking ? 0 : 1) << p;
            if (lacking) {
                ASSERT_NE(getanc_source_reason(s, p), nullptr) << p;
                EXPECT_NE(std::string(getanc_source_reason(s, p)).find(fs::path(path).filename().string()),
                          std::string::npos);
                EXPECT_EQ(getanc_source_step_count(s, p), -1);
                EXPECT_EQ(getanc_source_variables(s, p), nullptr);
                continue;
            }
            EXPECT_EQ(getanc_source_reason(s, p), nullptr);
            EXPECT_NE(std::string(getanc_source_variables(s, p)), "");
            EXPECT_NE(getanc_source_conversion(s, p), nullptr);
            getanc_source_grid g{};
            ASSERT_EQ(getanc_source_grid_of(s, p, &g), 0);
            EXPECT_EQ(g.rows, 19);
            EXPECT_GT(g.lon_step, 0.0f);
            EXPECT_EQ(getanc_source_step_count(s, p), m["steps"].get<int64_t>()) << p;
            getanc_source_step st{};
            EXPECT_EQ(getanc_source_step_at(s, p, getanc_source_step_count(s, p), &st), -1);
            EXPECT_EQ(getanc_source_step_at(s, p, -1, &st), -1);
        }
        getanc_source_close(s);
    }
    // Each step of the grids read against the manifest: valid time, lead time, tier.
    for (const auto &g : Generated::manifest()["grids"]) {
        const std::string path = g["path"];
        getanc_source *s = getanc_source_open(path.c_str(), GETANC_PRESSURE_DEFAULT);
        ASSERT_NE(s, nullptr) << getanc_last_message();
        getanc_source_step st{};
        ASSERT_EQ(getanc_source_step_at(s, g["parameter"], g["step"], &st), 0) << path;
        EXPECT_EQ(st.valid_time, g["valid_time"].get<int64_t>()) << path;
        EXPECT_EQ(st.lead_seconds, g["lead"].get<int64_t>()) << path;
        EXPECT_EQ(st.kind, st.lead_seconds > 0 ? GETANC_STEP_FORECAST : GETANC_STEP_ANALYSIS) << path;
        const std::string tier = g["tier"];
        EXPECT_EQ(st.tier, tier == "final"         ? GETANC_TIER_FINAL
                           : tier == "provisional" ? GETANC_TIER_PROVISIONAL
                                                   : GETANC_TIER_UNKNOWN)
            << path;
        getanc_source_close(s);
    }
    // Refusals: NULL with the cause and the file in the last message.
    getanc_set_message_handler(getanc_quiet_handler, nullptr);
    EXPECT_EQ(getanc_source_open("no/such/file.nc", 0), nullptr);
    EXPECT_NE(std::string(getanc_last_message()).find("no/such/file.nc"), std::string::npos) << getanc_last_message();
    EXPECT_EQ(getanc_source_open(gen("era5_new.nc").c_str(), 3), nullptr);
    EXPECT_NE(std::string(getanc_last_message()).find("pressure choice 3"), std::string::npos);
    EXPECT_EQ(getanc_source_open(nullptr, 0), nullptr);
    getanc_set_message_handler(nullptr, nullptr);
    EXPECT_EQ(getanc_source_has(nullptr, 0), -1);
    EXPECT_EQ(getanc_source_form(nullptr), nullptr);
    getanc_source_close(nullptr);
}
