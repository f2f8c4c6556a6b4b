// PLACEHOLDER: replaced by the room's implementation.
#include "getanc.h"
extern "C" {
void gregor(int16_t, int16_t, int16_t *m, int16_t *d) { *m = 0; *d = 0; }
void julian_(const double *, double *j) { *j = 0; }
}
