// What a failed open of a damaged netCDF-4 file leaves behind: netCDF-C
// returns without closing the HDF5 file it opened (its descriptor and metadata
// cache stay for the life of the process). A caller takes the HDF5 files open
// before the open and closes those new since it when the open failed. Both
// under the I/O lock, so that the new files are that open's own. Includes no
// HDF5 header (HDF5's ids are int64_t).
#pragma once

#include <cstdint>
#include <vector>

namespace getanc {

// The ids of the HDF5 files open in the process.
std::vector<int64_t> open_hdf5_files();

// Closes every HDF5 file open now and not in `before`, with the objects still
// open in it (a file whose objects are open does not close).
void close_hdf5_files_since(const std::vector<int64_t> &before);

}  // namespace getanc
