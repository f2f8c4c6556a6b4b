// The files that get_ancillary needs for one observation. Near-real-time grids:
// the latest file at or before the time, the next one and the one after. Daily
// ozone: the day before, the day and the day after. The climatology when no
// near-real-time file lies within the maximum distance, with the reason.
#include <algorithm>
#include <cstdio>
#include <string>

#include "archive_internal.hpp"
#include "getanc.h"

namespace archive {

namespace {

const char *const kParmNames[6] = {"z_wind", "m_wind", "press", "p_water", "ozone", "rel_hum"};

std::string hours(double days) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g h", days * 24.0);
    return buf;
}

bool fallback(const ParmFiles &files, int parm, const std::string &why_nrt, Choice &out, std::string &why) {
    if (files.climatology == nullptr) {
        why = why_nrt + ", and no climatology in the index holds " + kParmNames[parm];
        return false;
    }
    out = Choice{files.climatology->path, "", "", true, "climatology: " + why_nrt};
    return true;
}

}  // namespace

bool choose(const ParmFiles &files, int parm, double t, const Options &opt, Choice &out, std::string &why) {
    const auto &nrt = files.nrt;
    if (nrt.empty() && files.climatology == nullptr) {
        why = std::string("the index holds no file with ") + kParmNames[parm];
        return false;
    }
    // First file starting after t; the one before it is the latest at or before t.
    const auto after = std::upper_bound(nrt.begin(), nrt.end(), t,
                                        [](double v, const FileRecord *f) { return v < f->start_jd; });
    if (after == nrt.begin()) {
        return fallback(files, parm,
                        nrt.empty() ? std::string("no near-real-time file holds ") + kParmNames[parm]
                                    : std::string("no near-real-time file at or before the time"),
                        out, why);
    }
    const std::size_t a = static_cast<std::size_t>(after - nrt.begin()) - 1;
    const FileRecord &fa = *nrt[a];
    const bool daily = fa.kind == GETANC_KIND_DAILY_OZONE;
    const double max = daily ? opt.max_ozone_days : opt.max_grid_days;
    if (t - fa.start_jd > max) {
        return fallback(files, parm,
                        "the latest near-real-time file at or before the time is more than " + hours(max) +
                            " before it",
                        out, why);
    }
    const FileRecord *next = a + 1 < nrt.size() ? nrt[a + 1] : nullptr;
    if (daily) {
        // Neighbouring days only: a day further away stands in for nothing.
        const FileRecord *before = a > 0 ? nrt[a - 1] : nullptr;
        std::string note;
        if (before == nullptr || fa.start_jd - before->start_jd > max) {
            before = &fa;
            note += "; no day before: the day itself in its place";
        }
        if (next == nullptr || next->start_jd - fa.start_jd > max) {
            next = &fa;
            note += "; no day after: the day itself in its place";
        }
        out = Choice{before->path, fa.path, next->path, false, "daily ozone: the day before, the day and the day after" + note};
        return true;
    }
    if (next != nullptr && next->start_jd - t <= max) {
        const FileRecord *third = a + 2 < nrt.size() ? nrt[a + 2] : next;
        out = Choice{fa.path, next->path, third->path, false,
                     std::string("near-real-time: the latest file at or before the time, the next and the one after") +
                         (third == next ? "; no file after the next: the next in its place" : "")};
        return true;
    }
    if (t <= fa.end_jd) {
        out = Choice{fa.path, fa.path, fa.path, false,
                     "near-real-time: the one file covering the time (no next file within " + hours(max) + ")"};
        return true;
    }
    return fallback(files, parm,
                    next == nullptr ? std::string("no near-real-time file after the time")
                                    : "the next near-real-time file is more than " + hours(max) + " after the time",
                    out, why);
}

}  // namespace archive
