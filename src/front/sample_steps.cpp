// getanc_sample_steps: values between two time steps of sources at each
// point's observation time, with the near-real-time kernel of the HDF4
// layout. The time distances are formed as the file choice forms them for two
// snapshot files (Julian dates of year, day and millisecond; |t - s| in
// double), so that the same two grids written as ancillary files give the same
// bits through getanc_sample. Grids are kept per (file, parameter, step) with
// the identity of the file they were read from. No netCDF, ecCodes or HDF4
// header.
#include "common/civil_days.hpp"
#include "front/sample_steps.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "common/guard.hpp"
#include "common/messages.hpp"
#include "front/context_call.hpp"
#include "getanc.h"
#include "interp/sampler.hpp"
#include "time/calendar.hpp"

namespace getanc::front {

// The sources opened for sampling and the grids read from them. A grid is of
// one (file, pressure choice, parameter, step) and of the identity the file had
// when its source was opened; a file whose identity changed has its source
// opened again and its grids dropped. The least recently used go beyond the
// limits: a matchup walks forward through the steps and needs two at a time.
class SourceGrids {
public:
    static constexpr std::size_t kMaxSources = 8;
    static constexpr std::size_t kMaxGrids = 12;

    struct Open {
        std::string path;
        int pressure = 0;
        std::unique_ptr<sources::Source> src;
        uint64_t used = 0;
    };
    struct Grid {
        std::string path;
        int pressure = 0;
        int16_t parm = 0;
        int64_t step = 0;
        files::FileIdentity id;
        files::GridRecord rec;
        int64_t valid_time = 0;
        std::vector<float> values;
        std::vector<uint8_t> qc;
        std::vector<float> lat;
        std::vector<float> lon;
        uint64_t used = 0;
    };

    // The source of path, opened again when the file's identity changed. Null
    // with *why naming the file.
    Open *source(const std::string &path, int pressure, std::string *why);
    // Step `step` of parm from `o`, read through `reads` unless held. Null with
    // the cause in ERR_MSG (read failures) or *why (arguments).
    Grid *grid(Open &o, const files::SourceReadOps &reads, int16_t parm, int64_t step, std::string *why);

    std::size_t grid_count() const { return grids_.size(); }

private:
    void drop_grids_of(const std::string &path, int pressure);
    std::vector<std::unique_ptr<Open>> open_;
    std::vector<std::unique_ptr<Grid>> grids_;
    uint64_t clock_ = 0;
};

void SourceGridsDeleter::operator()(SourceGrids *p) const { delete p; }

bool pressure_choice_of(int code, sources::PressureChoice *out) {
    switch (code) {
    case GETANC_PRESSURE_DEFAULT: *out = sources::PressureChoice::Default; return true;
    case GETANC_PRESSURE_SEA_LEVEL: *out = sources::PressureChoice::SeaLevel; return true;
    case GETANC_PRESSURE_SURFACE: *out = sources::PressureChoice::Surface; return true;
    default: return false;
    }
}

void SourceGrids::drop_grids_of(const std::string &path, int pressure) {
    std::erase_if(grids_, [&](const std::unique_ptr<Grid> &g) { return g->path == path && g->pressure == pressure; });
}

SourceGrids::Open *SourceGrids::source(const std::string &path, int pressure, std::string *why) {
    // The file as it is now; the source keeps the descriptor it was opened
    // with, so a file replaced or rewritten since is opened again.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        *why = path + ": cannot be opened: " + std::strerror(errno);
        return nullptr;
    }
    const files::FileIdentity now = files::identity_of(st);
    auto it = std::find_if(open_.begin(), open_.end(),
                           [&](const std::unique_ptr<Open> &o) { return o->path == path && o->pressure == pressure; });
    if (it != open_.end() && (*it)->src->identity() == now) {
        (*it)->used = ++clock_;
        return it->get();
    }
    if (it != open_.end()) {
        drop_grids_of(path, pressure);
        open_.erase(it);
    }
    sources::OpenOptions options;
    pressure_choice_of(pressure, &options.pressure);
    auto src = sources::open_source(path, options, why);
    if (!src) return nullptr;
    if (open_.size() >= kMaxSources) {
        auto lru = std::min_element(open_.begin(), open_.end(),
                                    [](const auto &a, const auto &b) { return a->used < b->used; });
        drop_grids_of((*lru)->path, (*lru)->pressure);
        open_.erase(lru);
    }
    auto o = std::make_unique<Open>();
    o->path = path;
    o->pressure = pressure;
    o->src = std::move(src);
    o->used = ++clock_;
    open_.push_back(std::move(o));
    return open_.back().get();
}

