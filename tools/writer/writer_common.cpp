// Builders of file descriptions: values, data sets, geometry, the near-real-time,
// climatology and ozone correction layouts. No HDF4 or netCDF calls here.
#include "writer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace writer {

namespace {

std::size_t grid_points(int32_t rows, int32_t cols) {
    if (rows < 0 || cols < 0) {
        throw std::runtime_error("grid of negative size " + std::to_string(rows) + " x " +
                                 std::to_string(cols));
    }
    // Both factors are widened before the product, so it is not computed in int32_t. A zero row or
    // column count is allowed and gives 0 points.
    return static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
}

// Copies the values as raw bytes in the host's byte order. Nothing here checks that T has the size
// of `type`; the grid_* wrappers below keep each pair consistent.
template <class T>
Dataset grid_of(const std::string &name, Type type, int32_t rows, int32_t cols,
                const std::vector<T> &v) {
    if (v.size() != grid_points(rows, cols)) {
        throw std::runtime_error("data set " + name + ": " + std::to_string(v.size()) +
                                 " values for a grid of " + std::to_string(rows) + " x " +
                                 std::to_string(cols));
    }
    Dataset d;
    d.name = name;
    d.type = type;
    d.dims = {rows, cols};
    const auto *p = reinterpret_cast<const unsigned char *>(v.data());
    d.bytes.assign(p, p + v.size() * sizeof(T));
    return d;
}

// Ozone grids are stored as int16: each value truncated toward zero.
std::vector<int16_t> to_i16(const std::string &name, const std::vector<float> &v) {
    std::vector<int16_t> out(v.size());
    for (std::size_t k = 0; k < v.size(); ++k) {
        // Truncation comes before the range test, so 32767.9 is accepted as 32767 while 32768 is
        // refused, and -0.5 becomes 0.
        const float t = std::trunc(v[k]);
        // Written as a negated "in range" test so that NaN, for which both comparisons are false,
        // throws too instead of reaching the cast. Both int16 limits are exact in float.
        if (!(t >= static_cast<float>(std::numeric_limits<int16_t>::min()) &&
              t <= static_cast<float>(std::numeric_limits<int16_t>::max()))) {
            throw std::runtime_error("data set " + name + ": value " + std::to_string(v[k]) +
                                     " does not fit int16");
        }
        out[k] = static_cast<int16_t>(t);
    }
    return out;
}

Dataset parameter_grid(const std::string &name, int parm, int32_t rows, int32_t cols,
                       const std::vector<float> &v) {
    // Code 4 is ozone, its index in the name tables below. This is the one place that picks the
    // stored type, so near-real-time and climatology grids agree on it.
    if (parm == 4) return grid_i16(name, rows, cols, to_i16(name, v));
    return grid_f32(name, rows, cols, v);
}

// Guards the six-element name tables, which are indexed directly by the code.
void check_parm(int parm) {
    if (parm < 0 || parm > 5) throw std::runtime_error("parameter code out of range: " + std::to_string(parm));
}

}  // namespace

std::size_t type_size(Type t) {
    switch (t) {
    case Type::Char8:
    case Type::Int8:
    case Type::UInt8: return 1;
    case Type::Int16:
    case Type::UInt16: return 2;
    case Type::Float32:
    case Type::Int32:
    case Type::UInt32: return 4;
    case Type::Float64: return 8;
    }
    // Reached when an integer outside the enumerators was cast to Type, as a deliberately mistyped
    // description may do.
    throw std::runtime_error("unknown number type " + std::to_string(static_cast<int32_t>(t)));
}

Value i16(int16_t v) { return values(Type::Int16, std::vector<int16_t>{v}); }
Value u16(uint16_t v) { return values(Type::UInt16, std::vector<uint16_t>{v}); }
Value i32(int32_t v) { return values(Type::Int32, std::vector<int32_t>{v}); }
Value u32(uint32_t v) { return values(Type::UInt32, std::vector<uint32_t>{v}); }
Value f32(float v) { return values(Type::Float32, std::vector<float>{v}); }
Value f64(double v) { return values(Type::Float64, std::vector<double>{v}); }

