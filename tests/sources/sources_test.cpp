// Sources read directly: files of each form written by make_sources.py (ERA5
// netCDF new and old, MERRA-2 collections, Zarr with Blosc, zlib, raw and zstd
// chunks, GFS-like and ECMWF open data-like GRIB2), read grid by grid and
// compared with what xarray and ecCodes read from the same files; the
// parameter table's units, pressure choice and derived relative humidity; CF
// time units; and damaged or changed inputs.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <nlohmann/json.hpp>
#include <vector>

#include "getanc.h"
#include "sources/fields.hpp"
#include "sources/sample.hpp"
#include "sources/source.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using getanc::sources::open_source;
using getanc::sources::OpenOptions;
using getanc::sources::PressureChoice;
using getanc::sources::Source;

namespace {

// The files and references, written once for all tests of this program.
class Generated : public ::testing::Environment {
public:
    static const fs::path &dir() { return dir_->path(); }
    static const nlohmann::json &manifest() { return manifest_; }
    void SetUp() override {
        dir_ = new testsupport::TempDir();
        const std::string cmd = std::string("/usr/bin/python3 ") + GETANC_SOURCE_DIR +
                                "/tests/sources/make_sources.py " + dir_->path().string();
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::ifstream in(dir_->path() / "manifest.json");
        manifest_ = nlohmann::json::parse(in);
    }
    void TearDown() override { delete dir_; }

private:
    static inline testsupport::TempDir *dir_ = nullptr;
    static inline nlohmann::json manifest_;
};
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new Generated);

int open_descriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

std::vector<float> read_f32(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<float> v;
    float x;
    while (in.read(reinterpret_cast<char *>(&x), sizeof x)) v.push_back(x);
    return v;
}

int64_t ulp_distance(float a, float b) {
    int32_t ia, ib;
    std::memcpy(&ia, &a, 4);
    std::memcpy(&ib, &b, 4);
    if (ia < 0) ia = static_cast<int32_t>(0x80000000u - static_cast<uint32_t>(ia));
    if (ib < 0) ib = static_cast<int32_t>(0x80000000u - static_cast<uint32_t>(ib));
    return std::llabs(static_cast<int64_t>(ia) - static_cast<int64_t>(ib));
}

const float kBelowRange[6] = {-41, -41, 849, -1, 79, -1};

}  // namespace

// Every file gives its form, product, pressure and steps, and says which
// parameters it cannot give and why (naming the file).
TEST(Sources, FilesListTheirParametersAndSayWhatTheyLack) {
    for (const auto &f : Generated::manifest()["files"]) {
        const std::string path = f["path"];
        SCOPED_TRACE(path);
        OpenOptions opt;
        if (f.contains("choose")) opt.pressure = PressureChoice::Surface;
        std::string why;
        auto src = open_source(path, opt, &why);
        ASSERT_TRUE(src) << why;
        EXPECT_EQ(getanc::sources::form_name(src->form()), f["form"].get<std::string>());
        EXPECT_EQ(src->product(), f["product"].get<std::string>());
        if (f.contains("pressure")) {
            EXPECT_EQ(src->pressure_taken(), f["pressure"].get<std::string>());
        }
        std::vector<int> lacking;
        for (const auto &u : src->unavailable()) {
            lacking.push_back(u.parameter);
            EXPECT_NE(u.reason.find(path), std::string::npos) << u.reason;
            const std::string key = std::to_string(u.parameter);
            if (f.contains("reasons") && f["reasons"].contains(key)) {
                EXPECT_NE(u.reason.find(f["reasons"][key].get<std::string>()), std::string::npos) << u.reason;
            }
        }
        std::sort(lacking.begin(), lacking.end());
        EXPECT_EQ(lacking, f["unavailable"].get<std::vector<int>>());
        for (const auto &g : src->grids()) {
            EXPECT_EQ(g.steps.size(), f["steps"].get<std::size_t>()) << g.variables;
            EXPECT_FALSE(src->grid_of(g.parameter)->how.empty());
        }
    }
}

