// What made a matchup, in every output: the library's version, the index's state
// over the files used and, per file, its size, modification time and checksum
// (against sha256sum); and getanc matchup --update, which re-samples exactly the
// rows whose files changed.
#include <gtest/gtest.h>
#include <netcdf.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "command_run.hpp"
#include "getanc.h"
#include "test_support.hpp"
#include "writer.hpp"

#ifndef GETANC_COMMAND
#error "GETANC_COMMAND must name the built getanc command"
#endif

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

using Outcome = testsupport::CommandOutcome;
using testsupport::lines;
using testsupport::slurp;

Outcome run(const testsupport::TempDir &tmp, const std::vector<std::string> &args) {
    return testsupport::run_command(tmp, GETANC_COMMAND, args);
}

void write_press(const std::string &path, int hour, float base) {
    const auto g = grid_10deg();
    const std::size_t n = static_cast<std::size_t>(g.rows) * g.cols;
    std::vector<float> v(n);
    for (std::size_t k = 0; k < n; ++k) v[k] = base + static_cast<float>(k % 7);
    writer::TimeRange t;
    t.start_day = t.end_day = 100;
    t.start_msec = t.end_msec = hour * 3600000;
    writer::write_hdf(path, writer::nrt_file(2, g, t, v, std::vector<uint8_t>(n, 0)));
}

std::string hourly(const std::string &dir, int hour) {
    char name[32];
    std::snprintf(name, sizeof name, "/press_%02d.hdf", hour);
    return dir + name;
}

// Hourly files at 0 to 9 h of day 100 of 2004.
std::string write_hours(const testsupport::TempDir &tmp) {
    const std::string dir = fs::canonical(tmp.path()).string() + "/anc";
    fs::create_directories(dir);
    for (int h = 0; h <= 9; ++h) write_press(hourly(dir, h), h, 1000.0f + 5.0f * static_cast<float>(h));
    return dir;
}

// One observation every 30 minutes from 0:00 to 8:30 (ids r0 to r17).
std::string write_points(const testsupport::TempDir &tmp) {
    std::string csv = "id,lat,lon,time\n";
    for (int k = 0; k < 18; ++k) {
        char t[40];
        std::snprintf(t, sizeof t, "2004-04-09T%02d:%02d:00Z", k / 2, (k % 2) * 30);
        csv += "r" + std::to_string(k) + "," + std::to_string(-40 + 5 * k) + "," + std::to_string(10 * k - 80) + "," +
               t + "\n";
    }
    const std::string p = tmp.file("obs.csv");
    std::ofstream(p) << csv;
    return p;
}

// sha256sum's account of a file: an independent reference.
std::string sha256sum(const std::string &path) {
    const std::string cmd = "sha256sum '" + path + "'";
    std::FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "";
    char buf[128] = {};
    const std::size_t got = std::fread(buf, 1, 64, p);
    pclose(p);
    return std::string(buf, got);
}

