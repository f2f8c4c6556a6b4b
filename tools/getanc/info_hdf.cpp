// getanc info: the kind of an ancillary file, its time range, grid geometry, data
// sets and attributes, read directly through HDF4.
#include <hdf/mfhdf.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "file_checks.hpp"
#include "getanc.h"
#include "info.hpp"
#include "file_readers.hpp"
#include "options.hpp"

namespace cli {

namespace {

const char *const kUsage = "Usage: getanc info FILE...";
const char *const kDescription =
    "Describes ancillary files: the kind (climatology with its month vgroups, or\n"
    "near-real-time with its parameters), the time range as dates and Julian dates,\n"
    "the grid geometry, the data sets with their value ranges (present values only;\n"
    "the count of missing quality bytes), the vgroups and the global attributes with\n"
    "\"Data Source\". An ozone correction file (netCDF-4) is described by its groups.\n"
    "The files are read by a reader process, each in a fresh copy of it, so that a\n"
    "damaged file that crashes or hangs the HDF4 or netCDF library fails alone and\n"
    "the next file is described (--no-isolation reads them in this process).";

// The order here is the order in which parameters are listed in a description and in the contents
// text. parse_contents also uses the table as the list of grid names it accepts, so a name added
// here changes both sides of that exchange.
const char *const kSdsNames[6] = {"z_wind", "m_wind", "press", "p_water", "ozone", "rel_hum"};
// Vgroup names are compared with these exactly, case included, both in describe_hdf and in
// hdf_contents.
const char *const kMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                 "July",    "August",   "September", "October", "November", "December"};

std::string type_name(int32 t) {
    switch (t) {
    case DFNT_CHAR8: return "char8";
    case DFNT_UCHAR8: return "uchar8";
    case DFNT_INT8: return "int8";
    case DFNT_UINT8: return "uint8";
    case DFNT_INT16: return "int16";
    case DFNT_UINT16: return "uint16";
    case DFNT_INT32: return "int32";
    case DFNT_UINT32: return "uint32";
    case DFNT_FLOAT32: return "float32";
    case DFNT_FLOAT64: return "float64";
    default: return "type " + std::to_string(t);
    }
}

// Value k of a buffer of HDF number type t, as a double.
std::optional<double> value_at(const std::vector<unsigned char> &b, int32 t, std::size_t k) {
    // The argument only selects T; its value is ignored. The bytes are copied because the buffer
    // carries no alignment for T. Element 3 of an int16 buffer, for instance, is taken from bytes
    // 6 and 7. Nothing checks k here, so the caller must keep it below the number of elements in
    // the buffer.
    auto get = [&](auto tag) -> double {
        using T = decltype(tag);
        T v;
        std::memcpy(&v, b.data() + k * sizeof(T), sizeof(T));
        return static_cast<double>(v);
    };
    switch (t) {
    case DFNT_INT8: return get(int8_t{});
    // Characters are read as unsigned, so a byte such as 200 comes out as 200 and not as -56.
    case DFNT_CHAR8:
    case DFNT_UCHAR8:
    case DFNT_UINT8: return get(uint8_t{});
    case DFNT_INT16: return get(int16_t{});
    case DFNT_UINT16: return get(uint16_t{});
    case DFNT_INT32: return get(int32_t{});
    case DFNT_UINT32: return get(uint32_t{});
    case DFNT_FLOAT32: return get(float{});
    case DFNT_FLOAT64: return get(double{});
    default: return std::nullopt;
    }
}

// One global attribute as raw bytes: count is in elements, not bytes, so the buffer holds count
// times the size of the type.
struct Attribute {
    std::string name;
    int32 type = 0;
    int32 count = 0;
    std::vector<unsigned char> bytes;
    std::string text() const {
        std::string s(bytes.begin(), bytes.end());
        // The stored count may include a terminator or padding, so the text ends at the first NUL,
        // or at the last byte when there is none.
        const auto nul = s.find('\0');
        return nul == std::string::npos ? s : s.substr(0, nul);
    }
    std::optional<double> number() const {
        // A count below 1 has no element 0 to read, and text is not a number. Callers treat both
        // like a missing attribute.
        if (count < 1 || type == DFNT_CHAR8) return std::nullopt;
        return value_at(bytes, type, 0);
    }
};

// index is the position that SDselect takes, while ref is the number by which vgroups refer to a
// data set. Since load leaves some data sets out, index can differ from the position in File::sds.
struct Sds {
    int32 index = 0;
    int32 ref = 0;
    std::string name;
    int32 rank = 0;
    std::vector<int32> dims;
    int32 type = 0;
};

// Owns both handles on the file, one of the SD interface and one of the H interface; FAIL marks a
// handle that is not open. The destructor closes them, also when an exception leaves describe_hdf.
// Pass it by reference: a copy would close the same handles a second time.
struct File {
    std::string path;
    int32 sd = FAIL;
    int32 h = FAIL;
    std::vector<Attribute> attrs;
    std::vector<Sds> sds;
    ~File() {
        if (h != FAIL) {
            // The vgroup interface has to be ended while its file handle is still open, so Vend
            // comes before Hclose.
            Vend(h);
            Hclose(h);
        }
        if (sd != FAIL) SDend(sd);
    }
    // The pointer goes into attrs, so it stays good only while that vector does not grow. load
    // fills it completely before the first lookup.
    const Attribute *attr(const std::string &n) const {
        for (const auto &a : attrs)
            if (a.name == n) return &a;
        return nullptr;
    }
    const Sds *dataset(const std::string &n) const {
        // When a name occurs more than once, as in a climatology, the first data set in file order
        // is returned.
        for (const auto &d : sds)
            if (d.name == n) return &d;
        return nullptr;
    }
};

struct Vgroup {
    std::string name, cls;
    std::vector<std::string> members;  // data set names, or "<tag N>"
};

// Fills the attributes and data set list of f. Only a file that cannot be opened or queried
// throws; a single attribute or data set that cannot be read is skipped, so the rest of the file
// is still described.
void load(File &f) {
    f.sd = SDstart(f.path.c_str(), DFACC_READ);
    if (f.sd == FAIL) throw Failure(f.path + ": SDstart failed (not an ancillary HDF4 file?)");
    int32 nsds = 0, nattrs = 0;
    if (SDfileinfo(f.sd, &nsds, &nattrs) == FAIL) throw Failure(f.path + ": SDfileinfo failed");
    for (int32 i = 0; i < nattrs; ++i) {
        char name[H4_MAX_NC_NAME + 1] = "";
        Attribute a;
        if (SDattrinfo(f.sd, i, name, &a.type, &a.count) == FAIL) continue;
        a.name = name;
        // The size is not positive for a number type HDF4 does not know, and without it no buffer
        // can be sized, so the attribute is dropped.
        const int32 size = DFKNTsize(a.type);
        if (size <= 0 || a.count < 0) continue;
        a.bytes.assign(static_cast<std::size_t>(a.count) * static_cast<std::size_t>(size), 0);
        // An attribute with no elements is kept with empty bytes, without a read call.
        if (!a.bytes.empty() && SDreadattr(f.sd, i, a.bytes.data()) == FAIL) continue;
        f.attrs.push_back(std::move(a));
    }
    for (int32 i = 0; i < nsds; ++i) {
        const int32 id = SDselect(f.sd, i);
        if (id == FAIL) continue;
        char name[H4_MAX_NC_NAME + 1] = "";
        int32 dims[H4_MAX_VAR_DIMS];
        Sds d;
        int32 na = 0;
        // Coordinate variables, which hold dimension scales and not grids, are left out.
        // SDendaccess below runs in either case, so each selected id is released.
        if (SDgetinfo(id, name, &d.rank, dims, &d.type, &na) != FAIL && SDiscoordvar(id) == 0) {
            d.index = i;
            d.ref = SDidtoref(id);
            d.name = name;
            // Limiting the rank to 0 to H4_MAX_VAR_DIMS keeps the copy inside the local array
            // whatever rank is reported.
            d.dims.assign(dims, dims + std::clamp<int32>(d.rank, 0, H4_MAX_VAR_DIMS));
            f.sds.push_back(std::move(d));
        }
        SDendaccess(id);
    }
}

// Lists the vgroups with their members, opening the file a second time because the V interface
// works on an H handle. It must run after load, whose data set list turns member references into
// names. A failure to open gives an empty list and not an exception.
std::vector<Vgroup> vgroups(File &f) {
    std::vector<Vgroup> out;
    f.h = Hopen(f.path.c_str(), DFACC_READ, 0);
    if (f.h == FAIL) return out;
    if (Vstart(f.h) == FAIL) {
        Hclose(f.h);
        // Resetting the handle keeps the destructor from calling Vend and Hclose on a file that is
        // already closed.
        f.h = FAIL;
        return out;
    }
    int32 ref = -1;
    // Passing -1 asks for the first vgroup and each reference found asks for the next, until FAIL.
    // The reference has already moved on when Vattach fails, so skipping that vgroup cannot loop
    // forever.
    while ((ref = Vgetid(f.h, ref)) != FAIL) {
        const int32 vg = Vattach(f.h, ref, "r");
        if (vg == FAIL) continue;
        // Names and classes may be longer than VGNAMELENMAX: size them first.
        uint16 name_len = 0, class_len = 0;
        const bool have_name = Vgetnamelen(vg, &name_len) != FAIL;
        const bool have_class = Vgetclassnamelen(vg, &class_len) != FAIL;
        // The extra character leaves room for the terminator. A length that could not be read
        // stays 0, which still gives one character, so name[0] and cls[0] exist.
        std::vector<char> name(name_len + 1u, '\0'), cls(class_len + 1u, '\0');
        if (!have_name || Vgetname(vg, name.data()) == FAIL) name[0] = '\0';
        if (!have_class || Vgetclass(vg, cls.data()) == FAIL) cls[0] = '\0';
        Vgroup g{name.data(), cls.data(), {}};
        // The SD interface keeps its own dimension and variable vgroups.
        const std::string c = cls.data();
        // These are attached only to learn their class; their members are not read and they do not
        // reach the result, so they are not counted or printed as groups of the file.
        const bool internal = c == "Var0.0" || c == "Dim0.0" || c == "CDF0.0" || c == "UDim0.0" ||
                              c == "RIG0.0" || c.rfind("_HDF", 0) == 0;
        const int32 n = internal ? 0 : Vntagrefs(vg);
        if (n > 0) {
            std::vector<int32> tags(static_cast<std::size_t>(n)), refs(static_cast<std::size_t>(n));
            Vgettagrefs(vg, tags.data(), refs.data(), n);
            for (int32 k = 0; k < n; ++k) {
                if (tags[k] == DFTAG_NDG || tags[k] == DFTAG_SD) {
                    // This text remains when no listed data set has the reference, for example for
                    // a coordinate variable that load left out.
                    std::string member = "<data set ref " + std::to_string(refs[k]) + ">";
                    for (const auto &d : f.sds)
                        if (d.ref == refs[k]) member = d.name;
                    g.members.push_back(member);
                } else {
                    g.members.push_back("<tag " + std::to_string(tags[k]) + ">");
                }
            }
        }
        Vdetach(vg);
        if (!internal) out.push_back(std::move(g));
    }
    return out;
}

// Reads a whole rank-2 data set.
bool read_grid(const File &f, const Sds &d, std::vector<unsigned char> &buf) {
    // The rank is tested first because dims has two elements only then. An empty dimension, such
    // as an unlimited one without records, counts as unreadable.
    if (d.rank != 2 || d.dims[0] <= 0 || d.dims[1] <= 0) return false;
    const int32 size = DFKNTsize(d.type);
    if (size <= 0) return false;
    // The product is formed in size_t, since two int32 dimensions can exceed 32 bits when
    // multiplied.
    buf.assign(static_cast<std::size_t>(d.dims[0]) * static_cast<std::size_t>(d.dims[1]) * size, 0);
    const int32 id = SDselect(f.sd, d.index);
    if (id == FAIL) return false;
    // The start and edge cover the whole grid, and the null stride passed below reads it without
    // gaps, row after row.
    int32 start[2] = {0, 0}, edge[2] = {d.dims[0], d.dims[1]};
    const bool ok = SDreaddata(id, start, nullptr, edge, buf.data()) != FAIL;
    SDendaccess(id);
    return ok;
}

std::string num(double v) {
    char buf[64];
    // Six significant digits hide the noise of float values widened to double: 0.1f prints as 0.1
    // and not as 0.100000001.
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

std::string attr_value(const Attribute &a) {
    if (a.type == DFNT_CHAR8 || a.type == DFNT_UCHAR8) return "\"" + a.text() + "\"";
    const bool integral = a.type != DFNT_FLOAT32 && a.type != DFNT_FLOAT64;
    std::string out;
    // At most eight elements are shown; an attribute with ten prints the first eight and then ",
    // ...". An element whose type value_at does not handle prints as "?".
    for (int32 k = 0; k < a.count && k < 8; ++k) {
        const auto v = value_at(a.bytes, a.type, static_cast<std::size_t>(k));
        std::string t = "?";
        if (v && integral)
            t = std::to_string(static_cast<long long>(*v));
        else if (v)
            t = num(*v);
        out += (k ? ", " : "") + t;
    }
    if (a.count > 8) out += ", ...";
    return out;
}

// "2004-200 (18 Jul 2004) 06:00:00.000, Julian date 2453204.750000"
std::optional<std::string> time_line(const File &f, const char *year, const char *day, const char *msec) {
    // There are three results: nothing when an attribute is missing or not numeric, an explanation
    // when the numbers form no valid time, and otherwise the formatted time. The caller shows the
    // first as "(incomplete)".
    const Attribute *y = f.attr(year), *d = f.attr(day), *m = f.attr(msec);
    if (!y || !d || !m || !y->number() || !d->number() || !m->number()) return std::nullopt;
    const double yv = *y->number(), dv = *d->number(), mv = *m->number();
    // The range of the year is tested before its conversion to int, so is_leap sees only 1 to
    // 9999. The comparisons with floor refuse fractions, which the integer conversions below would
    // cut off silently. The last millisecond of a day is 24 * 3600000 - 1 = 86399999.
    const bool valid = yv >= 1 && yv <= 9999 && dv >= 1 && dv <= (is_leap(static_cast<int>(yv)) ? 366 : 365) &&
                       mv >= 0 && mv <= 86399999 && yv == std::floor(yv) && dv == std::floor(dv) &&
                       mv == std::floor(mv);
    if (!valid)
        return std::string("not a valid time: ") + year + " " + num(yv) + ", " + day + " " + num(dv) + ", " + msec +
               " " + num(mv) + " (the year must be 1 to 9999, the day a day of that year, the milliseconds 0 "
               "to 86399999)";
    const int yy = static_cast<int>(yv), dd = static_cast<int>(dv);
    const int32_t ms = static_cast<int32_t>(mv);
    int16_t month = 0, mday = 0;
    gregor(static_cast<int16_t>(dd), static_cast<int16_t>(yy), &month, &mday);
    // julian_ takes the date and time as packed decimal digits. Day 200 of 2004 is 18 July and
    // becomes 20040718; 45296789 ms is 12:34:56.789 and becomes 123456.789.
    const double packed[2] = {yy * 10000.0 + month * 100.0 + mday,
                              (ms / 3600000) * 10000.0 + ((ms % 3600000) / 60000) * 100.0 + (ms % 60000) / 1000.0};
    double jd = 0;
    julian_(packed, &jd);
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s %02d:%02d:%02d.%03d, Julian date %.8f", date_text(yy, dd).c_str(),
                  ms / 3600000, (ms % 3600000) / 60000, (ms % 60000) / 1000, ms % 1000, jd);
    return std::string(buf);
}

// Derives the extent of the grid from its south-west corner, the steps and the dimensions. With
// any of the four attributes missing, only the dimensions are printed.
void print_geometry(const File &f, const Sds *grid) {
    const Attribute *ls = f.attr("Latitude Step"), *os = f.attr("Longitude Step"),
                    *sl = f.attr("SW Point Latitude"), *so = f.attr("SW Point Longitude");
    if (!grid || grid->rank != 2) {
        std::printf("grid:         no rank-2 grid\n");
        return;
    }
    const int32 rows = grid->dims[0], cols = grid->dims[1];
    if (!ls || !os || !sl || !so || !ls->number() || !os->number() || !sl->number() || !so->number()) {
        std::printf("grid:         %d rows x %d columns; grid attributes missing\n", rows, cols);
        return;
    }
    // The axes as the library builds them, element by element in float.
    const float lat_step = static_cast<float>(*ls->number()), lon_step = static_cast<float>(*os->number());
    // Starts at the southern row and adds the step rows - 1 times: 181 rows from -90 by 1 reach
    // 90. Multiplying instead could round differently from the repeated float additions.
    float north = static_cast<float>(*sl->number());
    for (int32 i = rows - 2; i >= 0; --i) north = north + lat_step;
    const float west = static_cast<float>(*so->number());
    float east = west, second = west + lon_step;
    for (int32 j = 1; j < cols; ++j) east = east + lon_step;
    // The grid closes the globe when one more step east of the last column is the first column
    // again. From -180 by 1, 360 columns end at 179, and -180 + 360 - 1 = 179 matches; 361 columns
    // end at 180 and do not. The comparison is exact, so it depends on the float additions above.
    const bool closes = cols >= 2 && (west + 360.0f) - (second - west) == east;
    std::printf("grid:         %d rows x %d columns\n", rows, cols);
    std::printf("              latitude %s to %s by %s, longitude %s to %s by %s%s\n", num(north).c_str(),
                num(*sl->number()).c_str(), num(lat_step).c_str(), num(west).c_str(), num(east).c_str(),
                num(lon_step).c_str(), closes ? " (closes the globe)" : "");
}

// One line per data set name: a climatology repeats each name once per month,
// and its line then covers every month (the count in brackets).
void print_datasets(const File &f) {
    // Running totals over all copies of one name. The infinite starting limits are replaced by the
    // first value, and present tells whether they ever were.
    struct Stats {
        const Sds *first = nullptr;
        int copies = 0;
        bool read = false, qc = false;
        double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity(), sum = 0;
        std::size_t present = 0, missing = 0;
    };
    // The map sorts by name, so the order of first appearance in the file is kept separately for
    // printing.
    std::vector<std::string> order;
    std::map<std::string, Stats> stats;
    std::vector<unsigned char> buf, qc;
    for (const auto &d : f.sds) {
        Stats &st = stats[d.name];
        if (st.copies++ == 0) {
            st.first = &d;
            order.push_back(d.name);
        }
        // A data set that cannot be read, or is not rank 2, still gets its line with name, type
        // and size, but without statistics.
        if (!read_grid(f, d, buf)) continue;
        st.read = true;
        const std::size_t n = static_cast<std::size_t>(d.dims[0]) * static_cast<std::size_t>(d.dims[1]);
        // The length test keeps the subtraction from wrapping on short names, and a data set
        // called just "_QC" is not taken for a quality grid.
        const bool is_qc = d.name.size() > 3 && d.name.compare(d.name.size() - 3, 3, "_QC") == 0;
        // Present values only, by the companion quality grid when there is one.
        const Sds *q = is_qc ? nullptr : f.dataset(d.name + "_QC");
        // The quality bytes are used only if both grids have the same shape and the buffer holds
        // exactly n bytes. That also demands a one-byte type, so qc[k] belongs to value k.
        const bool have_qc = q && q->rank == 2 && q->dims == d.dims && read_grid(f, *q, qc) && qc.size() == n;
        st.qc = is_qc || have_qc;
        for (std::size_t k = 0; k < n; ++k) {
            const auto v = value_at(buf, d.type, k);
            // The type is the same for the whole grid, so an unsupported one stops at the first
            // element, and the line shows dashes if no value was counted.
            if (!v) break;
            if (is_qc ? *v == QC_MISSING : (have_qc && qc[k] == QC_MISSING)) {
                ++st.missing;
                // In a data grid a missing point stays out of the statistics. In a quality grid
                // the marker is itself a value, so it is counted as missing and also enters min,
                // max and mean.
                if (!is_qc) continue;
            }
            st.lo = std::min(st.lo, *v);
            st.hi = std::max(st.hi, *v);
            st.sum += *v;
            ++st.present;
        }
    }
    std::printf("data sets:\n");
    std::printf("  %-18s %-8s %11s %12s %12s %12s %9s\n", "name", "type", "size", "min", "max", "mean",
                "missing");
    for (const auto &name : order) {
        const Stats &st = stats[name];
        const Sds &d = *st.first;
        std::string size;
        for (std::size_t k = 0; k < d.dims.size(); ++k) size += (k ? " x " : "") + std::to_string(d.dims[k]);
        const std::string label = st.copies > 1 ? name + " (x" + std::to_string(st.copies) + ")" : name;
        std::printf("  %-18s %-8s %11s", label.c_str(), type_name(d.type).c_str(), size.c_str());
        if (st.present > 0)
            std::printf(" %12s %12s %12s", num(st.lo).c_str(), num(st.hi).c_str(), num(st.sum / st.present).c_str());
        else if (st.read)
            std::printf(" %12s %12s %12s", "-", "-", "-");
        // The flag is set only after a successful read, so the count always follows three filled
        // columns and stays aligned.
        if (st.qc) std::printf(" %9zu", st.missing);
        std::printf("\n");
    }
}

// Collects everything that can throw before the first line is printed, so a file that fails in
// load leaves no partial description on standard output.
void describe_hdf(const std::string &path) {
    File f;
    f.path = path;
    load(f);
    const auto groups = vgroups(f);

    std::vector<std::string> months;
    for (const auto &g : groups)
        for (const char *m : kMonths)
            if (g.name == m) months.push_back(g.name);
    std::vector<std::string> params;
    for (const char *p : kSdsNames)
        if (f.dataset(p)) params.push_back(p);

    std::printf("%s\n", path.c_str());
    // Month vgroups decide before parameter names do, because a climatology can hold data sets of
    // the same names.
    if (!months.empty()) {
        std::printf("kind:         climatology file, %zu month vgroup%s\n", months.size(),
                    months.size() == 1 ? "" : "s");
    } else if (!params.empty()) {
        std::string list;
        for (const auto &p : params)
            list += " " + p + (f.dataset(p + "_QC") ? "" : " (no " + p + "_QC)");
        std::printf("kind:         near-real-time file:%s\n", list.c_str());
    } else {
        std::printf("kind:         HDF4 file without ancillary grids or month vgroups\n");
    }
    const auto start = time_line(f, "Start Year", "Start Day", "Start Millisec");
    const auto end = time_line(f, "End Year", "End Day", "End Millisec");
    // A single missing end is shown as incomplete. If both are missing, that is reported only for
    // files without month vgroups, since a climatology belongs to no particular time.
    if (start || end)
        std::printf("time range:   %s\n          to  %s\n", start ? start->c_str() : "(incomplete)",
                    end ? end->c_str() : "(incomplete)");
    else if (months.empty())
        std::printf("time range:   none (time attributes missing)\n");
    if (const Attribute *ds = f.attr("Data Source"))
        std::printf("Data Source:  %s\n", attr_value(*ds).c_str());

    // The first rank-2 data set in file order stands for all of them in the geometry lines.
    const Sds *grid = nullptr;
    for (const auto &d : f.sds)
        if (d.rank == 2) {
            grid = &d;
            break;
        }
    print_geometry(f, grid);

    if (!months.empty()) {
        std::printf("vgroups:\n");
        for (const auto &g : groups) {
            std::string list;
            for (const auto &m : g.members) list += " " + m;
            std::printf("  %-10s%s\n", g.name.c_str(), list.c_str());
        }
    } else if (!groups.empty()) {
        std::printf("vgroups:\n");
        for (const auto &g : groups) std::printf("  %s (%zu members)\n", g.name.c_str(), g.members.size());
    }
    print_datasets(f);
    std::printf("global attributes:\n");
    for (const auto &a : f.attrs)
        std::printf("  %-20s %-8s %s\n", a.name.c_str(), type_name(a.type).c_str(), attr_value(a).c_str());
}

}  // namespace

