// Round trips of the netCDF-4 ozone correction writer, read back through netCDF-C.
#include "writer.hpp"

#include <gtest/gtest.h>
#include <netcdf.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/test_support.hpp"

namespace {

using namespace writer;

// Writes ozone correction files from descriptions and checks them through netCDF-C, so the writer
// is not tested by its own code. A test builds a description, may edit it, writes it into a
// temporary folder and opens the result with NcRead, whose destructor closes the file only if the
// open succeeded. The helpers then look up variables inside one group at a time, using the group
// id that nc_inq_grp_ncid gives. The expected corrections come from the same field function that
// filled the description, so they can be compared exactly.
struct NcRead {
    int id = -1;
    explicit NcRead(const std::string &path) { EXPECT_EQ(nc_open(path.c_str(), NC_NOWRITE, &id), NC_NOERR); }
    ~NcRead() {
        if (id >= 0) nc_close(id);
    }
};

// The defaults stand for an absent variable; found turns true only after the type and dimensions
// have been queried.
struct VarInfo {
    bool found = false;
    nc_type type = NC_NAT;
    std::vector<std::string> dim_names;
    std::vector<std::size_t> dim_lens;
};

// A missing name is a normal result and not a test failure, which lets the tests also check for
// absence. Errors after the lookup do fail the test. Dimensions are listed in the variable's own
// order, slowest first.
VarInfo var_info(int grp, const char *name) {
    VarInfo v;
    int var = -1;
    if (nc_inq_varid(grp, name, &var) != NC_NOERR) return v;
    int ndims = 0;
    EXPECT_EQ(nc_inq_var(grp, var, nullptr, &v.type, &ndims, nullptr, nullptr), NC_NOERR);
    std::vector<int> dims(static_cast<std::size_t>(ndims));
    EXPECT_EQ(nc_inq_vardimid(grp, var, dims.data()), NC_NOERR);
    for (int d : dims) {
        char dname[NC_MAX_NAME + 1] = {};
        std::size_t len = 0;
        EXPECT_EQ(nc_inq_dim(grp, d, dname, &len), NC_NOERR);
        v.dim_names.push_back(dname);
        v.dim_lens.push_back(len);
    }
    v.found = true;
    return v;
}

// nc_get_var_short copies the whole variable, so the buffer of two fits only variables of two
// elements, such as the {year, month} pairs read here.
std::vector<short> read_shorts(int grp, const char *name) {
    int var = -1;
    EXPECT_EQ(nc_inq_varid(grp, name, &var), NC_NOERR);
    std::vector<short> v(2);
    EXPECT_EQ(nc_get_var_short(grp, var, v.data()), NC_NOERR);
    return v;
}

// The value is built from the length of the group name, the band and the month index, both counted
// from 0. For AURAOMI, band 35, month 5 it is about 7035.05, so a shifted or transposed array
// shows up as wrong numbers.
float field(const std::string &group, int32_t band, int32_t month) {
    return static_cast<float>(group.size()) * 1000.0f + static_cast<float>(band) + 0.01f * static_cast<float>(month);
}

}  // namespace

