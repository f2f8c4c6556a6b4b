// PLACEHOLDER: replaced by the room's implementation.
#include "getanc.h"
extern "C" {
void extract_data_pts(int16_t, int16_t, int16_t, const float *, const float *, const float *, double, double, double, double, const float *, const int32_t *, const uint8_t *, const uint8_t *, const void *, const void *, int32_t, float *, float *, int16_t *, float *, float *) {}
}
