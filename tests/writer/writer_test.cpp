// Round trips of the HDF4 fixture writer: files read back through the raw HDF4 API.
#include "writer.hpp"

#include <gtest/gtest.h>
#include <hdf/mfhdf.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/test_support.hpp"

namespace {

using namespace writer;

// An SD identifier for reading, ended at scope exit.
struct SdFile {
    // Holds FAIL when the open failed. The tests assert on it before reading, and the destructor
    // then has nothing to end.
    int32 id;
    explicit SdFile(const std::string &path) : id(SDstart(path.c_str(), DFACC_READ)) {}
    ~SdFile() {
        if (id != FAIL) SDend(id);
    }
};

// H and V access for reading, ended at scope exit.
struct VFile {
    int32 id;
    explicit VFile(const std::string &path) : id(Hopen(path.c_str(), DFACC_READ, 0)) {
        // The V interface must be started on the file before Vfind, Vattach or VSattach can be
        // used.
        if (id != FAIL) Vstart(id);
    }
    ~VFile() {
        if (id != FAIL) {
            // Vend has to come before Hclose, as it needs a file id that is still open.
            Vend(id);
            Hclose(id);
        }
    }
};

// found is true only when the lookup, the query and the read all succeeded; type and count may
// already be filled when the read itself fails.
struct AttrRead {
    bool found = false;
    int32 type = 0;
    int32 count = 0;
    std::vector<unsigned char> bytes;
};

// Returns quietly when the attribute is absent, so a test can check for that through found. The
// values stay as raw bytes, so their stored type can be checked before they are interpreted.
AttrRead read_attr(int32 sd, const char *name) {
    AttrRead a;
    const int32 idx = SDfindattr(sd, name);
    if (idx == FAIL) return a;
    char aname[H4_MAX_NC_NAME] = {};
    if (SDattrinfo(sd, idx, aname, &a.type, &a.count) == FAIL) return a;
    // The size is the element count times the size of the stored type: a DFNT_INT32 attribute of
    // count 1 needs 4 bytes, a text of 7 characters needs 7.
    a.bytes.resize(static_cast<std::size_t>(a.count) * static_cast<std::size_t>(DFKNTsize(a.type)));
    if (SDreadattr(sd, idx, a.bytes.data()) == FAIL) return a;
    a.found = true;
    return a;
}

// A missing attribute has no bytes, so it fails the size check here and gives T's zero value. Only
// the size is compared: an int32 read as a float would pass, which is why the tests check the type
// separately.
template <class T>
T attr_value(const AttrRead &a) {
    T v{};
    EXPECT_EQ(a.bytes.size(), sizeof(T));
    if (a.bytes.size() == sizeof(T)) std::memcpy(&v, a.bytes.data(), sizeof(T));
    return v;
}

// bytes holds the whole dataset in row order, last dimension fastest, in the stored type.
struct SdsRead {
    std::string name;
    int32 rank = 0;
    int32 type = 0;
    std::vector<int32> dims;
    std::vector<unsigned char> bytes;
};

// Failures are reported with EXPECT because the ASSERT macros return without a value and cannot be
// used in a function that returns one. An unselectable index gives an empty result.
SdsRead read_sds(int32 sd, int32 index) {
    SdsRead r;
    const int32 sds = SDselect(sd, index);
    EXPECT_NE(sds, FAIL);
    if (sds == FAIL) return r;
    char name[H4_MAX_NC_NAME] = {};
    int32 dims[H4_MAX_VAR_DIMS] = {};
    int32 nattrs = 0;
    EXPECT_NE(SDgetinfo(sds, name, &r.rank, dims, &r.type, &nattrs), FAIL);
    r.name = name;
    r.dims.assign(dims, dims + r.rank);
    std::size_t n = 1;
    for (int32 d : r.dims) n *= static_cast<std::size_t>(d);
    // The product of the dimensions times the element size: 3 by 4 float32 values take 48 bytes,
    // the same grid in int16 takes 24.
    r.bytes.resize(n * static_cast<std::size_t>(DFKNTsize(r.type)));
    std::vector<int32> start(static_cast<std::size_t>(r.rank), 0);
    // The null stride reads neighbouring elements. With a start of zeros and the full dimensions
    // as edges, this reads the complete dataset.
    EXPECT_NE(SDreaddata(sds, start.data(), nullptr, dims, r.bytes.data()), FAIL);
    SDendaccess(sds);
    return r;
}

SdsRead read_sds_named(int32 sd, const char *name) {
    const int32 idx = SDnametoindex(sd, name);
    EXPECT_NE(idx, FAIL) << name;
    if (idx == FAIL) return {};
    return read_sds(sd, idx);
}

// Copies with memcpy instead of casting the pointer, as the byte buffer holds no T objects. T must
// match r.type, which is not checked here.
template <class T>
std::vector<T> as_vector(const SdsRead &r) {
    std::vector<T> v(r.bytes.size() / sizeof(T));
    if (!v.empty()) std::memcpy(v.data(), r.bytes.data(), v.size() * sizeof(T));
    return v;
}

// One entry of a Vgroup: tag tells the kind of object, and ref identifies the object among those
// of that kind.
struct Member_ {
    int32 tag;
    int32 ref;
};

// Keeps the order in which the members are stored, which the tests compare. An unknown Vgroup name
// fails the test and gives an empty list.
std::vector<Member_> vgroup_members(int32 fid, const char *name) {
    std::vector<Member_> out;
    const int32 ref = Vfind(fid, name);
    // References start at 1, so a result of 0 or less means that no Vgroup was found.
    EXPECT_GT(ref, 0) << name;
    if (ref <= 0) return out;
    const int32 vg = Vattach(fid, ref, "r");
    EXPECT_NE(vg, FAIL);
    const int32 n = Vntagrefs(vg);
    std::vector<int32> tags(static_cast<std::size_t>(n)), refs(static_cast<std::size_t>(n));
    if (n > 0) Vgettagrefs(vg, tags.data(), refs.data(), n);
    for (int32 k = 0; k < n; ++k) out.push_back({tags[static_cast<std::size_t>(k)], refs[static_cast<std::size_t>(k)]});
    Vdetach(vg);
    return out;
}

// Three rows by four columns, so each grid and its quality flags need 12 values. The unequal sides
// make swapped dimensions visible.
const Geometry kSmall{3, 4, 1.0f, 2.0f, -1.0f, -3.0f};

// ramp(12, -2.75f, 0.5f) runs from -2.75 to 2.75. Such steps are exact in binary, so the values
// can be compared without a tolerance.
std::vector<float> ramp(std::size_t n, float first, float step) {
    std::vector<float> v(n);
    for (std::size_t k = 0; k < n; ++k) v[k] = first + step * static_cast<float>(k);
    return v;
}

}  // namespace

