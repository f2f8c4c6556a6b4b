// PLACEHOLDER: replaced by the room's implementation.
#include "getanc.h"
extern "C" {
int32_t read_climatology(const char *, int16_t, int16_t, int32_t *, float *, float *, void *) { return -1; }
int32_t get_clim_data(int32_t, int32_t, int16_t, int16_t, int32_t *, float *, float *, void *) { return -1; }
}
