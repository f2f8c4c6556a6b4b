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
    std::snprintf(ERR_MSG, sizeof ERR_MSG, "%s: %s", op, text);
}

}  // namespace getanc
