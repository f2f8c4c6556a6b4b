// PLACEHOLDER: replaced by the room's implementation.
#include "getanc.h"
extern "C" {
int32_t ck_files_in_buf(int16_t, int16_t, const char *, const char *, int16_t, int16_t *, int16_t *) { return -1; }
}