Value text(const std::string &s, bool with_nul) {
    Value out;
    out.type = Type::Char8;
    out.bytes.assign(s.begin(), s.end());
    if (with_nul) out.bytes.push_back(0);
    // The count includes the NUL when there is one: "abc" gives 3 values, or 4 with with_nul.
    out.count = static_cast<int32_t>(out.bytes.size());
    return out;
}

Dataset grid_f32(const std::string &name, int32_t rows, int32_t cols, const std::vector<float> &v) {
    return grid_of(name, Type::Float32, rows, cols, v);
}
Dataset grid_i16(const std::string &name, int32_t rows, int32_t cols, const std::vector<int16_t> &v) {
    return grid_of(name, Type::Int16, rows, cols, v);
}
Dataset grid_u8(const std::string &name, int32_t rows, int32_t cols, const std::vector<uint8_t> &v) {
    return grid_of(name, Type::UInt8, rows, cols, v);
}

// ---- HdfDesc edits ----

Attr *HdfDesc::attr(const std::string &name) {
    // The pointer refers into the vector, so adding or dropping attributes can invalidate it.
    for (auto &a : attrs)
        if (a.name == name) return &a;
    return nullptr;
}

void HdfDesc::set_attr(const std::string &name, Value v) {
    // A replaced attribute keeps its position, and with it its place in the write order, but may
    // change type and count. If the name occurs more than once, the first one is changed.
    if (Attr *a = attr(name)) {
        a->value = std::move(v);
        return;
    }
    attrs.push_back(Attr{name, std::move(v)});
}

void HdfDesc::drop_attr(const std::string &name) {
    // Removes every attribute of that name, unlike attr() and set_attr(), which stop at the first;
    // an unknown name changes nothing.
    std::erase_if(attrs, [&](const Attr &a) { return a.name == name; });
}

Dataset *HdfDesc::dataset(const std::string &name) {
    for (auto &d : datasets)
        if (d.name == name) return &d;
    return nullptr;
}

// Vgroup members refer to data sets by index, so removing one shifts the indices behind it and the
// members must follow. Dropping B from A, B, C gives the map 0, dropped, 1: a member that held 2
// now holds 1, and one that held 1 goes away. A vgroup left without members stays in the
// description.
void HdfDesc::drop_dataset(const std::string &name) {
    // New index of every kept data set; dropped ones map to npos.
    constexpr std::size_t dropped = static_cast<std::size_t>(-1);
    std::vector<std::size_t> remap(datasets.size(), dropped);
    std::vector<Dataset> kept;
    for (std::size_t k = 0; k < datasets.size(); ++k) {
        if (datasets[k].name == name) continue;
        remap[k] = kept.size();
        kept.push_back(std::move(datasets[k]));
    }
    datasets = std::move(kept);
    for (auto &vg : vgroups) {
        std::vector<Member> members;
        for (auto &m : vg.members) {
            if (m.kind == Member::Kind::Dataset) {
                // remap has the size of the old list, so an index that was already out of range is
                // dropped here as well. Vdata members skip this block, since their `dataset` index
                // has no meaning.
                if (m.dataset >= remap.size() || remap[m.dataset] == dropped) continue;
                m.dataset = remap[m.dataset];
            }
            members.push_back(std::move(m));
        }
        vg.members = std::move(members);
    }
}

// ---- Geometry ----

Geometry geometry_1deg() { return Geometry{180, 360, 1.0f, 1.0f, -89.5f, -179.5f}; }
// Rows include both end points: 720 steps of 0.25 lead from -90 to 90, hence 721. Columns are cell
// centres: 1439 steps lead from -179.875 to 179.875.
Geometry geometry_quarter() { return Geometry{721, 1440, 0.25f, 0.25f, -90.0f, -179.875f}; }

