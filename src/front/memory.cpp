// allocateMemory: the platform service from which the library takes its
// long-lived storage. The definition here is weak, so that a processing chain
// that links its own allocateMemory (in its program or in a library loaded
// before this one) gets its own instead.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "getanc.h"

extern "C" __attribute__((weak)) void *allocateMemory(size_t size, const char *name) {
    // calloc gives zero-filled memory aligned for any fundamental type, double
    // included; a zero size still yields a unique block.
    void *p = std::calloc(size == 0 ? 1 : size, 1);
    if (p == nullptr) {
        std::fprintf(stderr, "allocateMemory: cannot allocate %zu bytes for %s\n", size,
                     name != nullptr ? name : "(unnamed)");
        std::abort();
    }
    return p;
}
