// The files that get_ancillary needs for one observation. Near-real-time grids:
// the latest file at or before the time, the next one and the one after. Daily
// ozone: the day before, the day and the day after. At the archive's edges and
// beside gaps, the one file nearest the time when it lies within the maximum
// distance; beyond it the climatology, with the reason.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "archive_internal.hpp"
#include "getanc.h"

namespace archive {

namespace {

// Decides which indexed files serve one parameter at one time, and puts the decision into words.
// choose runs pick_files, which works purely on record pointers and a reason code, and then
// describe or, when nothing serves, failure_text. The reason code carries the outcome between the
// two halves, so a new code needs its text as well. The search relies on near-real-time files
// sorted by start time. The array is indexed by parameter code.
const char *const kParmNames[6] = {"z_wind", "m_wind", "press", "p_water", "ozone", "rel_hum"};

// Limits are kept in days but shown in hours: 0.5 becomes "12 h".
std::string hours(double days) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g h", days * 24.0);
    return buf;
}

double max_days(const FileRecord &f, const Options &opt) {
    return f.kind == GETANC_KIND_DAILY_OZONE ? opt.max_ozone_days : opt.max_grid_days;
}

bool fallback(const ParmFiles &files, Reason why, Pick &out, bool daily = false, double gap_hours = 0) {
    out = Pick{files.climatology, nullptr, nullptr, true, why, daily};
    out.gap_hours = gap_hours;
    return files.climatology != nullptr;
}

// Why near-real-time files did not serve.
std::string fallback_text(const Pick &p, int parm, const Options &opt) {
    const std::string g = hours(p.daily ? opt.max_ozone_days : opt.max_grid_days);
    switch (p.reason) {
    case Reason::NoNrtForParm: return std::string("no near-real-time file holds ") + kParmNames[parm];
    case Reason::BeforeArchive:
        return "before the archive: the first near-real-time file is more than " + g + " after the time";
    case Reason::AfterArchive:
        return "after the archive: the last near-real-time file is more than " + g + " before the time";
    case Reason::InGap:
        return "in a gap of " + hours(p.gap_hours / 24.0) + " between near-real-time files, both more than " + g +
               " from the time";
    default: return "";
    }
}

// The one file nearest the time: `before` (the latest at or before it, whose
// range ends before it) or `next` (the first after it), each when within its
// maximum distance; the nearer of the two, the earlier on a tie. Its neighbour
// is the file next to it on the side away from the time, or, where there is
// none (the time in a gap before the archive's last file, say), the file on
// the time's side.
bool nearest(const ParmFiles &files, const std::vector<const FileRecord *> &nrt, std::size_t before_at, bool has_before,
             double t, const Options &opt, Pick &out) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::size_t next_at = has_before ? before_at + 1 : 0;
    const FileRecord *before = has_before ? nrt[before_at] : nullptr;
    const FileRecord *next = next_at < nrt.size() ? nrt[next_at] : nullptr;
    const double db = before ? std::max(0.0, t - before->end_jd) : inf;
    const double da = next ? next->start_jd - t : inf;
    const bool before_ok = before && db <= max_days(*before, opt);
    const bool next_ok = next && da <= max_days(*next, opt);
    if (before_ok && (!next_ok || db <= da)) {
        out = Pick{before, before, before, false, Reason::Nearest, before->kind == GETANC_KIND_DAILY_OZONE};
        out.neighbour = before_at > 0 ? nrt[before_at - 1] : next;
        out.hours = db * 24.0;
        return true;
    }
    if (next_ok) {
        out = Pick{next, next, next, false, Reason::Nearest, next->kind == GETANC_KIND_DAILY_OZONE};
        out.neighbour = next_at + 1 < nrt.size() ? nrt[next_at + 1] : before;
        out.hours = -da * 24.0;
        return true;
    }
    const bool daily = (before ? before : next)->kind == GETANC_KIND_DAILY_OZONE;
    if (!before) return fallback(files, Reason::BeforeArchive, out, daily);
    if (!next) return fallback(files, Reason::AfterArchive, out, daily);
    return fallback(files, Reason::InGap, out, daily, (next->start_jd - before->end_jd) * 24.0);
}

}  // namespace

int32_t nrt_kind(uint32_t parms, double start_jd, double end_jd) {
    return parms == (1u << GETANC_OZONE) && end_jd - start_jd >= 0.5 ? GETANC_KIND_DAILY_OZONE : GETANC_KIND_NRT_GRID;
}

