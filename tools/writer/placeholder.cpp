// PLACEHOLDER: removed when the writer is built.
#include "writer.hpp"
