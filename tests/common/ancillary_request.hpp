// One get_ancillary call over a list of points, with what it returned and printed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "getanc.h"
#include "test_support.hpp"

namespace testsupport {

struct AncillaryResult {
    int32_t rc = -9;
    std::string printed;
    std::vector<float> values, uncert;
    std::vector<int16_t> qc;
};

// Asks get_ancillary for parm at the (lat, lon) points on `day` of `year` at `msec`,
// the outputs pre-set to -1 (values, uncertainties) and -9 (flags) so that a slot the
// library leaves alone shows.
inline AncillaryResult request_points(const std::vector<std::pair<float, float>> &pts,
                                      int16_t year, int16_t day, int32_t msec,
                                      const std::string &f1, const std::string &f2,
                                      const std::string &f3, const std::string &corr,
                                      int16_t parm) {
    std::vector<float> lat, lon;
    for (auto [a, b] : pts) lat.push_back(a), lon.push_back(b);
    AncillaryResult r;
    const auto n = static_cast<int16_t>(pts.size());
    r.values.assign(n, -1);
    r.uncert.assign(n, -1);
    r.qc.assign(n, -9);
    r.printed = capture_stdout([&] {
        r.rc = get_ancillary(lat.data(), lon.data(), n, year, day, day, msec, f1.c_str(),
                             f2.c_str(), f3.c_str(), corr.c_str(), parm, r.values.data(),
                             r.uncert.data(), r.qc.data());
    });
    return r;
}

}  // namespace testsupport
