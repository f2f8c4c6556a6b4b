// PLACEHOLDER: replaced by the room's implementation.
#include "getanc.h"
extern "C" {
int32_t get_ancillary(const float *, const float *, int16_t, int16_t, int16_t, int16_t, int32_t, const char *, const char *, const char *, const char *, int16_t, float *, float *, int16_t *) { return -1; }
int32_t get_ancillary_(const float *, const float *, int16_t, int16_t, int16_t, int16_t, int32_t, const char *, const char *, const char *, const char *, int16_t, float *, float *, int16_t *) { return -1; }
}