// Each case writes its own file in a fresh folder and reads back the grid, the flags and the
// attributes with their stored types.
TEST(HdfWriterNrt, GridsQualityAndAttributesRoundTrip) {
    struct Case {
        int parm;
        std::string source;
    };
    // Parameter 4 is the one expected as int16; 2 and 5 stay float32. The empty source checks that
    // no Data Source attribute is written.
    const Case cases[] = {{2, ""}, {4, "AURAOMI"}, {5, "NCEP"}};
    // The end time is negative to show that milliseconds keep their sign, and start and end days
    // differ so that a mix-up would show.
    const TimeRange t{2005, 40, 3600000, 2005, 41, -7};
    const std::vector<float> values = ramp(12, -2.75f, 0.5f);
    std::vector<uint8_t> qc(12, 0);
    qc[3] = 20;
    // 255 is the largest uint8_t and would come back as -1 if the flags were stored signed.
    qc[11] = 255;
    for (const Case &c : cases) {
        SCOPED_TRACE("parm " + std::to_string(c.parm));
        testsupport::TempDir dir;
        const std::string path = dir.file("nrt.hdf");
        write_hdf(path, nrt_file(c.parm, kSmall, t, values, qc, c.source));
        SdFile sd(path);
        ASSERT_NE(sd.id, FAIL);

        const SdsRead grid = read_sds_named(sd.id, sds_name(c.parm));
        EXPECT_EQ(grid.name, sds_name(c.parm));
        EXPECT_EQ(grid.rank, 2);
        EXPECT_EQ(grid.dims, (std::vector<int32>{3, 4}));
        if (c.parm == 4) {
            EXPECT_EQ(grid.type, DFNT_INT16);
            std::vector<int16_t> want;
            // With this ramp the first value, -2.75, must become -2; rounding or taking the floor
            // would give -3.
            for (float v : values) want.push_back(static_cast<int16_t>(v));  // toward zero
            EXPECT_EQ(as_vector<int16_t>(grid), want);
        } else {
            EXPECT_EQ(grid.type, DFNT_FLOAT32);
            EXPECT_EQ(as_vector<float>(grid), values);
        }
        const SdsRead q = read_sds_named(sd.id, qc_name(c.parm));
        EXPECT_EQ(q.type, DFNT_UINT8);
        EXPECT_EQ(q.rank, 2);
        EXPECT_EQ(q.dims, (std::vector<int32>{3, 4}));
        EXPECT_EQ(as_vector<uint8_t>(q), qc);

        struct Want {
            const char *name;
            int32 type;
        };
        const Want time_attrs[] = {{"Start Year", DFNT_INT16}, {"Start Day", DFNT_INT16},
                                   {"Start Millisec", DFNT_INT32}, {"End Year", DFNT_INT16},
                                   {"End Day", DFNT_INT16}, {"End Millisec", DFNT_INT32}};
        for (const Want &w : time_attrs) {
            SCOPED_TRACE(w.name);
            const AttrRead a = read_attr(sd.id, w.name);
            ASSERT_TRUE(a.found);
            EXPECT_EQ(a.type, w.type);
            EXPECT_EQ(a.count, 1);
        }
        EXPECT_EQ(attr_value<int16_t>(read_attr(sd.id, "Start Year")), 2005);
        EXPECT_EQ(attr_value<int16_t>(read_attr(sd.id, "Start Day")), 40);
        EXPECT_EQ(attr_value<int32_t>(read_attr(sd.id, "Start Millisec")), 3600000);
        EXPECT_EQ(attr_value<int16_t>(read_attr(sd.id, "End Day")), 41);
        EXPECT_EQ(attr_value<int32_t>(read_attr(sd.id, "End Millisec")), -7);

        struct WantF {
            const char *name;
            float value;
        };
        const WantF grid_attrs[] = {{"Latitude Step", 1.0f}, {"Longitude Step", 2.0f},
                                    {"SW Point Latitude", -1.0f}, {"SW Point Longitude", -3.0f}};
        for (const WantF &w : grid_attrs) {
            SCOPED_TRACE(w.name);
            const AttrRead a = read_attr(sd.id, w.name);
            ASSERT_TRUE(a.found);
            EXPECT_EQ(a.type, DFNT_FLOAT32);
            EXPECT_EQ(attr_value<float>(a), w.value);
        }

        const AttrRead src = read_attr(sd.id, "Data Source");
        EXPECT_EQ(src.found, !c.source.empty());
        if (src.found) {
            EXPECT_EQ(src.type, DFNT_CHAR8);
            EXPECT_EQ(std::string(src.bytes.begin(), src.bytes.end()), c.source);  // no NUL stored
        }
    }
}

