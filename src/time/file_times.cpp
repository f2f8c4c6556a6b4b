// PLACEHOLDER: replaced by the room's implementation.
#include "getanc.h"
extern "C" {
int32_t anc_get_time(const char *, double *, double *) { return -1; }
}
