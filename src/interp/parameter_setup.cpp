// PLACEHOLDER: replaced by the room's implementation.
#include "getanc.h"
extern "C" {
void interpolate(int16_t, int16_t, const float *, const float *, const void *, const void *, double, double, float, float, const uint8_t *, const uint8_t *, float *, float *, int32_t *) {}
}