// Changes a finished description in several ways before one write, to show that the writer follows
// the description as it stands and does not restore the usual layout.
TEST(HdfWriterNrt, EditedDescIsWrittenAsEdited) {
    testsupport::TempDir dir;
    const std::string path = dir.file("edited.hdf");
    HdfDesc desc = nrt_file(0, kSmall, TimeRange{}, ramp(12, 0.0f, 1.0f), std::vector<uint8_t>(12, 0));
    // Puts a second parameter's grid into the same file. Its flags are all 1 and those of the
    // first are all 0, so the two cannot be confused.
    add_nrt_grid(desc, 4, kSmall, ramp(12, 300.0f, 1.0f), std::vector<uint8_t>(12, 1));
    desc.set_attr("Start Year", i32(1999));               // retyped
    desc.set_attr("Data Source", text("EPTOMS", true));  // with its NUL
    desc.set_attr("Extra", f64(0.125));
    desc.drop_attr("End Day");
    // 2 * 3 * 2 is still 12 elements, so the bytes fill the new shape exactly.
    desc.dataset(qc_name(0))->dims = {2, 3, 2};  // same values, another rank
    desc.drop_dataset(sds_name(4));
    write_hdf(path, desc);

    SdFile sd(path);
    ASSERT_NE(sd.id, FAIL);
    const AttrRead year = read_attr(sd.id, "Start Year");
    ASSERT_TRUE(year.found);
    EXPECT_EQ(year.type, DFNT_INT32);
    EXPECT_EQ(attr_value<int32_t>(year), 1999);
    const AttrRead src = read_attr(sd.id, "Data Source");
    EXPECT_EQ(src.type, DFNT_CHAR8);
    // The explicit length of 7 keeps the final NUL; without it the string would end after six
    // characters and the comparison would fail.
    EXPECT_EQ(std::string(src.bytes.begin(), src.bytes.end()), std::string("EPTOMS\0", 7));
    const AttrRead extra = read_attr(sd.id, "Extra");
    EXPECT_EQ(extra.type, DFNT_FLOAT64);
    EXPECT_EQ(attr_value<double>(extra), 0.125);
    EXPECT_FALSE(read_attr(sd.id, "End Day").found);
    EXPECT_EQ(SDnametoindex(sd.id, sds_name(4)), FAIL);

    const SdsRead q = read_sds_named(sd.id, qc_name(0));
    EXPECT_EQ(q.rank, 3);
    EXPECT_EQ(q.dims, (std::vector<int32>{2, 3, 2}));
    // Dropping the grid of parameter 4 must leave its separate quality dataset in the file.
    const SdsRead ozq = read_sds_named(sd.id, qc_name(4));
    EXPECT_EQ(as_vector<uint8_t>(ozq), std::vector<uint8_t>(12, 1));
}

