// Allocation counter. The C allocation functions defined here interpose on
// glibc's for the whole process: the library's own calls to malloc go through
// the PLT and bind to the executable's definitions first. Each forwards to
// glibc's implementation through its __libc_ entry point. operator new and
// delete are replaced too, so that C++ allocations are counted once, whichever
// runtime path they take.
#include "alloc_count.hpp"

#include <cstddef>
#include <cstdlib>
#include <new>

#ifndef GETANC_BENCH_NO_ALLOC_HOOK

namespace {
uint64_t g_allocations = 0;
}  // namespace

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t n, std::size_t size);
void *__libc_realloc(void *p, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void *p);

void *malloc(std::size_t size) {
    ++g_allocations;
    return __libc_malloc(size);
}

void *calloc(std::size_t n, std::size_t size) {
    ++g_allocations;
    return __libc_calloc(n, size);
}

void *realloc(void *p, std::size_t size) {
    ++g_allocations;
    return __libc_realloc(p, size);
}

void free(void *p) { __libc_free(p); }

void *aligned_alloc(std::size_t alignment, std::size_t size) {
    ++g_allocations;
    return __libc_memalign(alignment, size);
}

void *memalign(std::size_t alignment, std::size_t size) {
    ++g_allocations;
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, std::size_t alignment, std::size_t size) {
    ++g_allocations;
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return 22;  // EINVAL
    void *p = __libc_memalign(alignment, size);
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}
}  // extern "C"

namespace {

void *counted_new(std::size_t size) {
    ++g_allocations;
    void *p = __libc_malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void *counted_new_aligned(std::size_t size, std::align_val_t al) {
    ++g_allocations;
    void *p = __libc_memalign(static_cast<std::size_t>(al), size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void *operator new(std::size_t size) { return counted_new(size); }
void *operator new[](std::size_t size) { return counted_new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    ++g_allocations;
    return __libc_malloc(size == 0 ? 1 : size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    ++g_allocations;
    return __libc_malloc(size == 0 ? 1 : size);
}
void *operator new(std::size_t size, std::align_val_t al) { return counted_new_aligned(size, al); }
void *operator new[](std::size_t size, std::align_val_t al) { return counted_new_aligned(size, al); }
void operator delete(void *p) noexcept { __libc_free(p); }
void operator delete[](void *p) noexcept { __libc_free(p); }
void operator delete(void *p, std::size_t) noexcept { __libc_free(p); }
void operator delete[](void *p, std::size_t) noexcept { __libc_free(p); }
void operator delete(void *p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { __libc_free(p); }

namespace bench {
bool alloc_counting() { return true; }
uint64_t allocations() { return g_allocations; }
}  // namespace bench

#else

namespace bench {
bool alloc_counting() { return false; }
uint64_t allocations() { return 0; }
}  // namespace bench

#endif
