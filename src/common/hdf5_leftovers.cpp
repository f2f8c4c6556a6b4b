/*
 * Takes stock of the HDF5 files open in the process and, given an earlier stock, closes the files
 * that appeared since, each after the objects still open in it.
 */
#include "common/hdf5_leftovers.hpp"

#include <hdf5.h>

#include <algorithm>
#include <cstddef>
#include <type_traits>

namespace getanc {

static_assert(std::is_same_v<hid_t, int64_t>, "HDF5 ids are 64-bit integers");

std::vector<int64_t> open_hdf5_files() {
    const ssize_t n = H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_FILE);
    if (n <= 0) return {};
    std::vector<hid_t> ids(static_cast<std::size_t>(n));
    const ssize_t got = H5Fget_obj_ids(H5F_OBJ_ALL, H5F_OBJ_FILE, ids.size(), ids.data());
    // A failed call leaves no ids and a short one cuts the list, so that no zero-filled entry
    // passes for a file.
    ids.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return ids;
}

void close_hdf5_files_since(const std::vector<int64_t> &before) {
    for (const hid_t file : open_hdf5_files()) {
        if (std::find(before.begin(), before.end(), file) != before.end()) continue;
        // Local: only objects opened through this file id. Files are left out of the mask, as the
        // file itself is closed last.
        const unsigned types = H5F_OBJ_DATASET | H5F_OBJ_GROUP | H5F_OBJ_DATATYPE | H5F_OBJ_ATTR | H5F_OBJ_LOCAL;
        const ssize_t n = H5Fget_obj_count(file, types);
        if (n > 0) {
            std::vector<hid_t> objects(static_cast<std::size_t>(n));
            const ssize_t got = H5Fget_obj_ids(file, types, objects.size(), objects.data());
            for (ssize_t k = 0; k < got; ++k) {
                const hid_t o = objects[static_cast<std::size_t>(k)];
                // H5Oclose does not take attributes, so they need their own call.
                if (H5Iget_type(o) == H5I_ATTR) H5Aclose(o);
                else if (H5Iget_type(o) == H5I_DATATYPE) H5Tclose(o);
                else H5Oclose(o);
            }
        }
        H5Fclose(file);
    }
}

}  // namespace getanc