bool pick_files(const ParmFiles &files, double t, const Options &opt, Pick &out) {
    const auto &nrt = files.nrt;
    if (nrt.empty()) {
        if (files.climatology == nullptr) {
            out = Pick{};
            return false;
        }
        return fallback(files, Reason::NoNrtForParm, out);
    }
    // First file starting after t; the one before it is the latest at or before t.
    const auto after = std::upper_bound(nrt.begin(), nrt.end(), t,
                                        [](double v, const FileRecord *f) { return v < f->start_jd; });
    if (after == nrt.begin()) return nearest(files, nrt, 0, false, t, opt, out);
    const std::size_t a = static_cast<std::size_t>(after - nrt.begin()) - 1;
    const FileRecord &fa = *nrt[a];
    const FileRecord *next = a + 1 < nrt.size() ? nrt[a + 1] : nullptr;
    if (fa.kind == GETANC_KIND_DAILY_OZONE) {
        const double max = opt.max_ozone_days;
        // The day covers the time, or the next day follows within reach: the
        // neighbouring days only, a day further away stands in for nothing.
        if (t <= fa.end_jd || (next != nullptr && next->start_jd - fa.start_jd <= max)) {
            const FileRecord *before = a > 0 ? nrt[a - 1] : nullptr;
            const bool no_before = before == nullptr || fa.start_jd - before->start_jd > max;
            const bool no_after = next == nullptr || next->start_jd - fa.start_jd > max;
            out = Pick{no_before ? &fa : before, &fa, no_after ? &fa : next, false,
                       no_before && no_after ? Reason::DailyAlone
                       : no_before           ? Reason::DailyNoBefore
                       : no_after            ? Reason::DailyNoAfter
                                             : Reason::Daily,
                       true};
            return true;
        }
        return nearest(files, nrt, a, true, t, opt, out);
    }
    const double max = opt.max_grid_days;
    if (t - fa.start_jd <= max && next != nullptr && next->start_jd - t <= max) {
        const FileRecord *third = a + 2 < nrt.size() ? nrt[a + 2] : nullptr;
        out = Pick{&fa, next, third ? third : next, false, third ? Reason::NrtTriple : Reason::NrtTripleNoThird};
        return true;
    }
    return nearest(files, nrt, a, true, t, opt, out);
}

Choice describe(const Pick &p, int parm, const Options &opt) {
    Choice c;
    c.climatology = p.climatology;
    c.file1 = p.f1 ? p.f1->path : "";
    if (p.climatology) {
        c.reason = "climatology: " + fallback_text(p, parm, opt);
        return c;
    }
    c.file2 = p.f2->path;
    c.file3 = p.f3->path;
    const std::string nrt = "near-real-time: the latest file at or before the time, the next and the one after";
    const std::string daily = "daily ozone: the day before, the day and the day after";
    switch (p.reason) {
    case Reason::NrtTriple: c.reason = nrt; break;
    case Reason::NrtTripleNoThird: c.reason = nrt + "; no file after the next: the next in its place"; break;
    case Reason::Nearest:
        c.reason = std::string("near-real-time, nearest file: no second file within ") +
                   hours(p.daily ? opt.max_ozone_days : opt.max_grid_days) + " around the time; uncertainty: " +
                   (p.neighbour ? "the change from " + p.neighbour->path : std::string("unknown (no file beside it)"));
        break;
    case Reason::Daily: c.reason = daily; break;
    case Reason::DailyNoBefore: c.reason = daily + "; no day before: the day itself in its place"; break;
    case Reason::DailyNoAfter: c.reason = daily + "; no day after: the day itself in its place"; break;
    case Reason::DailyAlone:
        c.reason = daily + "; no day before: the day itself in its place; no day after: the day itself in its place";
        break;
    default: break;
    }
    return c;
}

std::string failure_text(const Pick &p, int parm, const Options &opt) {
    if (p.reason == Reason::NoFileAtAll) return std::string("the index holds no file with ") + kParmNames[parm];
    return fallback_text(p, parm, opt) + ", and no climatology in the index holds " + kParmNames[parm];
}

std::string nearest_distance_text(double hours) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "; the time %.6g h %s the file", std::fabs(hours), hours < 0 ? "before" : "after");
    return buf;
}

int32_t tier_of_pick(const Pick &pick) {
    return pick.climatology ? GETANC_TIER_CLIMATOLOGY
                            : pick.reason == Reason::Nearest ? GETANC_TIER_NRT_NEAREST : GETANC_TIER_NRT;
}

}  // namespace archive
