// Counts heap allocations made by anything in the process (the library, HDF4,
// netCDF, the C++ runtime) while a benchmark runs.
#pragma once

#include <cstdint>

namespace bench {

// False when the counter is compiled out (sanitizer builds bring their own
// allocator); allocations() then stays 0.
bool alloc_counting();

// Allocations (malloc, calloc, realloc, aligned forms, operator new) so far.
uint64_t allocations();

}  // namespace bench
