// The points of a request: from --point options and from a CSV points file as
// people write them (lat/latitude and lon/long/longitude in any case, the
// separator a comma, a semicolon or a tab, a UTF-8 byte-order mark, quoted
// fields, further columns kept and written back in their order).
#pragma once

#include <istream>
#include <string>
#include <vector>

namespace cli {

class PointTable {
public:
    // Output columns before value, uncertainty and flag: "lat", "lon" and the
    // other columns of the points file, in the file's order.
    const std::vector<std::string> &columns() const { return names_; }
    // Per column: -1 latitude, -2 longitude, j >= 0 the j-th other column.
    const std::vector<int> &layout() const { return layout_; }
    // The text of the j-th other column of point k (empty for --point points).
    std::string extra(std::size_t k, int j) const;
    std::size_t size() const { return lat.size(); }
    bool has_extras() const { return names_.size() > 2; }

    void add(float la, float lo);
    // Reads a points file; `source` names it in messages. Throws UsageError with
    // the line number of the fault. Only one file per table.
    void read_csv(std::istream &in, const std::string &source);

    std::vector<float> lat, lon;

private:
    std::vector<std::string> names_{"lat", "lon"};
    std::vector<int> layout_{-1, -2};  // per column: -1 lat, -2 lon, k >= 0 the k-th other column
    std::vector<std::vector<std::string>> extra_;  // per point, empty or one text per other column
    bool have_file_ = false;
};

// The header word's role: 1 latitude, 2 longitude, 0 another column.
int column_role(const std::string &name);

}  // namespace cli
