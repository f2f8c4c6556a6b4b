// The importer's one error type: a message for the user, naming the input, the
// variable or the unit at fault.
#pragma once

#include <stdexcept>

namespace importer {

struct ImportError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace importer
