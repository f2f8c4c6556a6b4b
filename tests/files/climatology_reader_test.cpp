// Climatology reader: the month's vgroup, the member walk, the failures and what
// they leave in the caller's buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "getanc.h"
#include "test_support.hpp"
#include "writer.hpp"
#include "climatology_test_support.hpp"

namespace {

using testsupport::TempDir;

using climtest::field;
using climtest::kGeom;
using climtest::Outputs;

// Reads four parameter and month pairs from one file holding parameters 0, 2, 4 and 5, jumping
// between parameters and back in the year, so no read can lean on the order of the ones before it.
TEST(ReadClimatology, ReadsTheMonthsGridOfTheParameterWithItsGeometryExact) {
    TempDir dir;
    const std::string path = dir.file("clim.hdf");
    writer::write_hdf(path, writer::climatology_file(kGeom, {0, 2, 4, 5}, field));
    struct Case {
        int parm, month;
    };
    for (const Case c : {Case{4, 1}, Case{2, 12}, Case{0, 7}, Case{5, 3}}) {
        SCOPED_TRACE("parm " + std::to_string(c.parm) + " month " + std::to_string(c.month));
        Outputs out(c.parm);
        ASSERT_EQ(out.read(path, c.parm, c.month), 0) << ERR_MSG;
        // The expected ozone values are field() with no cast, although ozone grids are stored as
        // int16, so an exact match needs field() to give whole numbers for parameter 4.
        out.expect_grid(c.parm, [&](int32_t r, int32_t col) { return field(c.parm, c.month, r, col); });
    }
}

// A vgroup member pointing at a data set by its index in desc.datasets, so the order of the
// push_back calls decides what ds(k) means. With as_sd the member is recorded under DFTAG_SD, a
// tag the reader does not accept for the wanted grid.
writer::Member ds(std::size_t k, bool as_sd = false) {
    writer::Member m;
    m.dataset = k;
    m.as_sd = as_sd;
    return m;
}
// A member that is no data set at all, which the walk has to step over.
writer::Member vdata(const std::string &name) {
    writer::Member m;
    m.kind = writer::Member::Kind::Vdata;
    m.vdata_name = name;
    return m;
}
// One constant fills the grid, so a value read back tells which of several data sets named
// ozone_mean was used.
writer::Dataset ozone_grid(int16_t v) {
    return writer::grid_i16("ozone_mean", 5, 8, std::vector<int16_t>(40, v));
}

// Three data sets share the name ozone_mean, so only the walk through the month's own vgroup can
// pick the right one; taking the first match by name in the whole file would give 2.
TEST(ReadClimatology, MemberWalkPassesOtherTagsAndOtherDataSets) {
    TempDir dir;
    const std::string path = dir.file("clim.hdf");
    writer::HdfDesc desc;
    writer::add_geometry_attrs(desc, kGeom);
    desc.datasets.push_back(writer::grid_f32("press_mean", 5, 8, std::vector<float>(40, 1.0f)));
    desc.datasets.push_back(ozone_grid(2));  // reached only as a DFTAG_SD member
    desc.datasets.push_back(ozone_grid(3));  // February's
    desc.datasets.push_back(ozone_grid(4));  // March's
    desc.vgroups.push_back({"February", {ds(2)}});
    // For ozone the walk passes a vdata, press_mean, the DFTAG_SD member (value 2) and another
    // vdata before it reaches ds(3), whose value is 4.
    desc.vgroups.push_back({"March", {vdata("notes"), ds(0), ds(1, true), vdata("more"), ds(3)}});
    writer::write_hdf(path, desc);

    struct Case {
        int month;
        float value;
    };
    for (const Case c : {Case{3, 4.0f}, Case{2, 3.0f}}) {
        SCOPED_TRACE(c.month);
        Outputs out(4);
        ASSERT_EQ(out.read(path, 4, c.month), 0) << ERR_MSG;
        EXPECT_EQ(out.dims[0], 5);
        EXPECT_EQ(out.dims[1], 8);
        for (std::size_t k = 0; k < 40; ++k) EXPECT_EQ(out.value(4, k), c.value) << k;
    }
    // The same March vgroup asked for pressure gives its second member; index 39 is the last of
    // the 5 x 8 values.
    Outputs press(2);
    ASSERT_EQ(press.read(path, 2, 3), 0) << ERR_MSG;
    EXPECT_EQ(press.value(2, 39), 1.0f);
}

// Each case starts from a valid file with one ozone_mean grid in March, then either the edit
// spoils the file or the request asks for what it does not hold. The whole message is compared,
// and the outputs must stay untouched, so the reader has to finish these checks before it writes
// to the caller's buffers.
TEST(ReadClimatology, FailuresWriteTheirMessageAndLeaveEveryOutput) {
    TempDir dir;
    struct Case {
        const char *what;
        std::function<void(writer::HdfDesc &)> edit;  // on a file whose March holds ozone_mean
        int parm, month;
        std::string message;
    };
    const std::string limits = " is not a grid of 2 to 721 rows and 2 to 1441 columns";
    const std::vector<Case> cases = {
        {"no vgroup of the month", [](writer::HdfDesc &) {}, 4, 5,
         "get_clim_data: Vfind failed to find vgroup May"},
        {"empty vgroup", [](writer::HdfDesc &s) { s.vgroups[0].members.clear(); }, 4, 3,
         "get_clim_data: requested dataset ozone_mean not found"},
        {"vdata only", [](writer::HdfDesc &s) { s.vgroups[0].members = {vdata("v")}; }, 4, 3,
         "get_clim_data: requested dataset ozone_mean not found"},
        {"another parameter only", [](writer::HdfDesc &) {}, 2, 3,
         "get_clim_data: requested dataset press_mean not found"},
        {"wanted data set only under DFTAG_SD", [](writer::HdfDesc &s) { s.vgroups[0].members = {ds(0, true)}; },
         4, 3, "get_clim_data: requested dataset ozone_mean not found"},
        {"grid attribute missing", [](writer::HdfDesc &s) { s.drop_attr("Longitude Step"); }, 4, 3,
         "rdancattr: SDfindattr failed for Longitude Step"},
        {"rank 3",
         [](writer::HdfDesc &s) {
             // 2 x 3 x 4 int16 values take 48 bytes.
             s.datasets[0] = writer::Dataset{"ozone_mean", writer::Type::Int16, {2, 3, 4},
                                             std::vector<unsigned char>(48, 1)};
         },
         4, 3, "get_clim_data: data set ozone_mean of rank 3 and sizes 2 x 3 x 4" + limits},
        {"722 rows",
         [](writer::HdfDesc &s) { s.datasets[0] = writer::grid_i16("ozone_mean", 722, 2, std::vector<int16_t>(1444, 1)); },
         4, 3, "get_clim_data: data set ozone_mean of rank 2 and sizes 722 x 2" + limits},
        {"one column",
         [](writer::HdfDesc &s) { s.datasets[0] = writer::grid_i16("ozone_mean", 5, 1, std::vector<int16_t>(5, 1)); },
         4, 3, "get_clim_data: data set ozone_mean of rank 2 and sizes 5 x 1" + limits},
        {"float64 grid larger than the int16 cache grid",
         [](writer::HdfDesc &s) {
             // 400 x 700 is within the row and column limits, so the shape check passes, but 400 *
             // 700 * 8 = 2240000 bytes exceed the 721 * 1441 * 2 = 2077922 of the int16 buffer.
             // The type is wrong too, so the expected message also fixes the order: size is
             // checked before number type.
             s.datasets[0] = writer::Dataset{"ozone_mean", writer::Type::Float64, {400, 700},
                                             std::vector<unsigned char>(400 * 700 * 8, 0)};
         },
         4, 3,
         "get_clim_data: data set ozone_mean of number type 6 holds 2240000 bytes, more than the "
         "2077922 bytes of its buffer"},
        {"ozone_mean of float32",
         [](writer::HdfDesc &s) { s.datasets[0] = writer::grid_f32("ozone_mean", 3, 4, std::vector<float>(12, 300)); },
         4, 3, "get_clim_data: data set ozone_mean is of number type float32 (5), not int16"},
        {"press_mean of int16",
         [](writer::HdfDesc &s) { s.datasets[0] = writer::grid_i16("press_mean", 3, 4, std::vector<int16_t>(12, 1013)); },
         2, 3, "get_clim_data: data set press_mean is of number type int16 (22), not float32"},
        {"month out of range", [](writer::HdfDesc &) {}, 4, 13,
         "get_clim_data: parameter 4 or month 13 out of range"},
        {"parameter out of range", [](writer::HdfDesc &) {}, 6, 3,
         "get_clim_data: parameter 6 or month 3 out of range"},
    };
    // A new path for each case keeps anything the reader remembers about one file out of the next.
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        writer::HdfDesc desc;
        writer::add_geometry_attrs(desc, kGeom);
        desc.datasets.push_back(ozone_grid(9));
        desc.vgroups.push_back({"March", {ds(0)}});
        // The edit must run before the file is written. Replacing datasets[0] leaves March's ds(0)
        // pointing at the new data set, since members refer to it by index.
        c.edit(desc);
        const std::string path = dir.file("f" + std::to_string(n++) + ".hdf");
        writer::write_hdf(path, desc);
        Outputs out(c.parm);
        EXPECT_EQ(out.read(path, c.parm, c.month), -1);
        EXPECT_EQ(std::string(ERR_MSG), c.message);
        out.expect_untouched();
    }

