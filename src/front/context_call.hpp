// Work done on a context's cache with that context made current for the calling
// thread (its messages, ERR_MSG, time table and isolation setting), as
// getanc_sample does; on the default context under the classic lock, as
// get_ancillary does.
#pragma once

#include <cstdint>

#include "front/cache.hpp"
#include "getanc.h"

namespace getanc::front {

using CacheWork = int32_t (*)(Cache &cache, void *arg);

// work(cache of ctx, arg) with ctx current; ctx null: the default context's cache.
int32_t on_context(getanc_context *ctx, CacheWork work, void *arg);

}  // namespace getanc::front
