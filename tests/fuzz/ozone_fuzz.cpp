// Ozone correction: corr_oz with the input as the correction file, for each
// instrument group, on dates before, inside and after a typical record (the
// last one reaches the extrapolated group).
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"
#include "getanc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    constexpr int32_t kRows = 18, kCols = 4;
    static std::vector<int16_t> grid(kRows * kCols);
    static std::vector<uint8_t> qc(kRows * kCols);
    const int32_t dims[2] = {kRows, kCols};
    struct Date { int16_t year, day; };
    static const Date dates[4] = {{1970, 10}, {2004, 100}, {2005, 350}, {2040, 200}};

    fuzzsupport::InputFile in(data, size, ".nc");
    for (int32_t inst = 0; inst < 4; ++inst) {
        for (int32_t k = 0; k < kRows * kCols; ++k) {
            grid[k] = 300;
            qc[k] = static_cast<uint8_t>(k % 7 == 0 ? QC_MISSING : 0);
        }
        corr_oz(in.path(), grid.data(), qc.data(), dims, dates[inst].year, dates[inst].day, inst);
    }
    return 0;
}
