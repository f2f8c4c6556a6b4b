// Reading CF netCDF files (netCDF-4 and netCDF-3) for the importer: variables,
// their dimensions and attributes, coordinate values and hyperslabs of raw
// values. Includes no netCDF header; every failure throws ImportError naming the
// file and the call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace importer {

struct NcDim {
    std::string name;
    std::size_t size = 0;
};

struct NcVar {
    int id = -1;
    std::string name;
    std::vector<int> dims;  // indices into NcInput::dims()
    bool numeric = false;
};

class NcInput {
public:
    explicit NcInput(const std::string &path);
    ~NcInput();
    NcInput(const NcInput &) = delete;
    NcInput &operator=(const NcInput &) = delete;

    const std::string &path() const { return path_; }
    const std::vector<NcDim> &dims() const { return dims_; }
    const std::vector<NcVar> &vars() const { return vars_; }
    // The variable of that name, or null.
    const NcVar *var(const std::string &name) const;
    // The coordinate variable of a dimension (a 1-D variable of the same name), or null.
    const NcVar *coordinate(int dim) const;

    // A text attribute of a variable (or of the file when var is null).
    std::optional<std::string> text_attr(const NcVar *var, const std::string &name) const;
    // A numeric attribute's values as doubles.
    std::optional<std::vector<double>> num_attr(const NcVar &var, const std::string &name) const;
    // The fill value the library would write for the variable (its _FillValue or the
    // type's default), unless filling is off for it.
    std::optional<double> fill_value(const NcVar &var) const;
    // Bits of a signed integer type (8, 16, 32, 64), for "_Unsigned"; 0 for others.
    int signed_bits(const NcVar &var) const;

    // All values of a variable, as doubles.
    std::vector<double> read_all(const NcVar &var) const;
    // A hyperslab of raw (still packed) values, as doubles, in the file's order.
    std::vector<double> read(const NcVar &var, const std::vector<std::size_t> &start,
                             const std::vector<std::size_t> &count) const;

private:
    std::string path_;
    int ncid_ = -1;
    std::vector<NcDim> dims_;
    std::vector<NcVar> vars_;
};

}  // namespace importer