// Each grid read equals, point for point, what xarray or ecCodes read from the
// same file turned into the layout's order and units: exact float32 where no
// unit changes, within one unit in the last place where one does (Pa to hPa,
// kg m-2 to DU), within 0.001 % for a derived relative humidity; missing points and points outside the valid range carry the
// quality byte 20 and a value just below the range. Steps carry their valid
// time, tier and lead time.
TEST(Sources, GridsAreTheValuesXarrayAndEcCodesRead) {
    std::map<std::string, std::unique_ptr<Source>> open;
    std::size_t checked = 0, missing_seen = 0;
    for (const auto &g : Generated::manifest()["grids"]) {
        const std::string path = g["path"];
        const int16_t parm = g["parameter"].get<int16_t>();
        const std::size_t step = g["step"];
        SCOPED_TRACE(path + " parameter " + std::to_string(parm) + " step " + std::to_string(step));
        auto &src = open[path];
        std::string why;
        if (!src) src = open_source(path, {}, &why);
        ASSERT_TRUE(src) << why;
        const auto *grid = src->grid_of(parm);
        ASSERT_NE(grid, nullptr);
        ASSERT_LT(step, grid->steps.size());
        const auto &s = grid->steps[step];
        EXPECT_EQ(s.valid_time, g["valid_time"].get<int64_t>());
        EXPECT_STREQ(getanc::sources::tier_name(s.tier), g["tier"].get<std::string>().c_str());
        EXPECT_EQ(s.lead_seconds, g["lead"].get<int64_t>());
        EXPECT_EQ(s.kind == getanc::sources::StepKind::Forecast, g["lead"].get<int64_t>() > 0);
        ASSERT_EQ(grid->grid.rows, g["rows"].get<int32_t>());
        ASSERT_EQ(grid->grid.cols, g["cols"].get<int32_t>());
        const auto ref = read_f32(Generated::dir() / g["ref"].get<std::string>());
        const std::size_t n = ref.size();
        ASSERT_EQ(n, static_cast<std::size_t>(grid->grid.rows) * static_cast<std::size_t>(grid->grid.cols));
        std::vector<float> values(n);
        std::vector<uint8_t> qc(n);
        ASSERT_TRUE(src->read(parm, step, values.data(), qc.data(), &why)) << why;
        const int64_t ulps = g["ulps"];
        for (std::size_t k = 0; k < n; ++k) {
            if (std::isnan(ref[k])) {
                ++missing_seen;
                EXPECT_EQ(qc[k], getanc::sources::kQcMissing) << k;
                EXPECT_EQ(values[k], kBelowRange[parm]) << k;
            } else {
                EXPECT_EQ(qc[k], 0) << k;
                if (!g["tol"].is_null()) {
                    EXPECT_NEAR(values[k], ref[k], g["tol"].get<double>()) << k;
                    continue;
                }
                EXPECT_LE(ulp_distance(values[k], ref[k]), ulps) << k << ": " << values[k] << " vs " << ref[k];
            }
        }
        ++checked;
    }
    EXPECT_EQ(checked, Generated::manifest()["grids"].size());
    EXPECT_GT(missing_seen, 0u);  // the fixtures hold missing corners
}

// The geometry in the layout's form: rows north to south from sw_lat, columns
// from sw_lon; a south-first file (MERRA-2) and a closing column (-180..180).
TEST(Sources, GridRecordsGiveTheFilesAxes) {
    struct Case {
        const char *file;
        int32_t rows, cols;
        float sw_lat, sw_lon, last_lon;
    };
    const Case cases[] = {
        {"era5_new.nc", 19, 36, -90, 0, 350},
        {"merra2_inst1_2d_asm.nc4", 19, 36, -90, -180, 170},
        {"merra2_tavg1_2d_slv.nc4", 19, 37, -90, -180, 180},
        {"gfs.t00z.pgrb2.0p25.f000", 19, 36, -90, 0, 350},
        {"era5_blosc.zarr", 19, 36, -90, 0, 350},
        // GRIB2's 180..530 of a grid written from -180 on: the producer's axis.
        {"20240105000000-24h-oper-fc.grib2", 19, 36, -90, -180, 170},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        std::string why;
        auto src = open_source((Generated::dir() / c.file).string(), {}, &why);
        ASSERT_TRUE(src) << why;
        const auto &r = src->grid_of(GETANC_Z_WIND)->grid;
        EXPECT_EQ(r.rows, c.rows);
        EXPECT_EQ(r.cols, c.cols);
        EXPECT_EQ(r.lat_step, 10.0f);
        EXPECT_EQ(r.lon_step, 10.0f);
        std::vector<float> lat(static_cast<std::size_t>(r.rows)), lon(static_cast<std::size_t>(r.cols));
        getanc::files::build_axes(r, lat.data(), lon.data());
        EXPECT_EQ(lat.front(), 90.0f);
        EXPECT_EQ(lat.back(), c.sw_lat);
        EXPECT_EQ(lon.front(), c.sw_lon);
        EXPECT_EQ(lon.back(), c.last_lon);
    }
}

