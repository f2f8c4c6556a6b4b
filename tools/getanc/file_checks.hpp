// Checks of a request's files before the library is called, so that a missing
// file, a directory, a text or netCDF file, a near-real-time file given as a
// climatology, files out of time order and an observation outside the files'
// time are each named as such instead of in the library's terms.
#pragma once

#include <string>

#include "options.hpp"

namespace cli {

enum class FileKind { Missing, Directory, NotRegular, Empty, Hdf4, NetCdf, Hdf5, Text, Other };

// What a path is, from the file system and the file's first bytes.
FileKind file_kind(const std::string &path);
// "no such file", "a directory", "a text file", ... for messages.
std::string kind_text(FileKind k);

// Throws Failure naming the first fault found; writes warnings (an ozone
// correction file that is not used) to standard error.
void check_request_files(const Request &req, const std::string &command);

// "2004-07-18 06:00" (seconds and milliseconds when not zero) of a Julian date.
std::string julian_text(double jd);

}  // namespace cli