// A light check that reads no grid values and does not throw on a file that cannot be opened. The
// File destructor closes whatever was opened on each return.
HdfContents hdf_contents(const std::string &path) {
    HdfContents c;
    File f;
    f.path = path;
    f.sd = SDstart(path.c_str(), DFACC_READ);
    if (f.sd == FAIL) return c;
    f.h = Hopen(path.c_str(), DFACC_READ, 0);
    if (f.h == FAIL) return c;
    Vstart(f.h);
    // Vfind gives a positive reference or 0, so a month counts once however many vgroups bear its
    // name, and months is at most 12.
    for (const char *m : kMonths)
        if (Vfind(f.h, m) > 0) ++c.months;
    for (const char *p : kSdsNames)
        if (SDnametoindex(f.sd, p) != FAIL) c.grids.push_back(p);
    // Set last, so the early returns above leave it false.
    c.opened = true;
    return c;
}

std::string contents_text(const HdfContents &c) {
    std::string out = "opened " + std::to_string(c.opened ? 1 : 0) + "\nmonths " + std::to_string(c.months) + "\n";
    for (const auto &g : c.grids) out += "grid " + g + "\n";
    // The closing line lets parse_contents tell a complete text from one cut short when the reader
    // process stopped.
    return out + "end\n";
}

