// The exported listing of a source file (getanc_source_*): what each library
// parameter comes from in it (variables, conversion, grid, time steps) or why
// it cannot be given, for an index of time steps and for provenance. A thin C
// face over sources::Source; no netCDF, ecCodes or HDF4 header.
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "common/guard.hpp"
#include "common/locks.hpp"
#include "common/messages.hpp"
#include "getanc.h"
#include "front/sample_steps.hpp"
#include "sources/source.hpp"

// The handle given to C callers, sole owner of its source. getanc_source_open fills src before it
// returns a handle, so the calls below check only the handle for null and then use src unchecked.
struct getanc_source {
    std::unique_ptr<getanc::sources::Source> src;
};

namespace {

using getanc::sources::Source;
using getanc::sources::SourceGrid;

// Parameter codes run from 0 to 5; -1 and 6 are both refused before the source is asked.
bool parameter_ok(int16_t parm) { return parm >= 0 && parm < 6; }

// Null stands for three cases alike: no handle, a code out of range, or a parameter this source
// has no grid for. getanc_source_has tells the last one from the others.
const SourceGrid *grid_of(const getanc_source *s, int16_t parm) {
    if (s == nullptr || !parameter_ok(parm)) return nullptr;
    return s->src->grid_of(parm);
}

// A failure of a listing call as the classic calls keep theirs: category and
// getanc_last_message (and ERR_MSG), under the classic lock since they are the
// default context's.
void fail(getanc::Category category, const std::string &why) {
    const getanc::ClassicLock classic;
    // The reason goes through "%s" because it can hold a file name, whose percent signs would
    // otherwise be read as conversions.
    getanc::set_err(category, "getanc_source_open", "%s", why.c_str());
}

}  // namespace

extern "C" GETANC_API getanc_source *getanc_source_open(const char *path, int pressure_choice) {
    // An exception such as a failed allocation ends here as a null handle, since it must not cross
    // into C callers.
    return getanc::guarded<getanc_source *>("getanc_source_open", nullptr, [&]() -> getanc_source * {
        if (path == nullptr || path[0] == '\0') {
            fail(getanc::Category::BadArgument, "no file name given");
            return nullptr;
        }
        getanc::sources::OpenOptions options;
        // Checked before the file is opened, so an unknown code is reported as a bad argument even
        // when the file could not be opened either.
        if (!getanc::front::pressure_choice_of(pressure_choice, &options.pressure)) {
            fail(getanc::Category::BadArgument,
                 std::string(path) + ": unknown pressure choice " + std::to_string(pressure_choice));
            return nullptr;
        }
        std::string why;
        auto src = getanc::sources::open_source(path, options, &why);
        if (!src) {
            fail(getanc::Category::Open, why);
            return nullptr;
        }
        // Until the move, the local src still owns the source, so it is released if this
        // allocation throws.
        auto *s = new getanc_source;
        s->src = std::move(src);
        return s;
    });
}

// Deleting null does nothing; otherwise the source is destroyed along with its handle.
extern "C" GETANC_API void getanc_source_close(getanc_source *src) { delete src; }

extern "C" GETANC_API const char *getanc_source_form(const getanc_source *src) {
    if (src == nullptr) return nullptr;
    return getanc::sources::form_name(src->src->form());
}

extern "C" GETANC_API const char *getanc_source_product(const getanc_source *src) {
    return src == nullptr ? nullptr : src->src->product().c_str();
}

extern "C" GETANC_API const char *getanc_source_pressure_taken(const getanc_source *src) {
    return src == nullptr ? nullptr : src->src->pressure_taken().c_str();
}

// Gives 1 with a grid, 0 without one, and -1 when the question itself is invalid, so the result is
// not a plain truth value.
extern "C" GETANC_API int getanc_source_has(const getanc_source *src, int16_t parm_flag) {
    if (src == nullptr || !parameter_ok(parm_flag)) return -1;
    return src->src->grid_of(parm_flag) != nullptr ? 1 : 0;
}

extern "C" GETANC_API const char *getanc_source_reason(const getanc_source *src, int16_t parm_flag) {
    // Null also answers for a parameter that is available, as there is then no reason to give.
    if (src == nullptr || !parameter_ok(parm_flag) || src->src->grid_of(parm_flag) != nullptr)
        return nullptr;
    for (const auto &u : src->src->unavailable())
        if (u.parameter == parm_flag) return u.reason.c_str();
    // Neither a grid nor a recorded reason: the caller gets null here too.
    return nullptr;
}

extern "C" GETANC_API const char *getanc_source_variables(const getanc_source *src, int16_t parm_flag) {
    const SourceGrid *g = grid_of(src, parm_flag);
    return g == nullptr ? nullptr : g->variables.c_str();
}

extern "C" GETANC_API const char *getanc_source_conversion(const getanc_source *src, int16_t parm_flag) {
    const SourceGrid *g = grid_of(src, parm_flag);
    return g == nullptr ? nullptr : g->how.c_str();
}

extern "C" GETANC_API int getanc_source_grid_of(const getanc_source *src, int16_t parm_flag,
                                                getanc_source_grid *grid) {
    const SourceGrid *g = grid_of(src, parm_flag);
    // On -1 the caller's struct is left as it was.
    if (g == nullptr || grid == nullptr) return -1;
    *grid = {g->grid.rows, g->grid.cols, g->grid.sw_lat, g->grid.sw_lon, g->grid.lat_step, g->grid.lon_step};
    return 0;
}

// -1 means no grid, which keeps it apart from 0, a grid without steps.
extern "C" GETANC_API int64_t getanc_source_step_count(const getanc_source *src, int16_t parm_flag) {
    const SourceGrid *g = grid_of(src, parm_flag);
    return g == nullptr ? -1 : static_cast<int64_t>(g->steps.size());
}

extern "C" GETANC_API int getanc_source_step_at(const getanc_source *src, int16_t parm_flag, int64_t index,
                                             getanc_source_step *step) {
    const SourceGrid *g = grid_of(src, parm_flag);
    // With 4 steps, index 3 is the last one accepted; 4 and -1 both fail and leave step unwritten.
    // The null test on g comes first because the size is read through it.
    if (g == nullptr || step == nullptr || index < 0 || static_cast<uint64_t>(index) >= g->steps.size())
        return -1;
    const auto &t = g->steps[static_cast<std::size_t>(index)];
    step->valid_time = t.valid_time;
    step->lead_seconds = t.lead_seconds;
    step->kind = t.kind == getanc::sources::StepKind::Forecast ? GETANC_STEP_FORECAST : GETANC_STEP_ANALYSIS;
    // A tier that is neither final nor provisional is reported as unknown, whereas above any kind
    // but forecast counts as analysis.
    step->tier = t.tier == getanc::sources::Tier::Final         ? GETANC_TIER_FINAL
                 : t.tier == getanc::sources::Tier::Provisional ? GETANC_TIER_PROVISIONAL
                                                                : GETANC_TIER_UNKNOWN;
    step->expver = t.expver;
    return 0;
}
