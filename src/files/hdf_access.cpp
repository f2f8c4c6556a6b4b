// PLACEHOLDER: replaced by the room's implementation.
#include "getanc.h"
extern "C" {
int32_t openHDF(const char *, int32_t *, int32_t *) { return -1; }
int32_t closeHDF(int32_t, int32_t) { return -1; }
int32_t rdancattr(int32_t, const char *, void *) { return -1; }
int32_t rdlatlon(int32_t, const int32_t *, float *, float *) { return -1; }
int32_t get_refs(int32_t, int32_t, int32_t, const char *, const char *, int32_t *, int32_t *, int32_t *, int32_t *) { return -1; }
}