// Accepts only what contents_text can write, and anything else, including an empty text, gives
// false. On false, c may already hold part of the values, so callers must not use it.
bool parse_contents(const std::string &text, HdfContents &c) {
    c = HdfContents{};
    std::size_t at = 0;
    bool opened = false, months = false;
    while (at < text.size()) {
        const std::size_t nl = text.find('\n', at);
        // Each line ends in a newline, so a rest without one is a truncated text.
        if (nl == std::string::npos) return false;
        const std::string line = text.substr(at, nl - at);
        at = nl + 1;
        // Both the opened and the months line must have come before, and nothing may follow.
        if (line == "end") return opened && months && at == text.size();
        if (line == "opened 0" || line == "opened 1") {
            c.opened = line.back() == '1';
            opened = true;
        } else if (line.rfind("months ", 0) == 0 && line.size() <= 9 &&
                   line.find_first_not_of("0123456789", 7) == std::string::npos && line.size() > 7) {
            // The length limit of 9 allows at most two digits after the 7 characters of "months ",
            // as in "months 12", so stoi gets at least one digit and cannot overflow.
            c.months = std::stoi(line.substr(7));
            months = true;
        } else if (line.rfind("grid ", 0) == 0) {
            const std::string g = line.substr(5);
            if (std::find(std::begin(kSdsNames), std::end(kSdsNames), g) == std::end(kSdsNames)) return false;
            c.grids.push_back(g);
        } else {
            return false;
        }
    }
    return false;
}

