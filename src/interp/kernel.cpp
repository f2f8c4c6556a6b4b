// PLACEHOLDER: replaced by the room's implementation.
#include "getanc.h"
extern "C" {
void dataintp_(const float *, const float *, const float *, const float *, const double *, const float *, const double *, const int32_t *, const int32_t *, const float *, const float *, const int32_t *, float *, float *, float *, int32_t *, const int32_t *, const int32_t *) {}
void spaceint_(const float *, const float *, const float *, const float *, const int32_t *, const int32_t *, const float *, const float *, float *, int32_t *) {}
void timeint_(const float *, const float *, const double *, const double *, const int32_t *, const int32_t *, const float *, const float *, float *, float *, const int32_t *, const int32_t *) {}
}
