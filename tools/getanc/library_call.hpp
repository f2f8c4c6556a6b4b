// Calls of get_ancillary for any number of points, with the library's messages
// on standard error (through the library's message handler), never on standard
// output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "options.hpp"

namespace cli {

struct Samples {
    std::vector<float> value, uncert;
    std::vector<int16_t> flag;
};

// get_ancillary takes at most 32767 points per call (npts is int16).
inline constexpr std::size_t kMaxPointsPerCall = 32767;

// Samples the request at every point, kMaxPointsPerCall at a time. The library's
// messages, as req.verbosity chooses, go to standard error one line each (or
// into *messages when given). False when a call
// returned -1; out then holds the points done before it.
bool sample_points(const Request &req, const std::vector<float> &lat,
                   const std::vector<float> &lon, Samples &out, std::string *messages = nullptr);

}  // namespace cli