// Pressure: the product's default (sea level) or the caller's choice; a
// choice the file cannot give is said so, not replaced.
TEST(Sources, PressureIsTheChosenField) {
    const std::string era5 = (Generated::dir() / "era5_new.nc").string();
    const std::string ecm = (Generated::dir() / "20240105000000-24h-oper-fc.grib2").string();
    std::string why;
    OpenOptions surface;
    surface.pressure = PressureChoice::Surface;
    auto a = open_source(era5, {}, &why);
    auto b = open_source(era5, surface, &why);
    ASSERT_TRUE(a && b) << why;
    EXPECT_EQ(a->grid_of(GETANC_PRESS)->variables, "msl");
    EXPECT_EQ(b->grid_of(GETANC_PRESS)->variables, "sp");
    EXPECT_NE(b->grid_of(GETANC_PRESS)->how.find("'Pa' -> hPa"), std::string::npos);
    auto c = open_source(ecm, surface, &why);
    ASSERT_TRUE(c) << why;
    EXPECT_EQ(c->grid_of(GETANC_PRESS), nullptr);
    bool said = false;
    for (const auto &u : c->unavailable())
        said = said || (u.parameter == GETANC_PRESS && u.reason.find("surface pressure") != std::string::npos);
    EXPECT_TRUE(said);
    // Surface pressure values below 850 hPa are outside the layout's range: missing.
    std::vector<float> v(19 * 36);
    std::vector<uint8_t> q(v.size());
    ASSERT_TRUE(b->read(GETANC_PRESS, 0, v.data(), q.data(), &why)) << why;
    std::size_t low = 0;
    for (std::size_t k = 0; k < v.size(); ++k) low += q[k] == getanc::sources::kQcMissing && v[k] == 849.0f;
    EXPECT_GT(low, 0u);
}

// Relative humidity derived by the Magnus form (Alduchov and Eskridge 1996),
// against values worked by hand: T 20 C, Td 10 C gives 100 e_s(10)/e_s(20) =
// 100 exp(176.25/253.04 - 352.5/263.04) = 52.541 %; T 0 C, Td -10 C gives
// 46.940 %; q 0.01, T 25 C, p 1000 hPa: e = 10/0.62578 = 15.980 hPa, e_s(25)
// = 6.1094 exp(440.625/268.04) = 31.617 hPa, 50.542 %.
TEST(Sources, RelativeHumidityDerivedByHand) {
    EXPECT_NEAR(getanc::sources::rh_from_dew_point(20, 10), 52.541, 1e-3);
    EXPECT_NEAR(getanc::sources::rh_from_dew_point(0, -10), 46.940, 1e-3);
    EXPECT_DOUBLE_EQ(getanc::sources::rh_from_dew_point(15, 15), 100.0);
    EXPECT_DOUBLE_EQ(getanc::sources::rh_from_dew_point(15, 15.5), 100.0);  // limited to 100
    EXPECT_NEAR(getanc::sources::rh_from_specific(0.01, 25, 1000), 50.542, 1e-3);
    // The sources without a humidity field of their own derive it.
    std::string why;
    auto era5 = open_source((Generated::dir() / "era5_new.nc").string(), {}, &why);
    auto merra = open_source((Generated::dir() / "merra2_inst1_2d_asm.nc4").string(), {}, &why);
    ASSERT_TRUE(era5 && merra) << why;
    EXPECT_EQ(era5->grid_of(GETANC_REL_HUM)->variables, "t2m,d2m");
    EXPECT_EQ(merra->grid_of(GETANC_REL_HUM)->variables, "QV2M,T2M,PS");
    EXPECT_NE(era5->grid_of(GETANC_REL_HUM)->how.find("Magnus"), std::string::npos);
}

