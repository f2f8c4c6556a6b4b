// Message channels shared by every room: the ERR_MSG writer and the
// "<source file>, <line>" prefixed lines on standard output.
#pragma once

#include <cstdio>

namespace getanc {

// Formats "op: text" into ERR_MSG, bounded and NUL-terminated; replaces the
// previous contents.
void set_err(const char *op, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace getanc

// Prints fmt on standard output after "<source file>, <line> ", the prefix of the
// ozone routines' E:/I: lines. __FILE__ is relative to the source tree (the build
// maps the prefix away).
#define GETANC_SRC_PRINTF(fmt, ...) \
    std::printf("%s, %d " fmt, __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// An E: line of the ozone routines that is also the failure's cause: prints
// "<source file>, <line> E: <text>\n" on standard output and writes "op: <text>"
// into ERR_MSG.
#define GETANC_SRC_ERROR(op, fmt, ...)                                      \
    do {                                                                     \
        getanc::set_err(op, fmt __VA_OPT__(, ) __VA_ARGS__);                 \
        std::printf("%s, %d E: " fmt "\n", __FILE__, __LINE__ __VA_OPT__(, ) \
                    __VA_ARGS__);                                            \
    } while (0)
