#include "common/messages.hpp"

#include <cstdarg>
#include <cstring>

#include "getanc.h"

extern "C" {
char ERR_MSG[GETANC_ERR_MSG_SIZE];
}

namespace getanc {

void set_err(const char *op, const char *fmt, ...) {
    char text[GETANC_ERR_MSG_SIZE];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The text is formatted first, so that an argument may be ERR_MSG itself.
    std::size_t n = 0;
    auto append = [&n](const char *s) {
        while (*s != '\0' && n + 1 < sizeof ERR_MSG) ERR_MSG[n++] = *s++;
    };
    append(op);
    append(": ");
    append(text);
    ERR_MSG[n] = '\0';
}

}  // namespace getanc
