// Messages printed by the reader process, emitted here on the stream it
// printed them on.
#include <cstdio>

#include "common/messages.hpp"

namespace getanc {

void forward_message(int stream, const char *text, std::size_t len) {
    std::fwrite(text, 1, len, stream == 2 ? stderr : stdout);
}

}  // namespace getanc