// CF time units: units and reference dates, zones, and the calendars refused.
TEST(Sources, CfTimeUnits) {
    struct Case {
        const char *units, *calendar;
        bool ok;
        double unit, epoch;
    };
    const Case cases[] = {
        {"hours since 1900-01-01 00:00:00.0", "gregorian", true, 3600, -2208988800.0},
        {"minutes since 2020-01-01 00:30:00", "standard", true, 60, 1577838600.0},
        {"seconds since 1970-01-01", "proleptic_gregorian", true, 1, 0},
        {"days since 2000-01-01T12:00:00Z", "", true, 86400, 946728000.0},
        {"hours since 2000-01-01 05:30 +05:30", "standard", true, 3600, 946684800.0},
        {"days since 1500-01-01", "proleptic_gregorian", true, 86400, -14831769600.0},
        {"days since 1500-01-01", "standard", false, 0, 0},
        {"days since 2000-01-01", "noleap", false, 0, 0},
        {"days since 2000-01-01", "360_day", false, 0, 0},
        {"furlongs since 2000-01-01", "standard", false, 0, 0},
        {"hours", "standard", false, 0, 0},
        {"hours since yesterday", "standard", false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.units) + " / " + c.calendar);
        double unit = 0, epoch = 0;
        std::string why;
        EXPECT_EQ(getanc::sources::parse_cf_time(c.units, c.calendar, &unit, &epoch, &why), c.ok) << why;
        if (c.ok) {
            EXPECT_EQ(unit, c.unit);
            EXPECT_EQ(epoch, c.epoch);
        } else {
            EXPECT_FALSE(why.empty());
        }
    }
}

