/*
 * Works out what kind of file a failed lookup ran into and puts it into one sentence. Where the
 * kind matters, the missing-item functions scan the open file's data set names into a DataSets,
 * whose two flags tell a climatology from a near-real-time file and whose list is quoted in the
 * text. A failed open has no identifiers to scan, so it is judged by stat and access instead.
 * Nothing is kept between calls, and the identifiers passed in must still be open.
 */
#include "files/layout_hints.hpp"

#include <hdf/mfhdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace getanc::files {

namespace {

// Compared whole, so ozone_QC does not count as ozone. The near-real-time reader looks up the same
// six names, and the two sets must stay alike.
constexpr const char *kNrtGrids[] = {"z_wind", "m_wind", "press", "p_water", "ozone", "rel_hum"};
constexpr const char *kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
constexpr const char *kClimatologyHint =
    "near-real-time mode takes three near-real-time files (a climatology goes alone in filename1)";

// "file <path>" of the read, or "the file".
struct FileName {
    char text[GETANC_ERR_MSG_SIZE];
    FileName() {
        const char *f = message_file();
        std::snprintf(text, sizeof text, "%s%s", f != nullptr ? "file " : "the file",
                      f != nullptr ? f : "");
    }
};

// The length test keeps s + n - m from pointing before s: for ozone_mean and _mean the compare
// starts at 10 - 5 = 5.
bool ends_with(const char *s, const char *tail) {
    const std::size_t n = std::strlen(s), m = std::strlen(tail);
    return n >= m && std::strcmp(s + n - m, tail) == 0;
}

// The names of the file's data sets, each once, separated by blanks (quality
// grids left out unless `with_quality`); "none" when it holds none.
struct DataSets {
    char list[GETANC_ERR_MSG_SIZE / 2] = "";
    bool climatology = false;  // a month grid (name_mean) among them
    bool nrt = false;          // a near-real-time grid among them

    DataSets(int32_t sdfid, bool with_quality) {
        int32_t count = 0, nattrs = 0;
        // A file that can't be queried counts as holding nothing, so the list becomes "none".
        if (SDfileinfo(sdfid, &count, &nattrs) < 0) count = 0;
        std::size_t n = 0;
        for (int32_t k = 0; k < count; ++k) {
            const int32_t sds = SDselect(sdfid, k);
            if (sds < 0) continue;
            char name[H4_MAX_NC_NAME + 1] = {};
            int32_t rank = 0, sizes[H4_MAX_VAR_DIMS] = {}, type = 0, attrs = 0;
            // The result is held so that the identifier is ended on either outcome before the loop
            // moves on.
            const bool got = SDgetinfo(sds, name, &rank, sizes, &type, &attrs) >= 0;
            SDendaccess(sds);
            if (!got) continue;
            if (ends_with(name, "_mean")) climatology = true;
            for (const char *g : kNrtGrids) nrt = nrt || std::strcmp(name, g) == 0;
            if (!with_quality && ends_with(name, "_QC")) continue;
            if (listed(name)) continue;
            const int w = std::snprintf(list + n, sizeof list - n, "%s%s", n > 0 ? " " : "", name);
            // snprintf returns the length it wanted: with 10 bytes left, 9 characters fit and 10
            // are cut. Ending the list at n again drops the partial name.
            if (w < 0 || static_cast<std::size_t>(w) >= sizeof list - n) {
                list[n] = '\0';
                break;
            }
            n += static_cast<std::size_t>(w);
        }
        // Quality grids alone are listed rather than nothing.
        if (n == 0 && !with_quality && count > 0) {
            *this = DataSets(sdfid, true);
            // The copy is already complete, "none" included. It was built with with_quality true,
            // so the rebuild goes one level deep at most.
            return;
        }
        if (n == 0) std::snprintf(list, sizeof list, "none");
    }

    // Matches whole names only: with "ozone_mean press" listed, ozone is found at the start but
    // followed by '_', so it is not taken as listed.
    bool listed(const char *name) const {
        const std::size_t m = std::strlen(name);
        for (const char *at = std::strstr(list, name); at != nullptr; at = std::strstr(at + 1, name)) {
            if ((at == list || at[-1] == ' ') && (at[m] == ' ' || at[m] == '\0')) return true;
        }
        return false;
    }
};

bool is_time_attribute(const char *name) {
    return std::strncmp(name, "Start ", 6) == 0 || std::strncmp(name, "End ", 4) == 0;
}

}  // namespace

Detail missing_grid_detail(int32_t sdfid, const char *name, bool quality) {
    const FileName file;
    const DataSets sets(sdfid, quality);
    // A file holding both kinds of grid is not called a climatology; it gets the list instead.
    if (sets.climatology && !sets.nrt)
        return detail("%s is a climatology file, not a near-real-time file; %s", file.text,
                      kClimatologyHint);
    if (quality)
        return detail("%s holds no %s data set, the quality grid (it holds: %s)", file.text, name,
                      sets.list);
    return detail("%s holds no %s grid (it holds: %s)", file.text, name, sets.list);
}

Detail missing_attr_detail(int32_t sdfid, const char *name) {
    const FileName file;
    if (is_time_attribute(name)) {
        const DataSets sets(sdfid, false);
        if (sets.climatology && !sets.nrt)
            return detail("%s is a climatology file, not a near-real-time file (it has no %s "
                          "attribute); %s",
                          file.text, name, kClimatologyHint);
    }
    return detail("%s has no attribute %s", file.text, name);
}

Detail missing_month_detail(int32_t fid, int32_t sdfid, const char *vg_name) {
    const FileName file;
    int months = 0;
    // Vfind gives a positive reference number when it finds the vgroup, so 0 and negative results
    // add nothing.
    for (const char *m : kMonths) months += Vfind(fid, m) > 0 ? 1 : 0;
    // One month vgroup is enough to take the file for a climatology that lacks just this month.
    if (months > 0)
        return detail("%s has no vgroup %s, the month of the request", file.text, vg_name);
    const DataSets sets(sdfid, false);
    if (sets.nrt)
        return detail("%s is a near-real-time file (it holds: %s), not a climatology; climatology "
                      "mode takes one climatology file, whose vgroups January to December hold "
                      "the month grids",
                      file.text, sets.list);
    return detail("%s is not a climatology: it has no month vgroups (January to December)",
                  file.text);
}

// The first test that applies gives the reason, so an empty file is called empty whatever seen
// says. stat follows links, so a dangling link reads as "no such file".
Detail open_detail(const char *path, OpenSeen seen) {
    struct stat st {};
    const char *why = nullptr;
    if (::stat(path, &st) != 0)
        why = errno == ENOENT ? "no such file" : std::strerror(errno);
    else if (S_ISDIR(st.st_mode))
        why = "a directory, not a file";
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (st.st_size == 0)
        why = "an empty file";
    else if (::access(path, R_OK) != 0)
        why = std::strerror(errno);
    else if (seen == OpenSeen::kNetcdf)
        why = "a netCDF file, not an HDF4 ancillary file";
    else if (seen == OpenSeen::kNotHdf4)
        why = "not an HDF4 file";
    else
        why = "HDF4 cannot open it";
    return detail("Cannot open file %s: %s", path, why);
}

}  // namespace getanc::files
