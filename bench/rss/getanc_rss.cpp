// getanc_rss: what one request leaves resident in a fresh process, beside the
// grids it touched.
//
//   getanc_rss [press|ozone] [721x1440|180x360] [nrt|clim]
//   getanc_rss context [721x1440|180x360]
//
// Writes its fixture files into a temporary folder, then, in this process,
// makes one request of one scan line (the first of the process: it reads its
// files), and prints the growth of the resident set (VmRSS) and of the heap in
// use (mallinfo2) over that request, with the bytes of the grids and quality
// grids the request read. The cache's stores are obtained zero-filled and are
// resident only where a grid was written.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "getanc.h"
#include "writer.hpp"

namespace {

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

writer::TimeRange at_hour(int hour) {
    writer::TimeRange t;
    t.start_year = t.end_year = 2004;
    t.start_day = t.end_day = 10;
    t.start_msec = t.end_msec = hour * 3600 * 1000;
    return t;
}

// Writes the files of `dir` in a child process, so that this one has touched
// nothing of the writer's (nor of HDF4) before the requests.
template <class Write>
bool write_in_child(Write write) {
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        write();
        _exit(0);
    }
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int context_run(const writer::Geometry &g, const std::string &grid_name) {
    const std::size_t n = static_cast<std::size_t>(g.rows) * g.cols;
    std::string dir = (std::filesystem::temp_directory_path() / "getanc-rss-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) return 1;
    auto file = [&](int parm, int k) {
        return dir + "/nrt_" + std::to_string(parm) + "_" + std::to_string(k) + ".hdf";
    };
    // Plausible fields of the six parameters (winds, pressure, water, ozone, humidity).
    const float base[6] = {3.0f, 4.0f, 1000.0f, 20.0f, 300.0f, 50.0f};
    const bool written = write_in_child([&] {
        const std::vector<uint8_t> q(n, 0);
        std::vector<float> v(n);
        for (int parm = 0; parm < 6; ++parm) {
            for (std::size_t k = 0; k < n; ++k) v[k] = base[parm] + static_cast<float>(k % 7);
            for (int k = 0; k < 3; ++k)
                writer::write_hdf(file(parm, k), writer::nrt_file(parm, g, at_hour(6 * k), v, q, "TOVS"));
        }
    });
    if (!written) {
        std::fprintf(stderr, "getanc_rss: writing the files failed\n");
        return 1;
    }
    std::vector<float> lat(1500);
    std::vector<float> lon(1500);
    for (int k = 0; k < 1500; ++k) {
        lat[k] = 35.0f + 0.009f * static_cast<float>(k % 100);
        lon[k] = 20.0f + 0.009f * static_cast<float>(k);
    }
    std::vector<float> values(1500);
    std::vector<float> uncert(1500);
    std::vector<int16_t> qc(1500);

    // Twice: the first context also pages in the code and first-use state of the
    // library and HDF4, and the allocator may keep what the first one freed for
    // the second (as a process that makes and frees contexts in turn sees it).
    for (int round = 1; round <= 2; ++round) {
        const long rss0 = rss_kib();
        getanc_context *ctx = getanc_context_new();
        if (ctx == nullptr) return 1;
        getanc_context_set_message_handler(ctx, getanc_quiet_handler, nullptr);
        int32_t rc = 0;
        std::size_t grids = 0;
        for (int parm = 0; parm < 6; ++parm) {
            rc |= getanc_sample(ctx, lat.data(), lon.data(), 1500, 2004, 10, 10, 3 * 3600 * 1000,
                                file(parm, 0).c_str(), file(parm, 1).c_str(),
                                file(parm, 2).c_str(), "", static_cast<int16_t>(parm),
                                values.data(), uncert.data(), qc.data());
            grids += 2 * n * ((parm == 4 ? 2 : 4) + 1);
        }
        const long rss1 = rss_kib();
        getanc_context_free(ctx);
        const long rss2 = rss_kib();
        if (rc != 0) {
            std::fprintf(stderr, "getanc_rss: a request failed\n");
            std::filesystem::remove_all(dir);
            return 1;
        }
        const double grids_mib = static_cast<double>(grids) / (1024.0 * 1024.0);
        const double rss_mib = static_cast<double>(rss1 - rss0) / 1024.0;
        std::printf("context %d, nrt, 6 parameters, %s: resident +%.2f MiB, grids read %.2f MiB, "
                    "beyond them %+.2f MiB; after free %+.2f MiB of before\n",
                    round, grid_name.c_str(), rss_mib, grids_mib, rss_mib - grids_mib,
                    static_cast<double>(rss2 - rss0) / 1024.0);
    }
    std::filesystem::remove_all(dir);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "context") == 0) {
        const std::string grid_name = argc > 2 ? argv[2] : "180x360";
        return context_run(grid_name == "721x1440" ? writer::geometry_quarter()
                                                   : writer::geometry_1deg(),
                           grid_name);
    }
    const std::string parm_name = argc > 1 ? argv[1] : "press";
    const std::string grid_name = argc > 2 ? argv[2] : "721x1440";
    const bool clim = argc > 3 && std::strcmp(argv[3], "clim") == 0;
    const int parm = parm_name == "ozone" ? 4 : 2;
    const writer::Geometry g =
        grid_name == "180x360" ? writer::geometry_1deg() : writer::geometry_quarter();
    const std::size_t n = static_cast<std::size_t>(g.rows) * g.cols;

