// PLACEHOLDER: replaced by the room's implementation.
#include "getanc.h"
extern "C" {
int32_t set_files(int16_t, int16_t, int16_t, int16_t, int32_t, const char *, const char *, const char *, char *, char *, time_offset *, time_offset *, int32_t *) { return -1; }
int32_t check_on_TOMS(int16_t, const char *, const char *, const char *, const char *, const char *, double, double, double, double, double, double, double, time_offset *, time_offset *) { return -1; }
}
