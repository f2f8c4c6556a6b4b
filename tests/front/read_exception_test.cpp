// A read that ends in an exception (here: the caller's allocateMemory throws
// when the reader asks for its storage) fails the request like a failing read,
// and the parameter is forgotten: the next request reads its files instead of
// sampling slots that were never filled.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "getanc.h"
#include "test_support.hpp"
#include "writer.hpp"

namespace {
bool g_refuse_reader_storage = true;
}

// Takes the place of the library's weak allocateMemory.
extern "C" void *allocateMemory(size_t size, const char *name) {
    if (g_refuse_reader_storage && std::strcmp(name, "lon_buf_p4") == 0) {
        g_refuse_reader_storage = false;
        throw std::runtime_error("storage refused for lon_buf_p4");
    }
    void *p = std::calloc(size == 0 ? 1 : size, 1);
    if (p == nullptr) std::abort();
    return p;
}

namespace {

TEST(ReadException, MarksTheParameterFailedSoTheNextRequestReadsAgain) {
    testsupport::TempDir dir;
    writer::Geometry g;
    g.rows = 2, g.cols = 2, g.lat_step = 1, g.lon_step = 1, g.sw_lat = 0, g.sw_lon = 0;
    std::string f[3];
    for (int k = 0; k < 3; ++k) {
        f[k] = dir.file("p" + std::to_string(k) + ".hdf");
        writer::TimeRange t;
        t.start_day = t.end_day = 100;
        t.start_msec = t.end_msec = 6 * 3600000 * k;
        writer::write_hdf(f[k], writer::nrt_file(GETANC_PRESS, g, t, std::vector<float>(4, 1000.0f + 10 * k),
                                                 std::vector<uint8_t>(4, 0)));
    }
    const float lat = 0.5f, lon = 0.5f;
    auto sample = [&](float *value, int16_t *flag, std::string *printed) {
        float uncert = -1;
        int32_t rc = -9;
        *printed = testsupport::capture_stdout([&] {
            rc = get_ancillary(&lat, &lon, 1, 2004, 100, 100, 3 * 3600000, f[0].c_str(), f[1].c_str(),
                               f[2].c_str(), "", GETANC_PRESS, value, &uncert, flag);
        });
        return rc;
    };
    float value = -1;
    int16_t flag = -9;
    std::string printed;
    EXPECT_EQ(sample(&value, &flag, &printed), -1);
    EXPECT_EQ(printed, "\n****ERROR: get_ancillary: read_NRT: storage refused for lon_buf_p4\n");
    EXPECT_EQ(flag, -1);
    EXPECT_EQ(value, 0.0f);

    ASSERT_EQ(sample(&value, &flag, &printed), 0) << printed;
    EXPECT_EQ(value, 1005.0f);  // both files read: the mean of 1000 and 1010
    EXPECT_EQ(flag, 0);
}

}  // namespace
