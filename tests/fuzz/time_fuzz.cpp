// Time-range lookup: anc_get_time of a name never seen before, so that every
// input is read from its file.
#include <cstdint>

#include "fuzz_support.hpp"
#include "getanc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzsupport::InputFile in(data, size);
    double start = 0, end = 0;
    anc_get_time(in.path(), &start, &end);
    return 0;
}
