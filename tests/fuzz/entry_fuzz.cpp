// The entry point end to end: the input as the three near-real-time files of a
// pressure and of an ozone request, and as the climatology file of a wind
// request, each under a name the library has not seen.
#include <cstdint>

#include "fuzz_support.hpp"
#include "getanc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    constexpr int16_t kPts = 3;
    const float lat[kPts] = {45.0f, -10.5f, 89.9f};
    const float lon[kPts] = {-120.0f, 3.25f, 179.9f};
    float values[kPts], uncert[kPts];
    int16_t qc[kPts];

    for (int16_t parm : {GETANC_PRESS, GETANC_OZONE}) {
        fuzzsupport::InputFile in(data, size);
        get_ancillary(lat, lon, kPts, 2004, 100, 100, 43200000, in.path(), in.path(), in.path(),
                      "", parm, values, uncert, qc);
    }
    fuzzsupport::InputFile clim(data, size);
    get_ancillary(lat, lon, kPts, 2004, 100, 100, 43200000, clim.path(), "", "", "",
                  GETANC_Z_WIND, values, uncert, qc);
    return 0;
}
