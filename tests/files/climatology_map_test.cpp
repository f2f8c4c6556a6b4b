// The climatology reader's map of where each month's grid lies, kept between
// reads of the same file: what it reads, and when it is not used.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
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
        {"rewritten in place, size and mtime put back", 2, 1, false, 0.25f},
        {"then kept from there", 2, 1, true, 0.25f},
        {"modified just now: the full way", 2, 1, false, 0.0f},
        {"not kept while that recent", 2, 1, false, 0.0f},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        if (std::string(s.what) == "rewritten with more parameters") {
            writer::write_hdf(path, writer::climatology_file(kGeom, {0, 2, 4, 5}, moved));
            age(path, 1);
        }
        if (std::string(s.what) == "rewritten in place, size and mtime put back") {
            // Same device, inode, size and mtime: only the status-change time tells.
            const std::string other = dir.file("clix.hdf");
            writer::write_hdf(other, writer::climatology_file(
                                         kGeom, {0, 2, 4, 5}, [](int p, int m, int32_t r, int32_t c) {
                                             return field(p, m, r, c) + 0.25f;
                                         }));
            struct stat was {};
            ASSERT_EQ(::stat(path.c_str(), &was), 0);
            std::ifstream in(other, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            ASSERT_EQ(static_cast<off_t>(bytes.size()), was.st_size);
            const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            ::close(fd);
            const timespec times[2] = {was.st_atim, was.st_mtim};
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
            struct stat now {};
            ASSERT_EQ(::stat(path.c_str(), &now), 0);
            ASSERT_EQ(now.st_ino, was.st_ino);
            ASSERT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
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
