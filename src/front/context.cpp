// Contexts: getanc_context owns what one caller's requests keep between calls:
// a grid cache whose storage is obtained only for the grids it reads and freed
// with the context, a table of file time ranges, the error state and the message
// handler. getanc_sample runs the request of get_ancillary on a context; the
// classic calls run it on the default context (the process-wide cache, the
// allocateMemory stores, the exported ERR_MSG).
#include <sys/mman.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "common/guard.hpp"
#include "common/locks.hpp"
#include "common/messages.hpp"
#include "common/name_field.hpp"
#include "isolation/isolation.hpp"
#include "front/cache.hpp"
#include "front/context_call.hpp"
#include "front/request.hpp"
#include "getanc.h"
#include "time/file_times.hpp"

namespace getanc::front {
namespace {

// A grid's block in pages of its own, reserved untouched: the kernel gives a page
// (zero-filled) only when a read first writes it, so a slot costs the grid it
// holds, not the largest grid it could hold (a 180x360 grid takes 253 KB of a
// 4 MB slot). Unmapped, and so given back to the system, with the storage.
// Huge pages are refused: one would make the first row of a small grid cost 2 MB.
class PageBlock {
public:
    PageBlock() = default;
    ~PageBlock() {
        if (p_ != nullptr) munmap(p_, bytes_);
    }
    PageBlock(const PageBlock &) = delete;
    PageBlock &operator=(const PageBlock &) = delete;

    // The block of `bytes`, reserved on the first call. Short of memory: std::bad_alloc.
    void *get(std::size_t bytes) {
        if (p_ == nullptr) {
            void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
            madvise(p, bytes, MADV_NOHUGEPAGE);
            p_ = p;
            bytes_ = bytes;
        }
        return p_;
    }

private:
    void *p_ = nullptr;
    std::size_t bytes_ = 0;
};

// Grid blocks in reserved pages (PageBlock), axis blocks from the heap, each
// obtained the first time a slot or a kind of grid needs it, all freed with the
// storage. Short of memory: std::bad_alloc.
class HeapStorage final : public Storage {
public:
    void on_request() override {}

    void *grid(int16_t parm, int s) override {
        if (parm == kOzone) return grids16_[s].get(MAX_GRID_POINTS * sizeof(int16_t));
        return grids_[parm][s].get(MAX_GRID_POINTS * sizeof(float));
    }
    uint8_t *quality(int16_t parm, int s) override {
        return static_cast<uint8_t *>(quality_[parm][s].get(MAX_GRID_POINTS));
    }
    float *lat(Kind k) override { return axis(lat_[idx(k)], MAX_GRID_ROWS); }
    float *lon(Kind k) override { return axis(lon_[idx(k)], MAX_GRID_COLS); }

    void obtain_names() override {
        for (int16_t &m : months_) m = -1;
    }
    char *name(int16_t parm, int s) override { return names_[parm][s]; }
    int16_t *month(int16_t parm) override { return &months_[parm]; }

private:
    static float *axis(std::unique_ptr<float[]> &p, std::size_t n) {
        if (!p) p = std::make_unique<float[]>(n);
        return p.get();
    }

    PageBlock grids_[kParams][kSlots];
    PageBlock grids16_[kSlots];
    PageBlock quality_[kParams][kSlots];
    std::unique_ptr<float[]> lat_[kKinds];
    std::unique_ptr<float[]> lon_[kKinds];
    char names_[kParams][kSlots][GETANC_NAME_FIELD] = {};
    int16_t months_[kParams] = {-1, -1, -1, -1, -1, -1};
};

}  // namespace
}  // namespace getanc::front

struct getanc_context {
    getanc_context() {
        messages.err_msg = err_msg;
        times.from_heap = true;
    }
    ~getanc_context() { getanc::time::release(times); }
    getanc_context(const getanc_context &) = delete;
    getanc_context &operator=(const getanc_context &) = delete;

    char err_msg[GETANC_ERR_MSG_SIZE] = "";
    int isolation = -1;  // -1: as the process is set
    getanc::MessageState messages;
    getanc::time::TimeTable times;
    getanc::front::HeapStorage storage;
    getanc::front::Cache cache{storage};
};

extern "C" GETANC_API getanc_context *getanc_context_new(void) {
    return new (std::nothrow) getanc_context;
}

extern "C" GETANC_API void getanc_context_free(getanc_context *ctx) { delete ctx; }

extern "C" GETANC_API void getanc_context_set_message_handler(getanc_context *ctx,
                                                              getanc_message_handler fn,
                                                              void *user_data) {
    if (ctx == nullptr) return;
    ctx->messages.handler = fn;
    ctx->messages.user_data = fn != nullptr ? user_data : nullptr;
}

extern "C" GETANC_API void getanc_context_set_isolation(getanc_context *ctx, int on) {
    if (ctx != nullptr) ctx->isolation = on < 0 ? -1 : (on != 0 ? 1 : 0);
}

extern "C" GETANC_API int getanc_context_last_error(const getanc_context *ctx) {
    return ctx == nullptr ? GETANC_ERR_ARGUMENT : static_cast<int>(ctx->messages.last_error);
}

extern "C" GETANC_API const char *getanc_context_last_message(const getanc_context *ctx) {
    return ctx == nullptr ? "" : ctx->messages.last_message;
}

extern "C" GETANC_API int32_t getanc_sample(getanc_context *ctx, const float *lat_pts,
                                            const float *lon_pts, int16_t npts, int16_t year,
                                            int16_t day, int16_t end_day, int32_t msec,
                                            const char *filename1, const char *filename2,
                                            const char *filename3, const char *oz_corr_file,
                                            int16_t parm_flag, float *anc_values,
                                            float *anc_uncert, int16_t *anc_qc) {
    if (ctx == nullptr) return -1;
    // This thread works for the context: its messages, its ERR_MSG, its time
    // table; and it takes no classic lock.
    const getanc::ContextCall call;
    const getanc::ScopedMessages messages(ctx->messages);
    const getanc::time::ScopedTimeTable times(ctx->times);
    const getanc::files::ScopedIsolation isolation(ctx->isolation);
    return getanc::front::run_request(
        ctx->cache, {.lat = lat_pts, .lon = lon_pts, .count = npts, .year = year, .day = day,
                     .end_day = end_day, .msec = msec, .filename1 = filename1,
                     .filename2 = filename2, .filename3 = filename3,
                     .oz_corr_file = oz_corr_file, .parm = parm_flag, .values = anc_values,
                     .uncert = anc_uncert, .qc = anc_qc});
}

int32_t getanc::front::on_context(getanc_context *ctx, CacheWork work, void *arg) {
    if (ctx == nullptr) {
        const ClassicLock classic;
        return work(default_cache(), arg);
    }
    // The same state made current as for getanc_sample.
    const ContextCall call;
    const ScopedMessages messages(ctx->messages);
    const time::ScopedTimeTable times(ctx->times);
    const files::ScopedIsolation isolation(ctx->isolation);
    return work(ctx->cache, arg);
}