int contents_for_reader(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "getanc %s: FILE expected\n", kContentsRequest);
        return kExitUsage;
    }
    // A file that could not be opened is an answer too: the text says "opened 0" and the exit code
    // is still success.
    const std::string text = contents_text(hdf_contents(argv[1]));
    std::fwrite(text.data(), 1, text.size(), stdout);
    return kExitOk;
}

// Describes one file in the current process and turns a Failure into a message and an exit code,
// so the caller can go on with the next file.
int describe_file(const std::string &path) {
    const FileKind kind = file_kind(path);
    // HDF5 is let through because netCDF-4 files are stored in that format; describe_netcdf then
    // decides.
    if (kind != FileKind::Hdf4 && kind != FileKind::NetCdf && kind != FileKind::Hdf5) {
        std::fprintf(stderr, "getanc info: %s: %s%s\n", path.c_str(), kind_text(kind).c_str(),
                     kind == FileKind::Text || kind == FileKind::Empty ? ", neither an HDF4 nor a netCDF file" : "");
        return kExitFailed;
    }
    int status = kExitOk;
    try {
        if (kind == FileKind::Hdf4 && Hishdf(path.c_str())) {
            describe_hdf(path);
        } else if (!describe_netcdf(path)) {
            std::fprintf(stderr, "getanc info: %s: neither an HDF4 nor a netCDF file\n", path.c_str());
            status = kExitFailed;
        }
    } catch (const Failure &e) {
        // Flushing first puts the description printed so far ahead of the error message when both
        // streams go to the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "getanc info: %s\n", e.what());
        status = kExitFailed;
    }
    std::fflush(stdout);
    return status;
}

