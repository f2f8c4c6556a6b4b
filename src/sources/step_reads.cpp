// The table of source reads in this process: one time step of one parameter
// read through the Source the caller opened and checked. No netCDF, ecCodes or
// HDF4 header: the format readers behind Source take their own locks (netCDF-C
// calls under the library's I/O lock, ecCodes under its own).
#include <string>

#include "common/messages.hpp"
#include "files/read_ops.hpp"
#include "sources/source.hpp"

namespace getanc::files {
namespace {

int32_t read_step_here(const SourceStepRead &r) {
    std::string why;
    if (r.source == nullptr || r.key.step < 0) {
        set_err(Category::BadArgument, "read_source", "%s: no step to read", r.key.file ? r.key.file : "");
        return -1;
    }
    if (!r.source->read(r.parm_flag, static_cast<std::size_t>(r.key.step), r.data, r.qc, &why)) {
        set_err(Category::Layout, "read_source", "%s", why.c_str());
        return -1;
    }
    return 0;
}

constexpr SourceReadOps kHere{read_step_here};

}  // namespace

const SourceReadOps &source_reads_here() { return kHere; }

}  // namespace getanc::files
