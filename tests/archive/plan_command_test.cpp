// getanc plan run as a program on a small hourly archive with a gap and an end,
// with and without a climatology: the rows it names as served by the nearest
// file, the climatology or nothing, and the gaps it lists, are those that
// getanc matchup of the same observations then reports, row by row; and it
// reads no grid (a file damaged past its header does not stop it).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "command_run.hpp"
#include "grid_5deg.hpp"
#include "test_support.hpp"
#include "time_ranges.hpp"
#include "writer.hpp"

#ifndef GETANC_COMMAND
#error "GETANC_COMMAND must name the built getanc command"
#endif

namespace {

namespace fs = std::filesystem;
using Outcome = testsupport::CommandOutcome;

Outcome run(const testsupport::TempDir &tmp, const std::vector<std::string> &args) {
    return testsupport::run_command(tmp, GETANC_COMMAND, args);
}

// Hourly press files at 00..11 h of 2005-03-01 without 05..07 h (a gap of 4 h
// between the 04 h and 08 h files), hourly ozone snapshots at 00..11 h, and a
// climatology of both in a folder of its own; one index with it, one without.
class PlanCommand : public testing::Test {
protected:
    static void SetUpTestSuite() {
        tmp_ = new testsupport::TempDir;
        const fs::path met = tmp_->path() / "met", clim = tmp_->path() / "clim";
        fs::create_directories(met);
        fs::create_directories(clim);
        const auto g = grid_5deg();
        const std::size_t n = static_cast<std::size_t>(g.rows) * g.cols;
        for (int h = 0; h <= 11; ++h) {
            char name[64];
            if (h < 5 || h > 7) {
                std::snprintf(name, sizeof name, "met_2005060_%02d.hdf", h);
                writer::write_hdf((met / name).string(),
                                  writer::nrt_file(2, g, testsupport::snapshot(2005, 60, h),
                                                   std::vector<float>(n, 1000.0f + static_cast<float>(h)),
                                                   std::vector<uint8_t>(n, 0)));
            }
            std::snprintf(name, sizeof name, "ozone_2005060_%02d0000.hdf", h);
            writer::write_hdf((met / name).string(),
                              writer::nrt_file(4, g, testsupport::snapshot(2005, 60, h),
                                               std::vector<float>(n, 300.0f + 2.0f * static_cast<float>(h)),
                                               std::vector<uint8_t>(n, 0), "ERA5"));
        }
        writer::write_hdf((clim / "clim.hdf").string(),
                          writer::climatology_file(g, {2, 4}, [](int parm, int month, int32_t, int32_t) {
                              return parm == 2 ? 990.0f + static_cast<float>(month) : 262.0f + static_cast<float>(month);
                          }));
        with_ = tmp_->file("with.db");
        without_ = tmp_->file("without.db");
        ASSERT_EQ(run(*tmp_, {"index", met.string(), clim.string(), "--db", with_}).status, 0);
        ASSERT_EQ(run(*tmp_, {"index", met.string(), "--db", without_}).status, 0);
        // Observations at a file, between files, in the gap (near a side and in
        // its middle), at and past the end (within and beyond 12 h), before the start.
        obs_ = tmp_->file("obs.csv");
        std::ofstream(obs_) << "lat,lon,time,station\n"
                               "-40,-100,2005-03-01T03:00:00Z,at-file\n"
                               "-40,-100,2005-03-01T02:30:00Z,between\n"
                               "-40,-100,2005-03-01T04:30:00Z,gap-early\n"
                               "\n"
                               "-40,-100,2005-03-01T06:00:00Z,gap-middle\n"
                               "-40,-100,2005-03-01T07:30:00Z,gap-late\n"
                               "-40,-100,2005-03-01T11:00:00Z,last\n"
                               "-40,-100,2005-03-01T11:30:00Z,past-end\n"
                               "-40,-100,2005-03-01T23:00:00Z,end-12h\n"
                               "-40,-100,2005-03-01T23:30:00Z,beyond-end\n"
                               "-40,-100,2005-02-28T23:00:00Z,before-1h\n"
                               "-40,-100,2005-02-28T10:00:00Z,before-14h\n";
    }
    static void TearDownTestSuite() {
        delete tmp_;
        tmp_ = nullptr;
    }
    static testsupport::TempDir *tmp_;
    static std::string with_, without_, obs_;
};
testsupport::TempDir *PlanCommand::tmp_ = nullptr;
std::string PlanCommand::with_, PlanCommand::without_, PlanCommand::obs_;

struct TierReason {
    std::string tier, reason;
};

// Per parameter and station: the tier and reason of a matchup's CSV output.
std::map<std::string, std::map<std::string, TierReason>> matchup_rows(const std::string &out,
                                                                      const std::vector<std::string> &parms) {
    std::map<std::string, std::map<std::string, TierReason>> rows;
    std::istringstream in(out);
    std::string line;
    std::getline(in, line);  // the run's metadata
    std::getline(in, line);
    const auto head = csv_fields(line);
    auto col = [&](const std::string &name) {
        const auto at = std::find(head.begin(), head.end(), name);
        EXPECT_NE(at, head.end()) << name;
        return static_cast<std::size_t>(at - head.begin());
    };
    while (std::getline(in, line)) {
        const auto f = csv_fields(line);
        for (const auto &p : parms) rows[p][f[col("station")]] = {f[col(p + "_tier")], f[col(p + "_reason")]};
    }
    return rows;
}

TEST_F(PlanCommand, ListsExactlyTheGapsAndFallbacksThatTheMatchupReports) {
    const std::vector<std::string> parms = {"press", "ozone"};
    std::set<std::string> tiers_seen;
    for (const bool clim : {true, false})
        for (const char *hours : {"12", "1"}) {
            SCOPED_TRACE(std::string(clim ? "with" : "without") + " the climatology, --max-hours " + hours);
            const std::string db = clim ? with_ : without_;
            const Outcome m = run(*tmp_, {"matchup", "--db", db, "--points", obs_, "--parm", "press,ozone",
                                          "--max-hours", hours, "--no-isolation"});
            const Outcome p = run(*tmp_, {"plan", "--db", db, "--points", obs_, "--parm", "press,ozone", "--max-hours",
                                          hours, "--format", "json"});
            ASSERT_FALSE(m.out.empty()) << m.err;
            ASSERT_FALSE(p.out.empty()) << p.err;
            const auto want = matchup_rows(m.out, parms);
            const auto plan = nlohmann::json::parse(p.out);
            ASSERT_EQ(plan["parms"].size(), 2u);
            bool any_none = false;
            for (const auto &pp : plan["parms"]) {
                const std::string parm = pp["parm"];
                SCOPED_TRACE(parm);
                const auto &rows = want.at(parm);
                ASSERT_EQ(rows.size(), 11u);
                std::map<std::string, TierReason> planned;
                for (const auto &r : pp["rows"]) {
                    EXPECT_EQ(planned.count(r["row"]), 0u) << r["row"];
                    planned[r["row"]] = {r["tier"], r["reason"]};
                }
                // Every row the matchup does not bracket is in the plan with the same
                // tier and reason; every bracketed row is absent from it.
                for (const auto &[station, tr] : rows) {
                    SCOPED_TRACE(station);
                    tiers_seen.insert(tr.tier);
                    any_none = any_none || tr.tier == "none";
                    const auto at = planned.find(station);
                    if (tr.tier == "nrt") {
                        EXPECT_EQ(at, planned.end()) << at->second.tier << ": " << at->second.reason;
                        continue;
                    }
                    ASSERT_NE(at, planned.end()) << tr.tier << ": " << tr.reason;
                    EXPECT_EQ(at->second.tier, tr.tier);
                    EXPECT_EQ(at->second.reason, tr.reason);
                }
                EXPECT_EQ(planned.size(), static_cast<std::size_t>(std::count_if(
                                              rows.begin(), rows.end(), [](const auto &r) { return r.second.tier != "nrt"; })));
                // The gaps: a row that the matchup places in a gap of G h is listed in a gap
                // of G h; every row the plan lists in a gap lies in one for the matchup too
                // (beyond the maximum distance: reason "in a gap"; within it: the nearest
                // file or, across the gap, the files around it).
                std::map<std::string, double> in_gap;
                for (const auto &g : pp["gaps"])
                    for (const auto &r : g["rows"]) in_gap[r["row"]] = g["hours"];
                for (const auto &[station, tr] : rows) {
                    SCOPED_TRACE(station);
                    const auto at = tr.reason.find("in a gap of ");
                    if (at == std::string::npos) continue;
                    ASSERT_EQ(in_gap.count(station), 1u);
                    EXPECT_EQ(std::strtod(tr.reason.c_str() + at + 12, nullptr), in_gap[station]);
                }
                if (parm == "press") {
                    EXPECT_EQ(in_gap.size(), 3u);  // gap-early, gap-middle, gap-late
                    for (const auto &[station, h] : in_gap) EXPECT_EQ(station.rfind("gap-", 0), 0u) << station;
                } else {
                    EXPECT_TRUE(in_gap.empty());
                }
            }
            EXPECT_EQ(p.status, any_none ? 1 : 0) << p.err;
            EXPECT_EQ(m.status, any_none ? 1 : 0) << m.err;
        }
    // The cases met every tier the plan can tell.
    EXPECT_EQ(tiers_seen, (std::set<std::string>{"nrt", "nrt-nearest", "climatology", "none"}));
}

// Rows are named by their id column (id, else station, else the first column
// that is not a place or a time), else by their CSV line; and the text output
// names them so.
TEST_F(PlanCommand, NamesRowsByTheirIdColumnOrTheirLine) {
    struct Case {
        const char *header, *row1, *row2;  // row1 at 04:30 (served), row2 at 23:30 (after the archive)
        const char *name2;
    };
    const std::vector<Case> cases = {
        {"lat,lon,time,station,ID", "A,1", "B,2", "2"},
        {"lat,lon,time,note,station", "x,A", "y,B", "B"},
        {"lat,lon,time,note", "x", "y", "y"},
        {"lat,lon,time", "", "", "line 4"},  // a blank line before it
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        const std::string csv = tmp_->file("names.csv");
        const std::string sep1 = *c.row1 ? "," : "", sep2 = *c.row2 ? "," : "";
        std::ofstream(csv) << c.header << "\n-40,-100,2005-03-01T04:30:00Z" << sep1 << c.row1 << "\n\n"
                           << "-40,-100,2005-03-01T23:30:00Z" << sep2 << c.row2 << "\n";
        const Outcome p = run(*tmp_, {"plan", "--db", without_, "--points", csv, "--parm", "press"});
        EXPECT_EQ(p.status, 1) << p.err;
        EXPECT_NE(p.out.find(std::string("  none: ") + c.name2 +
                             ": after the archive: the last near-real-time file is more than 12 h before the time"),
                  std::string::npos)
            << p.out;
        EXPECT_NE(p.out.find("met_2005060_04.hdf: 1 observation\n"), std::string::npos) << p.out;
        EXPECT_NE(p.out.find("0 nrt-nearest, 0 climatology, 1 none"), std::string::npos) << p.out;
    }
}

// A file whose bytes past its first four are zeros (size and modification time
// as indexed, so the index does not see it change): the plan, which reads no
// grid, lists it and succeeds; the matchup, which reads it, fails its rows.
// Then the stale-index rule, as a matchup applies it.
TEST_F(PlanCommand, ReadsNoGrid) {
    const fs::path dir = tmp_->path() / "damaged";
    fs::create_directories(dir);
    for (const char *name : {"met_2005060_02.hdf", "met_2005060_03.hdf", "met_2005060_04.hdf"})
        fs::copy_file(tmp_->path() / "met" / name, dir / name);
    const std::string db = tmp_->file("damaged.db");
    ASSERT_EQ(run(*tmp_, {"index", dir.string(), "--db", db}).status, 0);
    const std::string victim = (dir / "met_2005060_03.hdf").string();
    struct stat st {};
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    {
        std::fstream f(victim, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4);
        const std::string zeros(static_cast<std::size_t>(st.st_size) - 4, '\0');
        f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, victim.c_str(), times, 0), 0);
    const std::string csv = tmp_->file("one.csv");
    std::ofstream(csv) << "id,lat,lon,time\nP1,-40,-100,2005-03-01T03:30:00Z\n";
    const Outcome p = run(*tmp_, {"plan", "--db", db, "--points", csv, "--parm", "press"});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_NE(p.out.find(victim + ": 1 observation"), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("1 nrt, 0 nrt-nearest, 0 climatology, 0 none"), std::string::npos) << p.out;
    const Outcome m = run(*tmp_, {"matchup", "--db", db, "--points", csv, "--parm", "press", "--no-isolation"});
    EXPECT_EQ(m.status, 1) << m.out;
    EXPECT_NE(m.out.find(",none,\"a file unreadable: "), std::string::npos) << m.out;

    // The stale-index rule of a matchup: a file whose modification time changed
    // is refused by name with --stale refuse; one gone stops the plan either way.
    const struct timespec later[2] = {st.st_atim, {st.st_mtim.tv_sec + 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, victim.c_str(), later, 0), 0);
    Outcome r = run(*tmp_, {"plan", "--db", db, "--points", csv, "--parm", "press", "--stale", "refuse"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(victim + " changed since it was indexed; run getanc index"), std::string::npos) << r.err;
    fs::remove(dir / "met_2005060_04.hdf");
    r = run(*tmp_, {"plan", "--db", db, "--points", csv, "--parm", "press"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find((dir / "met_2005060_04.hdf").string() + " is gone since it was indexed; run getanc index"),
              std::string::npos)
        << r.err;
}

}  // namespace
