// The time-range table as the rest of the library sees it.
#pragma once

#include <cstdint>

namespace getanc::time {

// Counts the lookups of anc_get_time that did not find their name in the
// table (each may have changed it). While it stays the same, every name found
// before is still found, with the same times.
uint64_t table_changes();

}  // namespace getanc::time
