// netCDF-C calls of the importer. The only translation unit of the importer that
// includes <netcdf.h>; HDF4 is never included here.
#include "nc_input.hpp"

#include <netcdf.h>

#include <cstring>

#include "error.hpp"

namespace importer {

namespace {

// Takes the raw netCDF status so that every message ends in the library's own text for it. Since
// it never returns, callers can use what a failed call would have filled in without a further
// test.
[[noreturn]] void fail(const std::string &path, const std::string &what, int status) {
    throw ImportError(path + ": " + what + ": " + nc_strerror(status));
}

// Text, string and user-defined types fall through to false. The answer ends up in NcVar::numeric,
// which coordinate() and read() rely on, and it also decides which attributes and fill values can
// be turned into doubles.
bool is_numeric(nc_type t) {
    switch (t) {
    case NC_BYTE:
    case NC_UBYTE:
    case NC_SHORT:
    case NC_USHORT:
    case NC_INT:
    case NC_UINT:
    case NC_INT64:
    case NC_UINT64:
    case NC_FLOAT:
    case NC_DOUBLE: return true;
    default: return false;
    }
}

}  // namespace

// Collects the names, sizes and types of the root group once; values are read from the file only
// when asked for, so the handle stays open for the life of the object.
NcInput::NcInput(const std::string &path) : path_(path) {
    int status = nc_open(path.c_str(), NC_NOWRITE, &ncid_);
    if (status != NC_NOERR) {
        ncid_ = -1;
        fail(path, "cannot open as netCDF", status);
    }
    // A destructor does not run for an object whose constructor throws, so the open handle has to
    // be closed in the handler below before the error goes on.
    try {
        int ndims = 0, nvars = 0;
        if ((status = nc_inq_ndims(ncid_, &ndims)) != NC_NOERR) fail(path, "nc_inq_ndims", status);
        if ((status = nc_inq_nvars(ncid_, &nvars)) != NC_NOERR) fail(path, "nc_inq_nvars", status);
        // Dimension ids of the root group need not be 0..ndims-1 in netCDF-4 files.
        std::vector<int> dimids(static_cast<std::size_t>(ndims));
        if ((status = nc_inq_dimids(ncid_, &ndims, dimids.data(), 0)) != NC_NOERR) {
            fail(path, "nc_inq_dimids", status);
        }
        // Translates netCDF ids to positions in dims_. With dimension ids 3 and 7, the pairs are
        // (3, 0) and (7, 1), and a variable on id 7 gets dims = {1}.
        std::vector<std::pair<int, int>> dim_index;  // (netCDF id, our index)
        for (int id : dimids) {
            char name[NC_MAX_NAME + 1] = {};
            std::size_t len = 0;
            if ((status = nc_inq_dim(ncid_, id, name, &len)) != NC_NOERR) fail(path, "nc_inq_dim", status);
            dim_index.emplace_back(id, static_cast<int>(dims_.size()));
            dims_.push_back(NcDim{name, len});
        }
        for (int v = 0; v < nvars; ++v) {
            char name[NC_MAX_NAME + 1] = {};
            nc_type type = NC_NAT;
            int nd = 0;
            if ((status = nc_inq_var(ncid_, v, name, &type, &nd, nullptr, nullptr)) != NC_NOERR) {
                fail(path, "nc_inq_var", status);
            }
            // A scalar variable has nd = 0, which leaves ids and later NcVar::dims empty.
            std::vector<int> ids(static_cast<std::size_t>(nd));
            if ((status = nc_inq_vardimid(ncid_, v, ids.data())) != NC_NOERR) fail(path, "nc_inq_vardimid", status);
            NcVar var;
            var.id = v;
            var.name = name;
            var.numeric = is_numeric(type);
            for (int id : ids) {
                int found = -1;
                for (auto [nid, k] : dim_index)
                    if (nid == id) found = k;
                if (found < 0) {
                    // A dimension of a parent group (not in this file's root): skip the variable.
                    var.numeric = false;
                    // The variable still goes into vars_, but dims may hold only the leading
                    // dimensions found so far. Check numeric before trusting the length of dims;
                    // read() does so by throwing.
                    break;
                }
                var.dims.push_back(found);
            }
            vars_.push_back(std::move(var));
        }
    } catch (...) {
        nc_close(ncid_);
        throw;
    }
}

NcInput::~NcInput() {
    if (ncid_ >= 0) nc_close(ncid_);
}

// The pointer refers into vars_, which is not changed after construction, so it stays valid as
// long as this object lives.
const NcVar *NcInput::var(const std::string &name) const {
    for (const auto &v : vars_)
        if (v.name == name) return &v;
    return nullptr;
}

// Sharing the dimension's name is not enough: a 2-D or text variable of that name gives null. An
// index outside dims_, negative ones included, makes at() throw std::out_of_range rather than
// ImportError.
const NcVar *NcInput::coordinate(int dim) const {
    const NcVar *v = var(dims_.at(static_cast<std::size_t>(dim)).name);
    if (v && v->numeric && v->dims.size() == 1 && v->dims[0] == dim) return v;
    return nullptr;
}

// Accepts both ways netCDF stores text: a character array, or a single NC_STRING. An absent
// attribute, another type, an array of several strings and a failed read all give nullopt, so a
// caller cannot tell these apart.
std::optional<std::string> NcInput::text_attr(const NcVar *var, const std::string &name) const {
    const int vid = var ? var->id : NC_GLOBAL;
    nc_type type = NC_NAT;
    std::size_t len = 0;
    if (nc_inq_att(ncid_, vid, name.c_str(), &type, &len) != NC_NOERR) return std::nullopt;
    if (type == NC_CHAR) {
        std::string s(len, '\0');
        if (len > 0 && nc_get_att_text(ncid_, vid, name.c_str(), s.data()) != NC_NOERR) return std::nullopt;
        const auto nul = s.find('\0');
        // Some writers count the terminating NUL in the length. Three stored characters 'K', NUL,
        // NUL become "K", which then compares equal to a plain "K".
        if (nul != std::string::npos) s.resize(nul);
        return s;
    }
    if (type == NC_STRING && len == 1) {
        char *p = nullptr;
        if (nc_get_att_string(ncid_, vid, name.c_str(), &p) != NC_NOERR) return std::nullopt;
        std::string s = p ? p : "";
        // The library allocated the string, so it must be released by the library, and only after
        // the copy into s is made.
        nc_free_string(1, &p);
        return s;
    }
    return std::nullopt;
}

// Absent, non-numeric and empty attributes give nullopt, so a returned vector has at least one
// element. Unlike in text_attr, a failed read of an existing attribute throws.
std::optional<std::vector<double>> NcInput::num_attr(const NcVar &var, const std::string &name) const {
    nc_type type = NC_NAT;
    std::size_t len = 0;
    if (nc_inq_att(ncid_, var.id, name.c_str(), &type, &len) != NC_NOERR) return std::nullopt;
    if (!is_numeric(type) || len == 0) return std::nullopt;
    std::vector<double> out(len);
    const int status = nc_get_att_double(ncid_, var.id, name.c_str(), out.data());
    if (status != NC_NOERR) fail(path_, "reading attribute " + name + " of " + var.name, status);
    return out;
}

std::optional<double> NcInput::fill_value(const NcVar &var) const {
    nc_type type = NC_NAT;
    int status = nc_inq_vartype(ncid_, var.id, &type);
    if (status != NC_NOERR) fail(path_, "nc_inq_vartype", status);
    if (!is_numeric(type)) return std::nullopt;
    int no_fill = 0;
    // The library writes the fill value in the variable's own type, not as a double. Eight bytes
    // hold the widest numeric type, and the type check above keeps other types from reaching this
    // buffer.
    alignas(8) unsigned char buf[8] = {};
    status = nc_inq_var_fill(ncid_, var.id, &no_fill, buf);
    if (status != NC_NOERR || no_fill) return std::nullopt;
    // The argument only selects the type; its value is overwritten by the bytes from buf. For an
    // NC_SHORT with the default fill, the first two bytes are read as -32767 and returned as
    // -32767.0.
    auto as = [&](auto v) {
        std::memcpy(&v, buf, sizeof v);
        return static_cast<double>(v);
    };
    switch (type) {
    case NC_BYTE: return as(static_cast<signed char>(0));
    case NC_UBYTE: return as(static_cast<unsigned char>(0));
    case NC_SHORT: return as(static_cast<short>(0));
    case NC_USHORT: return as(static_cast<unsigned short>(0));
    case NC_INT: return as(0);
    case NC_UINT: return as(0u);
    case NC_INT64: return as(0ll);
    case NC_UINT64: return as(0ull);
    case NC_FLOAT: return as(0.0f);
    case NC_DOUBLE: return as(0.0);
    default: return std::nullopt;
    }
}

// The width is what a caller needs to reinterpret a negative value as unsigned: with 8 bits, a
// stored -1 becomes -1 + 256 = 255.
int NcInput::signed_bits(const NcVar &var) const {
    nc_type type = NC_NAT;
    const int status = nc_inq_vartype(ncid_, var.id, &type);
    if (status != NC_NOERR) fail(path_, "nc_inq_vartype", status);
    switch (type) {
    case NC_BYTE: return 8;
    case NC_SHORT: return 16;
    case NC_INT: return 32;
    case NC_INT64: return 64;
    default: return 0;
    }
}

// For a scalar, start and count are both empty, and read() then returns one value.
std::vector<double> NcInput::read_all(const NcVar &var) const {
    std::vector<std::size_t> start(var.dims.size(), 0), count;
    for (int d : var.dims) count.push_back(dims_[static_cast<std::size_t>(d)].size);
    return read(var, start, count);
}

// start and count need one entry per dimension, in the order of var.dims; this is not checked
// here. The last dimension varies fastest: with count = {2, 3}, element (1, 0) is out[3]. Integers
// beyond 2^53 may be rounded on the way to double.
std::vector<double> NcInput::read(const NcVar &var, const std::vector<std::size_t> &start,
                                  const std::vector<std::size_t> &count) const {
    if (!var.numeric) throw ImportError(path_ + ": variable " + var.name + " is not numeric");
    std::size_t n = 1;
    for (std::size_t c : count) n *= c;
    std::vector<double> out(n);
    // A dimension of size 0, such as an unlimited one without records, yields an empty vector
    // without a library call.
    if (n == 0) return out;
    // Range errors (a stored value that does not fit a double) cannot happen for
    // numeric types; any other status is a failed read.
    const int status = nc_get_vara_double(ncid_, var.id, start.data(), count.data(), out.data());
    if (status != NC_NOERR && status != NC_ERANGE) fail(path_, "reading " + var.name, status);
    return out;
}

}  // namespace importer