std::vector<float> lat_axis(const Geometry &g) {
    std::vector<float> lat(g.rows > 0 ? static_cast<std::size_t>(g.rows) : 0);
    if (lat.empty()) return lat;
    // The south end goes into the last element and the loop fills towards index 0, so with a
    // positive step row 0 is the northernmost. For geometry_1deg, lat[179] is -89.5, lat[178] is
    // -88.5 and lat[0] is 89.5.
    lat[lat.size() - 1] = g.sw_lat;
    // The test compares before it decrements, which lets the unsigned index count down to 0; with
    // one row the body does not run. Adding step by step in float keeps the rounding of a running
    // sum, which sw_lat + k * step need not reproduce.
    for (std::size_t i = lat.size() - 1; i-- > 0;) lat[i] = lat[i + 1] + g.lat_step;
    return lat;
}

std::vector<float> lon_axis(const Geometry &g) {
    std::vector<float> lon(g.cols > 0 ? static_cast<std::size_t>(g.cols) : 0);
    if (lon.empty()) return lon;
    lon[0] = g.sw_lon;
    // Runs forwards, unlike the latitudes: column 0 is the west end, and each sum builds on the
    // already rounded neighbour.
    for (std::size_t j = 1; j < lon.size(); ++j) lon[j] = lon[j - 1] + g.lon_step;
    return lon;
}

// Goes through set_attr, so a second call replaces the four values instead of duplicating them.
// Rows and columns are not stored as attributes; they show in the data sets' dims.
void add_geometry_attrs(HdfDesc &desc, const Geometry &g) {
    desc.set_attr("Latitude Step", f32(g.lat_step));
    desc.set_attr("Longitude Step", f32(g.lon_step));
    desc.set_attr("SW Point Latitude", f32(g.sw_lat));
    desc.set_attr("SW Point Longitude", f32(g.sw_lon));
}

void add_time_attrs(HdfDesc &desc, const TimeRange &t) {
    desc.set_attr("Start Year", i16(t.start_year));
    desc.set_attr("Start Day", i16(t.start_day));
    // Milliseconds need 32 bits: a day has 86,400,000 of them, far beyond int16, which is enough
    // for the year and the day.
    desc.set_attr("Start Millisec", i32(t.start_msec));
    desc.set_attr("End Year", i16(t.end_year));
    desc.set_attr("End Day", i16(t.end_day));
    desc.set_attr("End Millisec", i32(t.end_msec));
}

// ---- Name tables ----

namespace {
// The three parameter tables share one index, the parameter code, so a change of order must be
// made in all of them and in the ozone test of parameter_grid.
const char *const kSdsNames[6] = {"z_wind", "m_wind", "press", "p_water", "ozone", "rel_hum"};
const char *const kQcNames[6] = {"z_wind_QC", "m_wind_QC", "press_QC",
                                 "p_water_QC", "ozone_QC", "rel_hum_QC"};
const char *const kClimNames[6] = {"z_wind_mean", "m_wind_mean", "press_mean",
                                   "p_water_mean", "ozone_mean", "rel_hum_mean"};
const char *const kMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                 "July",    "August",   "September", "October", "November", "December"};
}  // namespace

const char *sds_name(int parm) { check_parm(parm); return kSdsNames[parm]; }
const char *qc_name(int parm) { check_parm(parm); return kQcNames[parm]; }
const char *clim_name(int parm) { check_parm(parm); return kClimNames[parm]; }
const char *month_name(int month) {
    if (month < 1 || month > 12) throw std::runtime_error("month out of range: " + std::to_string(month));
    return kMonths[month - 1];
}

// ---- File layouts ----

void add_nrt_grid(HdfDesc &desc, int parm, const Geometry &g, const std::vector<float> &values,
                  const std::vector<uint8_t> &qc) {
    check_parm(parm);
    // Appends without looking for an existing grid of that name; after a repeated call
    // HdfDesc::dataset() still finds the earlier one.
    desc.datasets.push_back(parameter_grid(sds_name(parm), parm, g.rows, g.cols, values));
    desc.datasets.push_back(grid_u8(qc_name(parm), g.rows, g.cols, qc));
}

