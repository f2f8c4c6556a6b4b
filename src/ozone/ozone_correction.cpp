// PLACEHOLDER: replaced by the room's implementation.
#include "getanc.h"
extern "C" {
int32_t corr_oz(const char *, int16_t *, const uint8_t *, const int32_t *, int16_t, int16_t, int32_t) { return -1; }
}
