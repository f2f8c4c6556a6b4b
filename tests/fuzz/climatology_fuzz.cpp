// Climatology read: every parameter in three months on one open of the file,
// then read_climatology once (its own open and close).
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"
#include "getanc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::vector<float> grid(MAX_GRID_POINTS);
    static std::vector<float> lat(MAX_GRID_ROWS), lon(MAX_GRID_COLS);
    int32_t dims[2] = {0, 0};

    fuzzsupport::InputFile in(data, size);
    int32_t sdfid = -1, fid = -1;
    if (openHDF(in.path(), &sdfid, &fid) == 0) {
        for (int16_t month : {1, 7, 12})
            for (int16_t parm = 0; parm < 6; ++parm)
                get_clim_data(fid, sdfid, parm, month, dims, lat.data(), lon.data(), grid.data());
        closeHDF(sdfid, fid);
        read_climatology(in.path(), GETANC_OZONE, 3, dims, lat.data(), lon.data(), grid.data());
    }
    return 0;
}