HdfDesc nrt_file(int parm, const Geometry &g, const TimeRange &t, const std::vector<float> &values,
                 const std::vector<uint8_t> &qc, const std::string &data_source) {
    HdfDesc desc;
    add_nrt_grid(desc, parm, g, values, qc);
    add_time_attrs(desc, t);
    add_geometry_attrs(desc, g);
    if (!data_source.empty()) desc.set_attr("Data Source", text(data_source));
    return desc;
}

HdfDesc climatology_file(const Geometry &g, const std::vector<int> &parms, const ClimField &field) {
    // Checked up front so that a bad code throws before `field` is called at all.
    for (int parm : parms) check_parm(parm);
    HdfDesc desc;
    const std::size_t n = grid_points(g.rows, g.cols);
    // One buffer serves all grids: the loops below overwrite every element before parameter_grid
    // copies it into a data set.
    std::vector<float> v(n);
    for (int month = 1; month <= 12; ++month) {
        Vgroup vg;
        vg.name = month_name(month);
        for (int parm : parms) {
            for (int32_t i = 0; i < g.rows; ++i)
                for (int32_t j = 0; j < g.cols; ++j)
                    v[static_cast<std::size_t>(i) * static_cast<std::size_t>(g.cols) +
                      static_cast<std::size_t>(j)] = field(parm, month, i, j);
            Member m;
            // Taken before the push_back below, so it is the index the new data set will get. With
            // two parameters January holds 0 and 1, February 2 and 3. The names repeat from month
            // to month, so the vgroup is what tells the months apart.
            m.dataset = desc.datasets.size();
            vg.members.push_back(m);
            desc.datasets.push_back(parameter_grid(clim_name(parm), parm, g.rows, g.cols, v));
        }
        desc.vgroups.push_back(std::move(vg));
    }
    add_geometry_attrs(desc, g);
    return desc;
}

// ---- Ozone correction ----

OzGroup *OzCorrDesc::group(const std::string &name) {
    for (auto &g : groups)
        if (g.name == name) return &g;
    return nullptr;
}

void OzCorrDesc::drop_group(const std::string &name) {
    std::erase_if(groups, [&](const OzGroup &g) { return g.name == name; });
}

OzCorrDesc ozone_correction(int16_t start_year, int16_t start_month, int16_t end_year,
                            int16_t end_month, const OzField &field, int32_t extrap_extra) {
    // Both end months count: from month 11 of one year to month 2 of the next is 12 + (2 - 11) + 1
    // = 4 months.
    const int32_t n = 12 * (end_year - start_year) + (end_month - start_month) + 1;
    if (n < 1) throw std::runtime_error("ozone correction record ends before it starts");
    // The last group has 12 + extrap_extra months, so -11 leaves one month and anything lower
    // leaves none.
    if (extrap_extra < -11) throw std::runtime_error("extrapolation group without months");
    OzCorrDesc desc;
    auto make = [&](const char *name, int32_t nmonths) {
        OzGroup g;
        g.name = name;
        g.start_time = std::vector<int16_t>{start_year, start_month};
        g.end_time = std::vector<int16_t>{end_year, end_month};
        g.nbands = 36;
        // Must equal the stride used to fill c, because put_group writes the array as nbands x
        // nmonths. With 12 months, band 2 and month 3 land at 2 * 12 + 3 = 27. `field` gets both
        // indices counted from 0; in the first three groups month 0 is the record's start month.
        g.nmonths = nmonths;
        std::vector<float> c(static_cast<std::size_t>(g.nbands) * static_cast<std::size_t>(nmonths));
        for (int32_t b = 0; b < g.nbands; ++b)
            for (int32_t m = 0; m < nmonths; ++m)
                c[static_cast<std::size_t>(b) * static_cast<std::size_t>(nmonths) +
                  static_cast<std::size_t>(m)] = field(g.name, b, m);
        g.correction = std::move(c);
        desc.groups.push_back(std::move(g));
    };
    make("N7TOMS", n);
    make("EPTOMS", n);
    make("AURAOMI", n);
    make("Extrap_AURAOMI", 12 + extrap_extra);
    return desc;
}

}  // namespace writer
