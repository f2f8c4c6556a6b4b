// Near-real-time read of one file: every parameter's grid, quality grid and axes
// through get_NRT_data on one open, then read_NRT of the file as both files of
// an ozone pair (the resampling path).
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"
#include "getanc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::vector<float> grid(2 * MAX_GRID_POINTS);
    static std::vector<uint8_t> qc(2 * MAX_GRID_POINTS);
    static std::vector<float> lat(MAX_GRID_ROWS), lon(MAX_GRID_COLS);
    int32_t dims[2] = {0, 0};

    fuzzsupport::InputFile in(data, size);
    int32_t sdfid = -1, fid = -1;
    if (openHDF(in.path(), &sdfid, &fid) == 0) {
        for (int16_t parm = 0; parm < 6; ++parm)
            get_NRT_data(fid, sdfid, "", parm, dims, lat.data(), lon.data(), grid.data(),
                         qc.data());
        closeHDF(sdfid, fid);
        float *g2 = grid.data() + MAX_GRID_POINTS / 2;
        read_NRT(in.path(), in.path(), "", GETANC_OZONE, 3, dims, lat.data(), lon.data(),
                 grid.data(), g2, qc.data(), qc.data() + MAX_GRID_POINTS);
    }
    return 0;
}
