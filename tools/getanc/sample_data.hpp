// A consistent synthetic sample set of ancillary files, written with the fixture
// writer: a climatology, near-real-time meteorological files 6 hours apart, three
// daily TOMS ozone files and an ozone correction file.
#pragma once

#include <string>
#include <vector>

namespace cli {

struct SampleSet {
    std::string dir;
    int year = 2004;
    int day = 200;                     // the day of the near-real-time files
    std::string climatology;           // all six parameters, twelve months
    std::vector<std::string> met;      // 00, 06, 12, 18 h of `day`, 00 h of day + 1
    std::vector<std::string> ozone;    // days day - 1, day, day + 1 (the first 288 longitudes)
    std::string ozone_correction;
    // One line per file, for people.
    std::vector<std::string> listing;
};

// Writes the set into dir (created when missing). resolution_quarter writes the
// meteorological near-real-time grids at 0.25 degree (721 x 1440) instead of 1
// degree; the climatology and ozone stay at 1 degree. Throws on failure.
SampleSet write_sample_set(const std::string &dir, bool resolution_quarter);

}  // namespace cli