SourceGrids::Grid *SourceGrids::grid(Open &o, const files::SourceReadOps &reads, int16_t parm, int64_t step,
                                     std::string *why) {
    const sources::SourceGrid *sg = o.src->grid_of(parm);
    if (sg == nullptr) {
        *why = o.path + ": " + sources::parameter_name(parm) + " is not given by this file";
        for (const auto &u : o.src->unavailable())
            if (u.parameter == parm) *why = u.reason;
        return nullptr;
    }
    if (step < 0 || static_cast<uint64_t>(step) >= sg->steps.size()) {
        *why = o.path + ": " + sources::parameter_name(parm) + " has no time step " + std::to_string(step) +
               " (it has " + std::to_string(sg->steps.size()) + ")";
        return nullptr;
    }
    for (auto &g : grids_) {
        if (g->path == o.path && g->pressure == o.pressure && g->parm == parm && g->step == step &&
            g->id == o.src->identity()) {
            g->used = ++clock_;
            return g.get();
        }
    }
    auto g = std::make_unique<Grid>();
    g->path = o.path;
    g->pressure = o.pressure;
    g->parm = parm;
    g->step = step;
    g->id = o.src->identity();
    g->rec = sg->grid;
    g->valid_time = sg->steps[static_cast<std::size_t>(step)].valid_time;
    const std::size_t n = static_cast<std::size_t>(g->rec.rows) * static_cast<std::size_t>(g->rec.cols);
    g->values.resize(n);
    g->qc.resize(n);
    files::SourceStepRead r;
    r.key = {o.path.c_str(), sg->variables.c_str(), static_cast<int32_t>(step)};
    r.source = o.src.get();
    r.parm_flag = parm;
    r.data = g->values.data();
    r.qc = g->qc.data();
    if (reads.step(r) != 0) return nullptr;  // nothing kept: the next call reads again
    g->lat.resize(static_cast<std::size_t>(g->rec.rows));
    g->lon.resize(static_cast<std::size_t>(g->rec.cols));
    files::build_axes(g->rec, g->lat.data(), g->lon.data());
    g->used = ++clock_;
    if (grids_.size() >= kMaxGrids) {
        auto lru = std::min_element(grids_.begin(), grids_.end(),
                                    [](const auto &a, const auto &b) { return a->used < b->used; });
        grids_.erase(lru);
    }
    grids_.push_back(std::move(g));
    return grids_.back().get();
}