namespace {

void copy_tree(const fs::path &from, const fs::path &to) {
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

void truncate_to(const fs::path &p, double fraction) {
    const auto size = fs::file_size(p);
    fs::resize_file(p, static_cast<uintmax_t>(static_cast<double>(size) * fraction));
}

void overwrite(const fs::path &p, std::size_t at, const std::string &bytes) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Opens and reads every grid and step of a damaged copy: a failure (at open
// or at read) must name the file; returns whether one came.
bool fails_naming(const std::string &path, std::string *message) {
    std::string why;
    auto src = open_source(path, {}, &why);
    if (!src) {
        *message = why;
        return true;
    }
    for (const auto &g : src->grids()) {
        std::vector<float> v(static_cast<std::size_t>(g.grid.rows) * static_cast<std::size_t>(g.grid.cols));
        std::vector<uint8_t> q(v.size());
        for (std::size_t s = 0; s < g.steps.size(); ++s) {
            if (!src->read(g.parameter, s, v.data(), q.data(), &why)) {
                *message = why;
                return true;
            }
        }
    }
    return false;
}

}  // namespace

// Damaged inputs of each form: a clean failure naming the file, no descriptor
// left open, and the next read of a good file right.
TEST(Sources, DamagedInputsFailCleanly) {
    testsupport::TempDir tmp;
    const fs::path src = Generated::dir();
    struct Case {
        const char *name;
        const char *from;
        void (*damage)(const fs::path &);
    };
    const Case cases[] = {
        {"nc4_truncated.nc", "era5_new.nc", [](const fs::path &p) { truncate_to(p, 0.5); }},
        {"nc4_garbled.nc", "era5_new.nc", [](const fs::path &p) { overwrite(p, 0, "GARBLED-HEADER.."); }},
        {"nc3_truncated.nc", "era5_old.nc", [](const fs::path &p) { truncate_to(p, 0.6); }},
        {"nc3_garbled.nc", "era5_old.nc", [](const fs::path &p) { overwrite(p, 4, std::string(12, '\xff')); }},
        {"grib_truncated.grib2", "gfs.t00z.pgrb2.0p25.f000", [](const fs::path &p) { truncate_to(p, 0.55); }},
        // Ni of the first message (section 3, octets 31-34) far beyond the data.
        {"grib_shape.grib2", "gfs.t00z.pgrb2.0p25.f000",
         [](const fs::path &p) {
             std::ifstream in(p, std::ios::binary);
             std::string head(4096, '\0');
             in.read(head.data(), static_cast<std::streamsize>(head.size()));
             // Section 3 follows sections 0 (16 bytes) and 1 (its length at octets 1-4).
             const auto len1 = (static_cast<unsigned char>(head[16]) << 24) |
                               (static_cast<unsigned char>(head[17]) << 16) |
                               (static_cast<unsigned char>(head[18]) << 8) | static_cast<unsigned char>(head[19]);
             std::size_t at = 16 + static_cast<std::size_t>(len1);
             if (head[at + 4] == 2) {  // a section 2
                 const auto len2 = (static_cast<unsigned char>(head[at]) << 24) |
                                   (static_cast<unsigned char>(head[at + 1]) << 16) |
                                   (static_cast<unsigned char>(head[at + 2]) << 8) |
                                   static_cast<unsigned char>(head[at + 3]);
                 at += static_cast<std::size_t>(len2);
             }
             overwrite(p, at + 30, std::string("\x00\x00\x02\x00", 4));
         }},
        {"zarr_truncated_chunk.zarr", "era5_blosc.zarr",
         [](const fs::path &p) { truncate_to(p / "u10" / "1.1.1", 0.5); }},
        {"zarr_zlib_garbled.zarr", "era5_zlib.zarr",
         [](const fs::path &p) { overwrite(p / "msl" / "0.0.0", 2, "not zlib data at all"); }},
        {"zarr_json.zarr", "era5_raw.zarr", [](const fs::path &p) { overwrite(p / "u10" / ".zarray", 0, "{{{{"); }},
        {"zarr_raw_short.zarr", "era5_raw.zarr", [](const fs::path &p) { truncate_to(p / "u10" / "0.0.0", 0.5); }},
    };
    const int fds_before = open_descriptors();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = tmp.path() / c.name;
        if (fs::is_directory(src / c.from)) {
            copy_tree(src / c.from, p);
        } else {
            fs::copy_file(src / c.from, p);
        }
        c.damage(p);
        std::string message;
        EXPECT_TRUE(fails_naming(p.string(), &message));
        EXPECT_NE(message.find(p.string()), std::string::npos) << message;
        // The next request is right.
        std::string why;
        auto good = open_source((src / c.from).string(), {}, &why);
        ASSERT_TRUE(good) << why;
        std::vector<float> v(19 * 36);
        std::vector<uint8_t> q(v.size());
        EXPECT_TRUE(good->read(GETANC_Z_WIND, 0, v.data(), q.data(), &why)) << why;
    }
    EXPECT_EQ(open_descriptors(), fds_before);
}

// A file rewritten after it was opened is refused by name, not read as a mix.
TEST(Sources, ChangedFileIsRefused) {
    testsupport::TempDir tmp;
    for (const char *name : {"era5_new.nc", "gfs.t00z.pgrb2.0p25.f000"}) {
        SCOPED_TRACE(name);
        const fs::path p = tmp.path() / name;
        fs::copy_file(Generated::dir() / name, p);
        std::string why;
        auto src = open_source(p.string(), {}, &why);
        ASSERT_TRUE(src) << why;
        {
            std::ofstream out(p, std::ios::app | std::ios::binary);
            out << "appended";
        }
        std::vector<float> v(19 * 36);
        std::vector<uint8_t> q(v.size());
        EXPECT_FALSE(src->read(GETANC_Z_WIND, 0, v.data(), q.data(), &why));
        EXPECT_NE(why.find(p.string()), std::string::npos) << why;
        EXPECT_NE(why.find("changed"), std::string::npos) << why;
    }
}

// One file opened, read and closed by many sources in turn (ERA5's netCDF-4
// with its expver strings, which crashed netCDF-C when one of several opens of
// the file closed): every read gives the same grid.
TEST(Sources, SameFileOpenedByManySources) {
    const std::string path = (Generated::dir() / "era5_new.nc").string();
    std::string why;
    std::vector<float> first(19 * 36), v(first.size());
    std::vector<uint8_t> q(first.size());
    {
        auto src = open_source(path, {}, &why);
        ASSERT_TRUE(src && src->read(GETANC_PRESS, 0, first.data(), q.data(), &why)) << why;
    }
    std::mt19937 rng(1);
    std::vector<std::unique_ptr<Source>> open(6);
    for (int i = 0; i < 3000; ++i) {
        auto &s = open[rng() % open.size()];
        if (!s) {
            s = open_source(path, {}, &why);
            ASSERT_TRUE(s) << why;
        } else if (rng() % 2) {
            s.reset();
        } else {
            ASSERT_TRUE(s->read(GETANC_PRESS, 0, v.data(), q.data(), &why)) << why;
            ASSERT_EQ(std::memcmp(v.data(), first.data(), v.size() * sizeof(float)), 0);
        }
    }
}

// A path that is not a source: a clean message naming it.
TEST(Sources, NotASource) {
    testsupport::TempDir tmp;
    const std::string text = tmp.file("notes.txt");
    std::ofstream(text) << "no grids here\n";
    fs::create_directory(tmp.path() / "plain_dir");
    for (const std::string &p : {text, (tmp.path() / "plain_dir").string(), tmp.file("absent.nc")}) {
        std::string why;
        EXPECT_FALSE(open_source(p, {}, &why));
        EXPECT_NE(why.find(p), std::string::npos) << why;
    }
}

// Points sampled through the library's sampler from a source's grid agree with
// xarray's linear interpolation on the same file (points in cells with a
// missing corner left out): the largest difference within float32 precision
// of the field's values (the sampler works in single precision, its corner
// offsets too; xarray in double): 5e-7 of the largest value, some 4 units in
// the last place.
TEST(Sources, SampledPointsAgreeWithXarrayInterp) {
    for (const auto &s : Generated::manifest()["samples"]) {
        const std::string path = s["path"];
        const int16_t parm = s["parameter"].get<int16_t>();
        const std::size_t step = s["step"];
        SCOPED_TRACE(path + " parameter " + std::to_string(parm));
        const auto lat = s["lat"].get<std::vector<float>>();
        const auto lon = s["lon"].get<std::vector<float>>();
        const auto want = s["expected"].get<std::vector<double>>();
        ASSERT_GT(lat.size(), 150u);
        std::string why;
        auto src = open_source(path, {}, &why);
        ASSERT_TRUE(src) << why;
        const auto n = static_cast<int16_t>(lat.size());
        std::vector<float> v(lat.size()), u(lat.size());
        std::vector<int16_t> flags(lat.size());
        ASSERT_TRUE(getanc::sources::sample_step(*src, parm, step, n, lat.data(), lon.data(), v.data(), u.data(),
                                                 flags.data(), &why))
            << why;
        double scale = 0, worst = 0;
        for (double w : want) scale = std::max(scale, std::abs(w));
        for (std::size_t k = 0; k < lat.size(); ++k) {
            const double rel = std::abs(v[k] - want[k]) / scale;
            worst = std::max(worst, rel);
            EXPECT_LE(rel, 5e-7) << k << ": " << lat[k] << ", " << lon[k] << ": " << v[k] << " vs " << want[k];
        }
        std::printf("%s parameter %d: largest difference %.3g of the largest value, %zu points\n", path.c_str(), parm, worst,
                    lat.size());
    }
    // Ozone has no float path through the sampler: refused, not rounded.
    std::string why;
    auto era5 = open_source((Generated::dir() / "era5_new.nc").string(), {}, &why);
    ASSERT_TRUE(era5) << why;
    float lat = 10, lon = 20, v = 0, u = 0;
    int16_t flag = 0;
    EXPECT_FALSE(getanc::sources::sample_step(*era5, GETANC_OZONE, 0, 1, &lat, &lon, &v, &u, &flag, &why));
    EXPECT_NE(why.find("ozone"), std::string::npos);
}
