// getanc_version: the version of the loaded library, from the header it was
// built with.
#include "getanc.h"

extern "C" const char *getanc_version(void) { return GETANC_VERSION_STRING; }
