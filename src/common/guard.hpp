// Keeps C++ exceptions from crossing the C boundary.
#pragma once

#include <exception>
#include <new>

#include "common/messages.hpp"

namespace getanc {

// Runs body(); an exception becomes `failed` with a message in ERR_MSG under op.
template <class R, class F>
R guarded(const char *op, R failed, F &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        set_err(Category::Memory, op, "out of memory");
    } catch (const std::exception &e) {
        set_err(Category::Internal, op, "%s", e.what());
    } catch (...) {
        set_err(Category::Internal, op, "unexpected failure");
    }
    return failed;
}

// For operations without a result.
template <class F>
void guarded_void(const char *op, F &&body) noexcept {
    guarded<int>(op, 0, [&] { body(); return 0; });
}

}  // namespace getanc