int64_t mtime_ns(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

const std::string kPrefix = "# getanc matchup metadata: ";

json csv_metadata(const std::string &text) {
    EXPECT_EQ(text.rfind(kPrefix, 0), 0u) << text.substr(0, 80);
    const auto nl = text.find('\n');
    return json::parse(text.substr(kPrefix.size(), nl - kPrefix.size()));
}

std::string nc_text_attr(int nc, const char *name) {
    std::size_t len = 0;
    if (nc_inq_attlen(nc, NC_GLOBAL, name, &len) != NC_NOERR) return "";
    std::string s(len, '\0');
    nc_get_att_text(nc, NC_GLOBAL, name, s.data());
    return s;
}

TEST(RunRecord, EveryOutputCarriesTheVersionTheIndexStateAndTheFilesWithTheirChecksums) {
    testsupport::TempDir tmp;
    const std::string dir = write_hours(tmp), db = tmp.file("i.db"), obs = write_points(tmp);
    ASSERT_EQ(run(tmp, {"index", dir, "--db", db}).status, 0);
    const std::vector<std::string> base = {"matchup", "--db", db, "--points", obs, "--parm", "press", "--no-isolation"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> a = base;
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    const std::string csv = tmp.file("m.csv"), js = tmp.file("m.json"), nc = tmp.file("m.nc");
    ASSERT_EQ(run(tmp, with({"-o", csv})).status, 0);
    ASSERT_EQ(run(tmp, with({"--format", "json", "-o", js})).status, 0);
    ASSERT_EQ(run(tmp, with({"--format", "netcdf", "-o", nc})).status, 0);

    const json doc = json::parse(slurp(js));
    const json &meta = doc.at("metadata");
    EXPECT_EQ(doc.at("rows").size(), 18u);
    EXPECT_EQ(meta.at("getanc_version").get<std::string>(), getanc_version());
    // Rows 0:00 to 8:30 use the files of 0 h to 9 h, every one of them.
    ASSERT_EQ(meta.at("files").size(), 10u) << meta.dump();
    for (int h = 0; h <= 9; ++h) {
        const json &f = meta.at("files").at(static_cast<std::size_t>(h));
        const std::string path = hourly(dir, h);
        EXPECT_EQ(f.at("path").get<std::string>(), path);
        EXPECT_EQ(f.at("sha256").get<std::string>(), sha256sum(path));
        EXPECT_EQ(f.at("size").get<int64_t>(), static_cast<int64_t>(fs::file_size(path)));
        EXPECT_EQ(f.at("mtime_ns").get<int64_t>(), mtime_ns(path));
    }
    const std::string state = meta.at("index_sha256").get<std::string>();
    EXPECT_EQ(state.size(), 64u);

    // The CSV: the same record on its first line, and the table readable again
    // by the command's own reader (its columns passed through once more).
    const std::string csv_text = slurp(csv);
    EXPECT_EQ(csv_metadata(csv_text), meta);
    Outcome again = run(tmp, {"matchup", "--db", db, "--points", csv, "--parm", "press", "--no-isolation"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(lines(again.out).at(1).find("id,lat,lon,time,press,press_uncertainty,press_flag,press_tier,press_reason,press,"),
              std::string::npos)
        << lines(again.out).at(1);

    // netCDF: global attributes and one entry per file.
    int id = -1, v = -1;
    ASSERT_EQ(nc_open(nc.c_str(), NC_NOWRITE, &id), NC_NOERR);
    EXPECT_EQ(nc_text_attr(id, "getanc_version"), getanc_version());
    EXPECT_EQ(nc_text_attr(id, "getanc_index_sha256"), state);
    EXPECT_EQ(json::parse(nc_text_attr(id, "getanc_metadata")), meta);
    ASSERT_EQ(nc_inq_varid(id, "file_sha256", &v), NC_NOERR);
    std::vector<char *> sums(10);
    ASSERT_EQ(nc_get_var_string(id, v, sums.data()), NC_NOERR);
    for (int h = 0; h <= 9; ++h) EXPECT_EQ(std::string(sums[static_cast<std::size_t>(h)]), sha256sum(hourly(dir, h)));
    nc_free_string(sums.size(), sums.data());
    long long sizes[10] = {};
    ASSERT_EQ(nc_inq_varid(id, "file_size", &v), NC_NOERR);
    ASSERT_EQ(nc_get_var_longlong(id, v, sizes), NC_NOERR);
    EXPECT_EQ(sizes[3], static_cast<long long>(fs::file_size(hourly(dir, 3))));
    nc_close(id);

    // A new version of one file (renamed over it) and an index run: another state.
    write_press(hourly(dir, 4) + ".new", 4, 1100.0f);
    fs::rename(hourly(dir, 4) + ".new", hourly(dir, 4));
    ASSERT_EQ(run(tmp, {"index", dir, "--db", db}).status, 0);
    ASSERT_EQ(run(tmp, with({"--format", "json", "-o", js})).status, 0);
    const json meta2 = json::parse(slurp(js)).at("metadata");
    EXPECT_NE(meta2.at("index_sha256").get<std::string>(), state);
    EXPECT_EQ(meta2.at("files").at(4).at("sha256").get<std::string>(), sha256sum(hourly(dir, 4)));
    EXPECT_EQ(meta2.at("files").at(5), meta.at("files").at(5));
}

}  // namespace

namespace {

// The press values of a matchup output of any format, row by row.
std::vector<double> press_of(const std::string &path, const std::string &format) {
    std::vector<double> out;
    if (format == "json") {
        const json doc = json::parse(slurp(path));
        for (const json &r : doc.at("rows"))
            out.push_back(r.at("press").is_null() ? NAN : r.at("press").get<double>());
    } else if (format == "csv") {
        const auto all = lines(slurp(path));
        for (std::size_t k = 2; k < all.size(); ++k) {
            std::vector<std::string> f(1);
            for (char c : all[k]) {
                if (c == ',') f.emplace_back();
                else f.back().push_back(c);
            }
            out.push_back(f.at(4).empty() ? NAN : std::stod(f.at(4)));
        }
    } else {
        int id = -1, v = -1;
        std::size_t n = 0;
        int dim = -1;
        EXPECT_EQ(nc_open(path.c_str(), NC_NOWRITE, &id), NC_NOERR);
        nc_inq_dimid(id, "obs", &dim);
        nc_inq_dimlen(id, dim, &n);
        out.resize(n);
        nc_inq_varid(id, "press", &v);
        EXPECT_EQ(nc_get_var_double(id, v, out.data()), NC_NOERR);
        nc_close(id);
    }
    return out;
}

json metadata_of(const std::string &path, const std::string &format) {
    if (format == "json") return json::parse(slurp(path)).at("metadata");
    if (format == "csv") return csv_metadata(slurp(path));
    int id = -1;
    EXPECT_EQ(nc_open(path.c_str(), NC_NOWRITE, &id), NC_NOERR);
    std::string record = nc_text_attr(id, "getanc_metadata");
    int var = -1;
    if (record.empty() && nc_inq_varid(id, "getanc_metadata", &var) == NC_NOERR) {
        char *text = nullptr;
        EXPECT_EQ(nc_get_var_string(id, var, &text), NC_NOERR);
        if (text != nullptr) record = text;
        nc_free_string(1, &text);
    }
    nc_close(id);
    return json::parse(record);
}

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

}  // namespace

// Rows at every half hour from 0:00 to 8:30 over files of 0 to 9 h: a row at t
// uses the files of floor(t), floor(t) + 1 and floor(t) + 2 h. A new version of
// the 4 h file touches the rows from 2:00 to 4:30 (r4 to r9, six rows sampled
// again, of which the three after 3:00 change value); the 9 h file removed
// touches those from 7:00 to 8:30 (r14 to r17).
TEST(RunRecord, UpdateSamplesAgainExactlyTheRowsWhoseFilesChanged) {
    for (const std::string format : {"csv", "json", "netcdf"}) {
        SCOPED_TRACE(format);
        testsupport::TempDir tmp;
        const std::string dir = write_hours(tmp), db = tmp.file("i.db"), obs = write_points(tmp);
        ASSERT_EQ(run(tmp, {"index", dir, "--db", db}).status, 0);
        const std::string ext = format == "netcdf" ? ".nc" : "." + format;
        const std::string old_out = tmp.file("old" + ext), new_out = tmp.file("new" + ext),
                          fresh_out = tmp.file("fresh" + ext), newer_out = tmp.file("newer" + ext);
        const std::vector<std::string> base = {"matchup", "--db", db, "--parm", "press", "--no-isolation",
                                               "--provenance", "--format", format};
        auto with = [&](std::vector<std::string> extra) {
            std::vector<std::string> a = base;
            a.insert(a.end(), extra.begin(), extra.end());
            return a;
        };
        ASSERT_EQ(run(tmp, with({"--points", obs, "-o", old_out})).status, 0);

        // Nothing changed: nothing sampled again, the same values.
        Outcome r = run(tmp, with({"--update", old_out, "-o", new_out}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("getanc matchup: 0 rows re-sampled"), std::string::npos) << r.err;

        write_press(hourly(dir, 4) + ".new", 4, 960.0f);
        fs::rename(hourly(dir, 4) + ".new", hourly(dir, 4));
        ASSERT_EQ(run(tmp, {"index", dir, "--db", db}).status, 0);
        r = run(tmp, with({"--update", old_out, "-o", new_out}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("getanc matchup: 6 rows re-sampled"), std::string::npos) << r.err;
        ASSERT_EQ(run(tmp, with({"--points", obs, "-o", fresh_out})).status, 0);
        const auto before = press_of(old_out, format), after = press_of(new_out, format),
                   fresh = press_of(fresh_out, format);
        ASSERT_EQ(before.size(), 18u);
        ASSERT_EQ(after.size(), 18u);
        ASSERT_EQ(fresh.size(), 18u);
        for (std::size_t i = 0; i < 18; ++i) {
            EXPECT_TRUE(same(after[i], fresh[i])) << "row " << i << ": " << after[i] << " vs " << fresh[i];
            // The 4 h file weighs in from 3:00 to 5:00, both excluded: rows 3:30, 4:00 and 4:30.
            if (i < 4 || i > 9) {
                EXPECT_TRUE(same(after[i], before[i])) << "row " << i;
            }
            if (i >= 7 && i <= 9) {
                EXPECT_FALSE(same(after[i], before[i])) << "row " << i << ": " << before[i];
            }
        }
        const json meta = metadata_of(new_out, format);
        EXPECT_EQ(meta.at("files").at(4).at("path").get<std::string>(), hourly(dir, 4));
        EXPECT_EQ(meta.at("files").at(4).at("sha256").get<std::string>(), sha256sum(hourly(dir, 4)));

        // A file removed: the rows that used it, updating the new output in turn.
        fs::remove(hourly(dir, 9));
        ASSERT_EQ(run(tmp, {"index", dir, "--db", db}).status, 0);
        r = run(tmp, with({"--update", new_out, "-o", newer_out}));
        EXPECT_NE(r.err.find("getanc matchup: 4 rows re-sampled"), std::string::npos) << r.err;
        run(tmp, with({"--points", obs, "-o", fresh_out}));  // 8:30 has no file now: exit 1, the table written
        const auto newer = press_of(newer_out, format), fresh2 = press_of(fresh_out, format);
        ASSERT_EQ(newer.size(), 18u);
        for (std::size_t i = 0; i < 18; ++i) EXPECT_TRUE(same(newer[i], fresh2[i])) << "row " << i;
    }
}

// A record longer than a netCDF-4 attribute may be (it names the choice of every
// row: 60,000 rows make about 130 kB) is written whole into the variable
// getanc_metadata, and --update reads it from there; the output failed to close
// with "Can't open HDF5 attribute" before.
TEST(RunRecord, ALongRecordGoesIntoAVariableOfTheNetcdfOutput) {
    testsupport::TempDir tmp;
    const std::string dir = write_hours(tmp), db = tmp.file("i.db"), obs = tmp.file("many.csv");
    ASSERT_EQ(run(tmp, {"index", dir, "--db", db}).status, 0);
    constexpr int kRows = 60000;
    {
        std::ofstream csv(obs);
        csv << "lat,lon,time\n";
        for (int k = 0; k < kRows; ++k)
            csv << (k % 170) - 85 << ',' << (k % 350) - 175 << ",2004-04-09T0" << k % 8 << ":" << 10 + k % 50
                << ":00Z\n";
    }
    const std::string out = tmp.file("out.nc"), updated = tmp.file("updated.nc");
    const std::vector<std::string> args = {"matchup", "--db", db, "--parm", "press", "--no-isolation",
                                           "--format", "netcdf"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> a = args;
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    Outcome r = run(tmp, with({"--points", obs, "-o", out}));
    ASSERT_EQ(r.status, 0) << r.err;
    int id = -1, var = -1;
    ASSERT_EQ(nc_open(out.c_str(), NC_NOWRITE, &id), NC_NOERR);
    EXPECT_EQ(nc_inq_varid(id, "getanc_metadata", &var), NC_NOERR);
    EXPECT_EQ(nc_text_attr(id, "getanc_metadata"), "");
    EXPECT_EQ(nc_text_attr(id, "getanc_index_sha256").size(), 64u);
    nc_close(id);
    const json meta = metadata_of(out, "netcdf");
    ASSERT_EQ(meta.at("choices").at("press").at("rows").size(), static_cast<std::size_t>(kRows));
    EXPECT_EQ(meta.at("files").size(), 10u);  // 0 to 9 h: a row at 7:xx uses the 7, 8 and 9 h files

    r = run(tmp, with({"--update", out, "-o", updated}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("getanc matchup: 0 rows re-sampled"), std::string::npos) << r.err;
    const auto before = press_of(out, "netcdf"), after = press_of(updated, "netcdf");
    ASSERT_EQ(after.size(), static_cast<std::size_t>(kRows));
    for (std::size_t i = 0; i < after.size(); ++i) ASSERT_TRUE(same(after[i], before[i])) << "row " << i;
}
