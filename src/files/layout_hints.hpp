// The clear texts of failures that come from a file of the wrong kind or
// content: what a caller's handler and the last message say in place of the
// HDF call that failed (the text of ERR_MSG stays that call's). Each names the
// message file (MessageFile) of the read, or "the file" outside one. They look
// into the file only after the failure, through the identifiers the read
// already holds.
#pragma once

#include <cstdint>

#include "common/messages.hpp"

namespace getanc::files {

// A near-real-time grid (or its quality grid) of that name missing from sdfid:
// a climatology given as a near-real-time file says so, any other file lists
// the data sets it holds.
Detail missing_grid_detail(int32_t sdfid, const char *name, bool quality);

// An attribute missing from sdfid; a time attribute missing from a climatology
// says that it is a climatology, not a near-real-time file.
Detail missing_attr_detail(int32_t sdfid, const char *name);

// The month vgroup vg_name missing from a file given as a climatology: a
// near-real-time file says so, as does a file with no month vgroup at all.
Detail missing_month_detail(int32_t fid, int32_t sdfid, const char *vg_name);

// Why path could not be opened: what its directory entry shows (missing, a
// directory, empty, unreadable), else what HDF4 saw of it.
enum class OpenSeen { kNotHdf4, kHdf4, kNetcdf };
Detail open_detail(const char *path, OpenSeen seen);

}  // namespace getanc::files