    std::string dir = (std::filesystem::temp_directory_path() / "getanc-rss-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) return 1;
    std::string f[3];
    std::string clim_file = dir + "/clim.hdf";
    for (int k = 0; k < 3; ++k) f[k] = dir + "/nrt_" + std::to_string(k) + ".hdf";
    // The files are written by a child process, so that this one has touched
    // nothing of the writer's (nor of HDF4) before the request.
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        std::vector<float> v(n);
        for (std::size_t k = 0; k < n; ++k) v[k] = 1000.0f + static_cast<float>(k % 50);
        if (parm == 4)
            for (float &x : v) x -= 700.0f;
        const std::vector<uint8_t> q(n, 0);
        for (int k = 0; k < 3; ++k)
            writer::write_hdf(f[k], writer::nrt_file(parm, g, at_hour(6 * k), v, q, "TOVS"));
        writer::write_hdf(clim_file, writer::climatology_file(g, {parm}, [&](int, int, int32_t r, int32_t c) {
                              return v[static_cast<std::size_t>(r) * g.cols + c];
                          }));
        _exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "getanc_rss: writing the files failed\n");
        return 1;
    }

    std::vector<float> lat(1500);
    std::vector<float> lon(1500);
    for (int k = 0; k < 1500; ++k) {
        lat[k] = 35.0f + 0.009f * static_cast<float>(k % 100);
        lon[k] = 20.0f + 0.009f * static_cast<float>(k);
    }
    std::vector<float> values(1500);
    std::vector<float> uncert(1500);
    std::vector<int16_t> qc(1500);

    const long rss0 = rss_kib();
    const std::size_t heap0 = heap_in_use();
    const int32_t rc =
        clim ? get_ancillary(lat.data(), lon.data(), 1500, 2004, 15, 15, 0, clim_file.c_str(), "",
                             "", "", static_cast<int16_t>(parm), values.data(), uncert.data(),
                             qc.data())
             : get_ancillary(lat.data(), lon.data(), 1500, 2004, 10, 10, 3 * 3600 * 1000,
                             f[0].c_str(), f[1].c_str(), f[2].c_str(), "",
                             static_cast<int16_t>(parm), values.data(), uncert.data(), qc.data());
    const long rss1 = rss_kib();
    const std::size_t heap1 = heap_in_use();
    std::filesystem::remove_all(dir);
    if (rc != 0) {
        std::fprintf(stderr, "getanc_rss: the request failed\n");
        return 1;
    }
    const std::size_t value_bytes = parm == 4 ? 2 : 4;
    const std::size_t grids = clim ? n * value_bytes : 2 * n * (value_bytes + 1);
    const double grids_mib = static_cast<double>(grids) / (1024.0 * 1024.0);
    const double rss_mib = static_cast<double>(rss1 - rss0) / 1024.0;
    std::printf("%s %s %s: resident +%.2f MiB, grids read %.2f MiB, beyond them %+.2f MiB; "
                "heap in use +%.2f MiB\n",
                clim ? "clim" : "nrt", parm_name.c_str(), grid_name.c_str(), rss_mib, grids_mib,
                rss_mib - grids_mib,
                (static_cast<double>(heap1) - static_cast<double>(heap0)) / (1024.0 * 1024.0));
    return 0;
}
