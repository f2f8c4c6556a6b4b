// The climatology reader's map of where each month's grid lies, kept between
// reads of the same file: what it reads, and when it is not used.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "files/readers.hpp"
#include "getanc.h"
#include "test_support.hpp"
#include "writer.hpp"
#include "climatology_test_support.hpp"

namespace {

using testsupport::TempDir;

using climtest::field;
using climtest::kGeom;
using climtest::Outputs;

// Sets a file's modification time `hours` back, as a file written long before
// it is read.
void age(const std::string &path, int hours) {
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= hours * 3600;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A month read again from an unchanged file is read from where it was found:
// the same bytes in every output. A file changed on disk (here rewritten with
// more parameters, so that every grid moved), a failed read of the file, or a
// file modified just now is read the full way again.
TEST(ReadClimatology, GridsReadAgainFromAnUnchangedFileOnlyExact) {
    TempDir dir;
    const std::string path = dir.file("clim.hdf");
    writer::write_hdf(path, writer::climatology_file(kGeom, {2, 4}, field));
    age(path, 2);
    struct Step {
        const char *what;
        int parm, month;
        bool kept;  // read from the kept place
        float base;  // the values are field() + base
    };
    auto moved = [](int parm, int month, int32_t row, int32_t col) {
        return field(parm, month, row, col) + 0.5f;
    };
    const Step steps[] = {
        {"first read", 2, 1, false, 0.0f},
        {"the same month again", 2, 1, true, 0.0f},
        {"ozone, February", 4, 2, false, 0.0f},
        {"press, January again", 2, 1, true, 0.0f},
        {"ozone, February again", 4, 2, true, 0.0f},
        {"rewritten with more parameters", 2, 1, false, 0.5f},
        {"then read from its new place", 2, 1, true, 0.5f},
        {"a failed read (no such data set)", 1, 1, false, 0.0f},
        {"after the failure: the full way", 2, 1, false, 0.5f},
        {"and then kept again", 2, 1, true, 0.5f},
        {"modified just now: the full way", 2, 1, false, 0.0f},
        {"not kept while that recent", 2, 1, false, 0.0f},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        if (std::string(s.what) == "rewritten with more parameters") {
            writer::write_hdf(path, writer::climatology_file(kGeom, {0, 2, 4, 5}, moved));
            age(path, 1);
        }
        if (std::string(s.what) == "modified just now: the full way")
            writer::write_hdf(path, writer::climatology_file(kGeom, {2, 4}, field));
        const uint64_t kept_before = getanc::files::kept_climatology_reads();
        Outputs out(s.parm);
        const int32_t rc = out.read(path, s.parm, s.month);
        EXPECT_EQ(getanc::files::kept_climatology_reads() - kept_before, s.kept ? 1u : 0u);
        if (s.parm == 1) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(std::string(ERR_MSG), "get_clim_data: requested dataset m_wind_mean not found");
            out.expect_untouched();
            continue;
        }
        ASSERT_EQ(rc, 0) << ERR_MSG;
        out.expect_grid(s.parm, [&](int32_t r, int32_t col) {
            const float v = field(s.parm, s.month, r, col) + s.base;
            return s.parm == 4 ? static_cast<float>(static_cast<int16_t>(v)) : v;
        });
    }
}

}  // namespace