namespace {

constexpr const char *kOp = "getanc_sample_steps";
constexpr int64_t kMsPerDay = 86400000;

// The year of a day since 1970-01-01.
int64_t year_of_day(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t m = mp + (mp < 10 ? 3 : -9);
    return yoe + era * 400 + (m <= 2);
}

// The Julian date of whole milliseconds since 1970 as the time attributes of
// an ancillary file give it (year, day of year, millisecond of the day through
// julian_of); false outside the years 1..9999.
bool julian_of_ms(int64_t ms, double *jd) {
    const int64_t day = ms >= 0 ? ms / kMsPerDay : -((-ms + kMsPerDay - 1) / kMsPerDay);
    const int64_t msec = ms - day * kMsPerDay;
    const int64_t year = year_of_day(day);
    if (year < 1 || year > 9999) return false;
    const int64_t doy = day - getanc::days_from_civil(year, 1, 1) + 1;
    *jd = time::julian_of(static_cast<int32_t>(year), static_cast<int16_t>(doy), static_cast<int32_t>(msec));
    return true;
}

// Seconds since 1970 to whole milliseconds; false for a time that is not a
// number or lies beyond the years the calendar takes.
bool to_ms(double seconds, int64_t *ms) {
    if (!std::isfinite(seconds) || std::fabs(seconds) > 4.0e11) return false;
    *ms = std::llround(seconds * 1000.0);
    return true;
}

void fail(Category category, const std::string &why) {
    set_err(category, kOp, "%s", why.c_str());
    emit_failure(category, "****ERROR: %s: %s\n", kOp, why.c_str());
}

int32_t sample_steps_body(Cache &cache, const files::SourceReadOps &reads, const StepsRequest &r) {
    clear_failure();
    if (r.qc != nullptr)
        for (std::size_t i = 0; i < r.count; ++i) r.qc[i] = -1;
    if (r.count == 0) return 0;
    if (r.lat == nullptr || r.lon == nullptr || r.values == nullptr || r.uncert == nullptr || r.qc == nullptr ||
        r.times == nullptr) {
        fail(Category::BadArgument, "a point, time or output array is null");
        return -1;
    }
    if (r.ntimes != 1 && r.ntimes != r.count) {
        fail(Category::BadArgument, "ntimes is " + std::to_string(r.ntimes) + ": it must be 1 or npts (" +
                                        std::to_string(r.count) + ")");
        return -1;
    }
    if (r.parm < 0 || r.parm > 5) {
        fail(Category::BadArgument, "Invalid parameter " + std::to_string(r.parm));
        return -1;
    }
    sources::PressureChoice unused;
    if (!pressure_choice_of(r.pressure, &unused)) {
        fail(Category::BadArgument, "unknown pressure choice " + std::to_string(r.pressure));
        return -1;
    }
    if (r.file1 == nullptr || r.file1[0] == '\0' || r.file2 == nullptr || r.file2[0] == '\0') {
        fail(Category::BadArgument, "a file name is missing");
        return -1;
    }

    if (!cache.source_grids) cache.source_grids.reset(new SourceGrids);
    SourceGrids &sg = *cache.source_grids;
    std::string why;
    // Source reads run in this process with isolation on too (under the I/O
    // lock, as every netCDF call of the library): the reader process has no
    // source reads yet.
    SourceGrids::Open *o1 = sg.source(r.file1, r.pressure, &why);
    if (o1 == nullptr) {
        fail(Category::Open, why);
        return -1;
    }
    SourceGrids::Grid *g1 = sg.grid(*o1, reads, r.parm, r.step1, &why);
    if (g1 == nullptr) {
        fail(why.empty() ? Category::Layout : Category::BadArgument, why.empty() ? std::string(err_msg()) : why);
        return -1;
    }
    // One file for both steps is checked once: a change seen between the two
    // would drop the first step's grid.
    SourceGrids::Open *o2 = std::strcmp(r.file1, r.file2) == 0 ? o1 : sg.source(r.file2, r.pressure, &why);
    if (o2 == nullptr) {
        fail(Category::Open, why);
        return -1;
    }
    SourceGrids::Grid *g2 = sg.grid(*o2, reads, r.parm, r.step2, &why);
    if (g2 == nullptr) {
        fail(why.empty() ? Category::Layout : Category::BadArgument, why.empty() ? std::string(err_msg()) : why);
        return -1;
    }
    if (!files::same_grid(g1->rec, g2->rec)) {
        fail(Category::Layout, std::string("files ") + r.file1 + " and " + r.file2 + " differ in grid");
        return -1;
    }
    if (g1->valid_time > g2->valid_time) {
        fail(Category::Time, std::string("step ") + std::to_string(r.step1) + " of " + r.file1 +
                                 " is later than step " + std::to_string(r.step2) + " of " + r.file2);
        return -1;
    }
    double s1 = 0, s2 = 0;
    if (!julian_of_ms(g1->valid_time * 1000, &s1) || !julian_of_ms(g2->valid_time * 1000, &s2)) {
        fail(Category::Time, "a step's time lies beyond the years 1..9999");
        return -1;
    }
    // Two steps at one time: the second one's grid alone, as the file choice
    // takes filename2 for two files of one time range.
    const bool one_time = g1->valid_time == g2->valid_time;
    const float *data1 = one_time ? g2->values.data() : g1->values.data();
    const uint8_t *qc1 = one_time ? g2->qc.data() : g1->qc.data();
    const int32_t dims[2] = {g2->rec.rows, g2->rec.cols};
    const int64_t lo_ms = g1->valid_time * 1000, hi_ms = g2->valid_time * 1000;

    // Each point's time in whole milliseconds, or -1 for no time in the steps'.
    std::vector<int64_t> ms(r.ntimes);
    std::vector<uint8_t> inside(r.ntimes);
    std::size_t outside = 0;
    for (std::size_t i = 0; i < r.ntimes; ++i) {
        inside[i] = to_ms(r.times[i], &ms[i]) && ms[i] >= lo_ms && ms[i] <= hi_ms;
        if (!inside[i]) ++outside;
    }

    interp::AxisMemo memo;
    float clat[4], clon[4];
    constexpr std::size_t kChunk = 32767;  // the sampler's point count is an int16
    auto sample_run = [&](int64_t t_ms, std::size_t n, const float *lat, const float *lon, float *v, float *u,
                          int16_t *f) {
        double t = 0;
        julian_of_ms(t_ms, &t);
        const double off1 = one_time ? 0.0 : std::fabs(t - s1);
        const double off2 = one_time ? 0.0 : std::fabs(t - s2);
        for (std::size_t k = 0; k < n; k += kChunk) {
            const auto m = static_cast<int16_t>(std::min(kChunk, n - k));
            interp::sample_float_points(r.parm, m, lat + k, lon + k, g2->lat.data(), off1, off2, g2->lon.data(), dims,
                                        qc1, g2->qc.data(), data1, g2->values.data(), clat, clon, f + k, v + k, u + k,
                                        memo);
        }
    };
    auto no_value = [&](std::size_t i) {
        r.values[i] = 0.0f;
        r.uncert[i] = 0.0f;
        r.qc[i] = -1;
    };

    if (r.ntimes == 1) {
        if (inside[0]) {
            sample_run(ms[0], r.count, r.lat, r.lon, r.values, r.uncert, r.qc);
        } else {
            for (std::size_t i = 0; i < r.count; ++i) no_value(i);
        }
    } else {
        // The points of one time together, in time order: one run of the
        // sampler per distinct time.
        std::vector<std::size_t> order;
        order.reserve(r.count - outside);
        for (std::size_t i = 0; i < r.count; ++i) {
            if (inside[i]) order.push_back(i);
            else no_value(i);
        }
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ms[a] < ms[b]; });
        std::vector<float> lat, lon, v, u;
        std::vector<int16_t> f;
        for (std::size_t a = 0; a < order.size();) {
            std::size_t b = a;
            while (b < order.size() && ms[order[b]] == ms[order[a]]) ++b;
            const std::size_t n = b - a;
            lat.resize(n);
            lon.resize(n);
            v.resize(n);
            u.resize(n);
            f.resize(n);
            for (std::size_t k = 0; k < n; ++k) {
                lat[k] = r.lat[order[a + k]];
                lon[k] = r.lon[order[a + k]];
            }
            sample_run(ms[order[a]], n, lat.data(), lon.data(), v.data(), u.data(), f.data());
            for (std::size_t k = 0; k < n; ++k) {
                r.values[order[a + k]] = v[k];
                r.uncert[order[a + k]] = u[k];
                r.qc[order[a + k]] = f[k];
            }
            a = b;
        }
    }
    if (outside > 0) {
        const std::size_t pts = r.ntimes == 1 ? r.count : outside;
        emitf(Severity::Warning, "", "%s: %zu point(s) have a time outside the steps' times (%s step %lld, %s step %lld): flag -1\n",
              kOp, pts, r.file1, static_cast<long long>(r.step1), r.file2, static_cast<long long>(r.step2));
    }
    return 0;
}

