// Cheap checks of a file's HDF4 structure before HDF4 itself opens it, and the
// open that keeps HDF4 from leaving a descriptor behind when it fails. Includes
// no HDF4 header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace getanc::files {

enum class Precheck {
    kValid,     // the magic number and every DD block and element lie inside the file
    kNotHdf,    // missing, unreadable, or without the HDF4 magic number
    kDamaged,   // an HDF4 file whose DD blocks can't be trusted; reason says why
};

// Reads the file with plain system calls: the magic number, then the chain of
// DD blocks from offset 4 (each block and each element it describes must lie
// inside the file, the chain must end and never return to a block it visited).
// reason receives a short text for kDamaged ("" otherwise).
Precheck precheck_hdf(const char *path, char *reason, std::size_t reason_size);
// The same through a descriptor the caller opened (read only): kNotHdf for -1.
Precheck precheck_hdf_fd(int fd, char *reason, std::size_t reason_size);

}  // namespace getanc::files

namespace getanc::files {

// SDstart read-only of path for op, after the checks: an HDF4 file (its magic
// number) must pass precheck_hdf, read through the descriptor of the very file
// HDF4 then parses, or it is refused with "op: file X is not a valid HDF4 file
// (reason)"; when SDstart fails on an HDF4 file, what HDF4 left open of it is
// closed. A file that is not HDF4 goes to SDstart as it is (SDstart also
// reads netCDF classic files). Returns the SD id, or -1 with ERR_MSG written
// ("op: Cannot open file -- SDstart failed on X" when SDstart failed).
// fd (when not null) receives the descriptor HDF4 reads an HDF4 file through
// (valid while the SD file is open, not to be closed), or -1 when it is not
// known: direct reads of the file go through it and nothing else.
int32_t start_sd(const char *op, const char *path, int *fd = nullptr);
// start_sd with the checks read through checked_fd, a descriptor of path the
// caller opened (read only) and keeps: HDF4 then parses that very file.
int32_t start_sd_checked(const char *op, const char *path, int checked_fd, int *fd);

// The descriptor of the file record of HDF4's H identifier h (Hopen), valid
// while h's file is open; -1 when HDF4 does not read it through one.
int hdf4_descriptor(int32_t h);

}  // namespace getanc::files
