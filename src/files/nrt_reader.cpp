// PLACEHOLDER: replaced by the room's implementation.
#include "getanc.h"
extern "C" {
int32_t read_NRT(const char *, const char *, const char *, int16_t, int16_t, int32_t *, float *, float *, void *, void *, uint8_t *, uint8_t *) { return -1; }
int32_t get_NRT_data(int32_t, int32_t, const char *, int16_t, int32_t *, float *, float *, void *, uint8_t *) { return -1; }
void resiz_anc(int16_t *, uint8_t *, int32_t, int32_t, int32_t, const float *, const float *) {}
}