    // With no file to open, the failure comes from openHDF, and its message must still reach
    // ERR_MSG with the path.
    Outputs out(4);
    const std::string missing = dir.file("missing.hdf");
    EXPECT_EQ(out.read(missing, 4, 3), -1);
    EXPECT_EQ(std::string(ERR_MSG), "openHDF: Cannot open file -- SDstart failed on " + missing);
    out.expect_untouched();
}

TEST(GetClimData, ReadsAFileTheCallerOpened) {
    TempDir dir;
    const std::string path = dir.file("clim.hdf");
    writer::write_hdf(path, writer::climatology_file(kGeom, {3}, field));
    int32_t sdfid = -1, fid = -1;
    ASSERT_EQ(openHDF(path.c_str(), &sdfid, &fid), 0);
    Outputs out(3);
    // Two months from one open file.
    for (int month : {6, 11}) {
        // The ids go in as fid, sdfid, the reverse of openHDF and closeHDF; both are int32_t, so a
        // swap would still compile.
        ASSERT_EQ(get_clim_data(fid, sdfid, 3, static_cast<int16_t>(month), out.dims, out.lat.data(),
                                out.lon.data(), out.data.data()),
                  0)
            << ERR_MSG;
        // Index 9 is row 1, column 1 in rows of eight: 1 * 8 + 1. The buffers are reused, so
        // November's values must replace June's.
        EXPECT_EQ(out.value(3, 9), field(3, month, 1, 1));
    }
    // The caller still owns the open file: had get_clim_data closed it, the second month or this
    // close would fail.
    EXPECT_EQ(closeHDF(sdfid, fid), 0);
}

}  // namespace
