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

// Fills out even when there is no climatology and the result is false, because failure_text needs
// the reason and the daily flag.
bool fallback(const ParmFiles &files, Reason why, Pick &out, bool daily = false) {
    out = Pick{files.climatology, nullptr, nullptr, true, why, daily};
    return files.climatology != nullptr;
}

// Why near-real-time files did not serve.
std::string fallback_text(Reason r, bool daily, int parm, const Options &opt) {
    const std::string g = hours(daily ? opt.max_ozone_days : opt.max_grid_days);
    switch (r) {
    case Reason::NoNrtForParm: return std::string("no near-real-time file holds ") + kParmNames[parm];
    case Reason::NoneBefore: return "no near-real-time file at or before the time";
    case Reason::TooFarBefore:
        return "the latest near-real-time file at or before the time is more than " + g + " before it";
    case Reason::NoneAfter: return "no near-real-time file after the time";
    case Reason::TooFarAfter: return "the next near-real-time file is more than " + g + " after the time";
    default: return "";
    }
}

}  // namespace

bool pick_files(const ParmFiles &files, double t, const Options &opt, Pick &out) {
    const auto &nrt = files.nrt;
    // The default Pick carries Reason::NoFileAtAll, which tells an empty index apart from a
    // fallback that found no climatology.
    if (nrt.empty() && files.climatology == nullptr) {
        out = Pick{};
        return false;
    }
    // First file starting after t; the one before it is the latest at or before t.
    const auto after = std::upper_bound(nrt.begin(), nrt.end(), t,
                                        [](double v, const FileRecord *f) { return v < f->start_jd; });
    if (after == nrt.begin()) return fallback(files, nrt.empty() ? Reason::NoNrtForParm : Reason::NoneBefore, out);
    // With starts 10.0, 10.25 and 10.5 and t = 10.3, after points at 10.5 and a is 1, the file
    // starting at 10.25. The subtraction cannot wrap, as after == begin has already returned.
    const std::size_t a = static_cast<std::size_t>(after - nrt.begin()) - 1;
    const FileRecord &fa = *nrt[a];
    const bool daily = fa.kind == GETANC_KIND_DAILY_OZONE;
    const double max = daily ? opt.max_ozone_days : opt.max_grid_days;
    // A file exactly at the limit still serves; only a greater distance falls back.
    if (t - fa.start_jd > max) return fallback(files, Reason::TooFarBefore, out, daily);
    const FileRecord *next = a + 1 < nrt.size() ? nrt[a + 1] : nullptr;
    if (daily) {
        // Neighbouring days only: a day further away stands in for nothing.
        const FileRecord *before = a > 0 ? nrt[a - 1] : nullptr;
        // Measured between the starts of the files, not from t. With a limit of 1 day, a neighbour
        // starting one day away is accepted and one two days away is replaced by the day itself.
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
    // Here the distance runs from t to the next start. Only the next file is held to the limit;
    // the third is taken at whatever distance it lies.
    if (next != nullptr && next->start_jd - t <= max) {
        const FileRecord *third = a + 2 < nrt.size() ? nrt[a + 2] : nullptr;
        out = Pick{&fa, next, third ? third : next, false, third ? Reason::NrtTriple : Reason::NrtTripleNoThird};
        return true;
    }
    // Without a next file in reach, one file serves alone only if its own time range still
    // includes t; it then fills all three places.
    if (t <= fa.end_jd) {
        out = Pick{&fa, &fa, &fa, false, Reason::NrtSingle};
        return true;
    }
    return fallback(files, next == nullptr ? Reason::NoneAfter : Reason::TooFarAfter, out);
}

Choice describe(const Pick &p, int parm, const Options &opt) {
    Choice c;
    c.climatology = p.climatology;
    // f1 may be null only in a climatology pick that found no climatology.
    c.file1 = p.f1 ? p.f1->path : "";
    if (p.climatology) {
        c.reason = "climatology: " + fallback_text(p.reason, p.daily, parm, opt);
        return c;
    }
    // No null test is needed: a pick without climatology that pick_files accepted has all three
    // files set.
    c.file2 = p.f2->path;
    c.file3 = p.f3->path;
    const std::string nrt = "near-real-time: the latest file at or before the time, the next and the one after";
    const std::string daily = "daily ozone: the day before, the day and the day after";
    switch (p.reason) {
    case Reason::NrtTriple: c.reason = nrt; break;
    case Reason::NrtTripleNoThird: c.reason = nrt + "; no file after the next: the next in its place"; break;
    case Reason::NrtSingle:
        c.reason = "near-real-time: the one file covering the time (no next file within " + hours(opt.max_grid_days) + ")";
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
    // Handled apart because fallback_text has no words for this reason.
    if (p.reason == Reason::NoFileAtAll) return std::string("the index holds no file with ") + kParmNames[parm];
    return fallback_text(p.reason, p.daily, parm, opt) + ", and no climatology in the index holds " + kParmNames[parm];
}

// Only one output is written: out on success, why on failure.
bool choose(const ParmFiles &files, int parm, double t, const Options &opt, Choice &out, std::string &why) {
    Pick p;
    if (!pick_files(files, t, opt, p)) {
        why = failure_text(p, parm, opt);
        return false;
    }
    out = describe(p, parm, opt);
    return true;
}

}  // namespace archive