// Reads the same file through two interfaces: the Vgroups give the members of each month, and the
// SD interface gives the datasets they refer to.
TEST(HdfWriterClimatology, MonthVgroupsHoldTheirGridsInParameterOrder) {
    testsupport::TempDir dir;
    const std::string path = dir.file("clim.hdf");
    // Deliberately not in ascending order, so the test can tell the requested order from a sorted
    // one.
    const std::vector<int> parms = {4, 0, 3};
    // Each parameter, month and cell gets its own value. Parameter 3, December, row 2, column 3
    // gives 3000 + 240 + 8 + 3 + 0.5 = 3251.5.
    auto field = [](int parm, int month, int32_t i, int32_t j) {
        return static_cast<float>(parm * 1000 + month * 20 + i * 4 + j) + 0.5f;
    };
    write_hdf(path, climatology_file(kSmall, parms, field));

    SdFile sd(path);
    VFile h(path);
    ASSERT_NE(sd.id, FAIL);
    ASSERT_NE(h.id, FAIL);
    int32 nsets = 0, nattrs = 0;
    ASSERT_NE(SDfileinfo(sd.id, &nsets, &nattrs), FAIL);
    // One dataset for each of the three parameters in each of the twelve months.
    EXPECT_EQ(nsets, 12 * 3);
    EXPECT_EQ(nattrs, 4);
    EXPECT_EQ(read_attr(sd.id, "SW Point Longitude").type, DFNT_FLOAT32);
    EXPECT_FALSE(read_attr(sd.id, "Start Year").found);

    for (int month = 1; month <= 12; ++month) {
        SCOPED_TRACE(month_name(month));
        const std::vector<Member_> members = vgroup_members(h.id, month_name(month));
        ASSERT_EQ(members.size(), parms.size());
        for (std::size_t k = 0; k < parms.size(); ++k) {
            EXPECT_EQ(members[k].tag, DFTAG_NDG);
            // A member carries a reference number, while SDselect wants an index; SDreftoindex
            // translates between the two.
            const SdsRead r = read_sds(sd.id, SDreftoindex(sd.id, members[k].ref));
            EXPECT_EQ(r.name, clim_name(parms[k]));
            EXPECT_EQ(r.dims, (std::vector<int32>{3, 4}));
            EXPECT_EQ(r.type, parms[k] == 4 ? DFNT_INT16 : DFNT_FLOAT32);
            // Row 2, column 3 is the last cell of the 3 by 4 grid, so it must equal the last
            // element read. For parameter 4 the fraction is cut off: 4251.5 in December is stored
            // as 4251.
            const float corner = field(parms[k], month, 2, 3);
            if (parms[k] == 4) {
                EXPECT_EQ(as_vector<int16_t>(r).back(), static_cast<int16_t>(corner));
            } else {
                EXPECT_EQ(as_vector<float>(r).back(), corner);
            }
        }
    }
}

// Puts two unrelated members ahead of March's grid and checks that their order and kinds survive,
// giving a file in which the wanted grid is not the first member.
TEST(HdfWriterClimatology, ForeignMembersPrecedeTheWantedGrid) {
    testsupport::TempDir dir;
    const std::string path = dir.file("clim.hdf");
    HdfDesc desc = climatology_file(kSmall, {2}, [](int, int m, int32_t, int32_t) { return float(m); });
    desc.datasets.push_back(grid_f32("decoy", 1, 2, {7.0f, 8.0f}));
    Member sd_member;
    // Members name their dataset by position in desc.datasets, so this index is taken right after
    // the push.
    sd_member.dataset = desc.datasets.size() - 1;
    // Links the dataset under DFTAG_SD, where the ordinary grids are linked under DFTAG_NDG.
    sd_member.as_sd = true;
    Member vdata;
    vdata.kind = Member::Kind::Vdata;
    vdata.vdata_name = "notes";
    // Vgroups are in month order from 0, so index 2 is March.
    auto &march = desc.vgroups[2].members;
    march.insert(march.begin(), {sd_member, vdata});
    write_hdf(path, desc);

    SdFile sd(path);
    VFile h(path);
    ASSERT_NE(sd.id, FAIL);
    ASSERT_NE(h.id, FAIL);
    const std::vector<Member_> members = vgroup_members(h.id, "March");
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].tag, DFTAG_SD);
    EXPECT_EQ(members[1].tag, DFTAG_VH);
    EXPECT_EQ(members[2].tag, DFTAG_NDG);
    EXPECT_EQ(read_sds(sd.id, SDreftoindex(sd.id, members[0].ref)).name, "decoy");
    const SdsRead grid = read_sds(sd.id, SDreftoindex(sd.id, members[2].ref));
    EXPECT_EQ(grid.name, "press_mean");
    // The field returns the month number, so all 12 cells of the March grid are 3.
    EXPECT_EQ(as_vector<float>(grid), std::vector<float>(12, 3.0f));

    // A member tagged DFTAG_VH refers to a Vdata, so its reference can be attached directly and
    // the name read back.
    const int32 vs = VSattach(h.id, members[1].ref, "r");
    ASSERT_NE(vs, FAIL);
    char vname[VSNAMELENMAX + 1] = {};
    VSgetname(vs, vname);
    EXPECT_STREQ(vname, "notes");
    VSdetach(vs);
    // April still has its single grid, so the additions stayed within March.
    EXPECT_EQ(vgroup_members(h.id, "April").size(), 1u);
}

