// Calls of get_ancillary for any number of points, with the library's messages
// kept off standard output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "options.hpp"

namespace cli {

// While alive, everything written to file descriptor 1 (the library prints its
// messages there) is collected; finish() restores standard output and copies
// what was collected to standard error, ending it with a newline.
class LibraryOutput {
public:
    LibraryOutput();
    ~LibraryOutput();
    LibraryOutput(const LibraryOutput &) = delete;
    LibraryOutput &operator=(const LibraryOutput &) = delete;
    // Restores fd 1 and returns what the library printed (also sent to stderr
    // when `relay`).
    std::string finish(bool relay = true);

private:
    int saved_ = -1;
    std::FILE *sink_ = nullptr;
    bool active_ = false;
};

struct Samples {
    std::vector<float> value, uncert;
    std::vector<int16_t> flag;
};

// get_ancillary takes at most 32767 points per call (npts is int16).
inline constexpr std::size_t kMaxPointsPerCall = 32767;

// Samples the request at every point, kMaxPointsPerCall at a time. The library's
// messages go to standard error (or into *messages when given). False when a call
// returned -1; out then holds the points done before it.
bool sample_points(const Request &req, const std::vector<float> &lat,
                   const std::vector<float> &lon, Samples &out, std::string *messages = nullptr);

}  // namespace cli
