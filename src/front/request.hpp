// The request of get_ancillary on a given cache: the entry point runs it on the
// default context's cache, getanc_sample on a context's. The caller has made the
// context's messages and time table current.
#pragma once

#include <cstdint>

#include "front/cache.hpp"
#include "front/request_args.hpp"

namespace getanc::front {

// get_ancillary on `cache` with the arguments and outputs in `r`: 0 or -1, as
// get_ancillary; no exception escapes.
int32_t run_request(Cache &cache, const Request &r) noexcept;

}  // namespace getanc::front