TEST(OzoneFileWriter, GroupsVariablesAndDimensionsRoundTrip) {
    testsupport::TempDir dir;
    const std::string path = dir.file("oz.nc");
    // 2004-10 .. 2005-03: a record of 6 months; the extrapolation group 12 + 1.
    write_ozone_correction(path, ozone_correction(2004, 10, 2005, 3, field, 1));

    NcRead nc(path);
    struct Case {
        const char *group;
        std::size_t nmonths;
    };
    // October to March, both included, makes 6 months. The extrapolation group is longer, yet its
    // start and end times are expected to be the same as in the others.
    const Case cases[] = {{"N7TOMS", 6}, {"EPTOMS", 6}, {"AURAOMI", 6}, {"Extrap_AURAOMI", 13}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.group);
        int grp = -1;
        ASSERT_EQ(nc_inq_grp_ncid(nc.id, c.group, &grp), NC_NOERR);
        for (const char *name : {"start_time", "end_time"}) {
            const VarInfo v = var_info(grp, name);
            ASSERT_TRUE(v.found) << name;
            EXPECT_EQ(v.type, NC_SHORT);
            EXPECT_EQ(v.dim_lens, (std::vector<std::size_t>{2}));
        }
        EXPECT_EQ(read_shorts(grp, "start_time"), (std::vector<short>{2004, 10}));
        EXPECT_EQ(read_shorts(grp, "end_time"), (std::vector<short>{2005, 3}));

        const VarInfo corr = var_info(grp, "correction_array");
        ASSERT_TRUE(corr.found);
        EXPECT_EQ(corr.type, NC_FLOAT);
        EXPECT_EQ(corr.dim_names, (std::vector<std::string>{"band", "month"}));
        EXPECT_EQ(corr.dim_lens, (std::vector<std::size_t>{36, c.nmonths}));

        // The hyperslab the reader takes: start (0, p), count (36, 2).
        int var = -1;
        ASSERT_EQ(nc_inq_varid(grp, "correction_array", &var), NC_NOERR);
        // p selects the last two months: 4 for a group of 6 months and 11 for the group of 13, so
        // the read ends exactly at the edge of the array.
        const std::size_t p = c.nmonths - 2;
        const std::size_t start[2] = {0, p}, count[2] = {36, 2};
        const std::ptrdiff_t stride[2] = {1, 1};
        std::vector<float> slab(72);
        ASSERT_EQ(nc_get_vars_float(grp, var, start, count, stride, slab.data()), NC_NOERR);
        for (int32_t b = 0; b < 36; ++b) {
            for (int32_t m = 0; m < 2; ++m) {
                // Month varies fastest, so band b and month m sit at b * 2 + m: band 1, second
                // month is element 3. The month passed to field is the index in the file, p + m.
                EXPECT_EQ(slab[static_cast<std::size_t>(b * 2 + m)],
                          field(c.group, b, static_cast<int32_t>(p) + m))
                    << "band " << b << " month " << m;
            }
        }
    }
}

TEST(OzoneFileWriter, FieldsLeftOutAreNotWritten) {
    testsupport::TempDir dir;
    const std::string path = dir.file("oz.nc");
    OzCorrDesc desc = ozone_correction(2004, 1, 2004, 12, field);
    // Each of three groups loses a different field and the fourth group is dropped whole, so one
    // file covers all four omissions.
    desc.group("N7TOMS")->start_time.reset();
    desc.group("EPTOMS")->end_time.reset();
    desc.group("AURAOMI")->correction.reset();
    desc.drop_group("Extrap_AURAOMI");
    write_ozone_correction(path, desc);

    NcRead nc(path);
    struct Case {
        const char *group;
        const char *absent;
        const char *present;
    };
    // Checking a variable that remains beside the absent one shows that the group was written and
    // lost only the field that was reset.
    const Case cases[] = {{"N7TOMS", "start_time", "end_time"},
                          {"EPTOMS", "end_time", "start_time"},
                          {"AURAOMI", "correction_array", "start_time"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.group);
        int grp = -1;
        ASSERT_EQ(nc_inq_grp_ncid(nc.id, c.group, &grp), NC_NOERR);
        EXPECT_FALSE(var_info(grp, c.absent).found);
        EXPECT_TRUE(var_info(grp, c.present).found);
    }
    int grp = -1;
    EXPECT_NE(nc_inq_grp_ncid(nc.id, "Extrap_AURAOMI", &grp), NC_NOERR);
}

TEST(OzoneFileWriter, FailuresThrowNamingThePath) {
    testsupport::TempDir dir;
    OzCorrDesc mismatched = ozone_correction(2004, 1, 2004, 12, field);
    // The values were made for the 12 months of 2004, so a count of 13 no longer matches their
    // number.
    mismatched.group("EPTOMS")->nmonths = 13;
    struct Case {
        const char *what;
        std::string path;
        OzCorrDesc desc;
    };
    const Case cases[] = {
        {"no such folder", dir.file("missing/oz.nc"), ozone_correction(2004, 1, 2004, 12, field)},
        {"values do not fill the dimensions", dir.file("oz.nc"), mismatched},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        try {
            write_ozone_correction(c.path, c.desc);
            // Reached only if the write returned normally. An exception of another type is not
            // caught here and fails the test through GoogleTest.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
        }
    }
}