struct Call {
    const files::SourceReadOps *reads;
    const StepsRequest *r;
};

}  // namespace

int32_t sample_steps(Cache &cache, const files::SourceReadOps &reads, const StepsRequest &r) {
    const int32_t rc = guarded<int32_t>(kOp, -1, [&] { return sample_steps_body(cache, reads, r); });
    if (rc != 0 && r.qc != nullptr)
        for (std::size_t i = 0; i < r.count; ++i) r.qc[i] = -1;
    return rc;
}

std::size_t source_grid_count(Cache &cache) {
    return cache.source_grids ? cache.source_grids->grid_count() : 0;
}

}  // namespace getanc::front

extern "C" GETANC_API int32_t getanc_sample_steps(getanc_context *ctx, const float *lat_pts, const float *lon_pts,
                                                  size_t npts, const char *file1, int64_t step1, const char *file2,
                                                  int64_t step2, const double *times, size_t ntimes,
                                                  int pressure_choice, int16_t parm_flag, float *anc_values,
                                                  float *anc_uncert, int16_t *anc_qc) {
    const getanc::front::StepsRequest r{lat_pts, lon_pts, npts,  file1,           step1,     file2,      step2, times,
                                        ntimes,  pressure_choice, parm_flag, anc_values, anc_uncert, anc_qc};
    getanc::front::Call call{&getanc::files::source_reads_here(), &r};
    return getanc::front::on_context(
        ctx,
        [](getanc::front::Cache &cache, void *arg) -> int32_t {
            const auto *c = static_cast<const getanc::front::Call *>(arg);
            return getanc::front::sample_steps(cache, *c->reads, *c->r);
        },
        &call);
}