// Members refer to datasets by index, so removing datasets shifts those that follow. The test
// shows that the remaining members still point to their own grids.
TEST(HdfWriterClimatology, DroppingADatasetKeepsTheOtherMembersRight) {
    testsupport::TempDir dir;
    const std::string path = dir.file("clim.hdf");
    HdfDesc desc = climatology_file(kSmall, {4, 1},
                                    [](int p, int m, int32_t, int32_t) { return float(p * 100 + m); });
    desc.drop_dataset(clim_name(4));
    // Two parameters over 12 months make 24 datasets; dropping one name removes all 12 that carry
    // it.
    ASSERT_EQ(desc.datasets.size(), 12u);
    write_hdf(path, desc);

    SdFile sd(path);
    VFile h(path);
    ASSERT_NE(sd.id, FAIL);
    ASSERT_NE(h.id, FAIL);
    for (int month = 1; month <= 12; ++month) {
        SCOPED_TRACE(month_name(month));
        const std::vector<Member_> members = vgroup_members(h.id, month_name(month));
        ASSERT_EQ(members.size(), 1u);
        const SdsRead r = read_sds(sd.id, SDreftoindex(sd.id, members[0].ref));
        EXPECT_EQ(r.name, "m_wind_mean");
        // The field gives 100 + month for parameter 1, so March must read 103. A member left
        // pointing at another month's grid would give a different number.
        EXPECT_EQ(as_vector<float>(r), std::vector<float>(12, float(100 + month)));
    }
}

TEST(HdfWriterErrors, FailuresThrowNamingPathAndCallAndLeaveNothingOpen) {
    testsupport::TempDir dir;
    const std::string path = dir.file("bad.hdf");
    HdfDesc good = climatology_file(kSmall, {0}, [](int, int, int32_t, int32_t) { return 1.0f; });

    struct Case {
        const char *what;
        std::string path;
        HdfDesc desc;
        const char *call;
    };
    HdfDesc bad_member = good;
    // The description has only 12 datasets, so index 99 refers to none.
    bad_member.vgroups[5].members[0].dataset = 99;
    HdfDesc short_data = good;
    // A 3 by 4 float32 grid needs 48 bytes and 4 are left.
    short_data.datasets[3].bytes.resize(4);
    HdfDesc bad_attr = good;
    // Two Int32 values need 8 bytes, but only 4 are given.
    bad_attr.set_attr("Broken", Value{Type::Int32, 2, {1, 2, 3, 4}});
    const Case cases[] = {
        {"no such folder", dir.file("missing/x.hdf"), good, "SDstart"},
        {"member out of range", path, bad_member, "Vaddtagref"},
        {"too few bytes", path, short_data, "SDcreate"},
        {"attribute too short", path, bad_attr, "SDsetattr"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        try {
            write_hdf(c.path, c.desc);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find(c.path), std::string::npos) << msg;
            // The message must also name the HDF call that the case lists, so each failure can be
            // traced to its step.
            EXPECT_NE(msg.find(c.call), std::string::npos) << msg;
        }
        // Every identifier of the failed write is closed: the same path can be
        // created again and reads back whole.
        if (c.path == path) {
            write_hdf(path, good);
            VFile h(path);
            ASSERT_NE(h.id, FAIL);
            // The good description has one parameter, so a complete file has one member even in
            // its last month.
            EXPECT_EQ(vgroup_members(h.id, "December").size(), 1u);
        }
    }
}