int run_info(int argc, char **argv) {
    CLI::App app{kDescription, "getanc info"};
    prepare_app(app, kUsage);
    std::vector<std::string> files;
    app.add_option("FILE", files, "ancillary HDF4 files or ozone correction netCDF files")->type_name("");
    bool no_isolation = false;
    app.add_flag("--no-isolation", no_isolation,
                 "read the files in this process (default: in a reader process, where a crash or a hang "
                 "of HDF4 on a damaged file fails that file alone)");
    // A code of 0 or more means the command is already finished; a negative one means to carry on.
    if (const int code = parse_command_line(app, argc, argv); code >= 0) return code;
    if (files.empty()) throw UsageError("a file is missing: getanc info FILE");
    int status = kExitOk;
    readers::ReaderPool reader;
    // A failed file sets the status but does not end the loop, so the exit code reports failure if
    // at least one file failed.
    for (std::size_t k = 0; k < files.size(); ++k) {
        const std::string &path = files[k];
        if (k) std::printf("\n");
        // The blank line between files must leave the buffer before messages about the next file
        // appear on standard error.
        std::fflush(stdout);
        if (no_isolation) {
            if (describe_file(path) != kExitOk) status = kExitFailed;
            continue;
        }
        // The reader describes the file as describe_file does here; its
        // description is printed only when it answered.
        const readers::Outcome o = reader.read({kDescribeRequest, path});
        if (o.replied) {
            std::fwrite(o.out.data(), 1, o.out.size(), stdout);
            if (o.status != kExitOk) status = kExitFailed;
        } else {
            std::fprintf(stderr, "getanc info: %s\n",
                         o.started ? readers::damaged(path, o).c_str()
                                   : (path + ": cannot be read in a child process: " + o.error).c_str());
            status = kExitFailed;
        }
        std::fflush(stdout);
    }
    return status;
}

}  // namespace cli
