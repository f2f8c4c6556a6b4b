// Takes the place of the library's weak allocateMemory in a test program and records
// every block asked for, in order: its name, its size and the block itself. The
// blocks are zeroed and never freed. Include from one translation unit of a program.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "getanc.h"

namespace testsupport {

struct Allocation {
    std::string name;
    std::size_t size;
    void *block;
};
inline std::vector<Allocation> g_allocations;

}  // namespace testsupport

extern "C" void *allocateMemory(size_t size, const char *name) {
    void *p = std::calloc(size == 0 ? 1 : size, 1);
    if (p == nullptr) std::abort();
    testsupport::g_allocations.push_back({name, size, p});
    return p;
}
