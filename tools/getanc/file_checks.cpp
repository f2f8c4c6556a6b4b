/*
 * Screens a request's input files before the library runs, turning the first fault into a Failure
 * worded for the user. Control runs from cheap to costly: the kind of each file from its first
 * bytes, then its contents, which may be read in a child process, then the time ranges of the
 * three near-real-time files against each other and the observation. Later stages rely on earlier
 * ones having passed. Where the library itself cannot open or date a file, the checks step aside
 * without a message of their own.
 */
#include "file_checks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "getanc.h"
#include "commands.hpp"
#include "info.hpp"
#include "file_readers.hpp"

namespace cli {

FileKind file_kind(const std::string &path) {
    // With an error_code the status call does not throw. It follows symbolic links, so a link is
    // judged by what it points to.
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st)) return FileKind::Missing;
    if (std::filesystem::is_directory(st)) return FileKind::Directory;
    // Pipes and devices are turned away before the open below, because opening a pipe with no
    // writer would block.
    if (!std::filesystem::is_regular_file(st)) return FileKind::NotRegular;
    std::ifstream in(path, std::ios::binary);
    char head[512] = {};
    in.read(head, sizeof head);
    const std::size_t n = static_cast<std::size_t>(in.gcount());
    if (n == 0) return FileKind::Empty;
    if (n >= 4 && std::memcmp(head, "\x0e\x03\x13\x01", 4) == 0) return FileKind::Hdf4;
    // The fourth byte must be a known format version, so a text file whose header begins with
    // "CDF," goes on to the text test.
    if (n >= 4 && std::memcmp(head, "CDF", 3) == 0 && (head[3] == 1 || head[3] == 2 || head[3] == 5))
        return FileKind::NetCdf;
    if (n >= 8 && std::memcmp(head, "\x89HDF\r\n\x1a\n", 8) == 0) return FileKind::Hdf5;
    bool text = true;
    // Only the bytes read are judged, at most 512. Control characters other than line ends and
    // tabs rule text out, while bytes from 0x80 up pass, so UTF-8 counts as text.
    for (std::size_t k = 0; k < n; ++k) {
        const unsigned char c = static_cast<unsigned char>(head[k]);
        if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') text = false;
    }
    return text ? FileKind::Text : FileKind::Other;
}

std::string kind_text(FileKind k) {
    switch (k) {
    case FileKind::Missing: return "no such file";
    case FileKind::Directory: return "a directory, not a file";
    case FileKind::NotRegular: return "not a regular file";
    case FileKind::Empty: return "an empty file";
    case FileKind::Hdf4: return "an HDF4 file";
    case FileKind::NetCdf: return "a netCDF file";
    case FileKind::Hdf5: return "a netCDF-4 (HDF5) file";
    case FileKind::Text: return "a text file";
    case FileKind::Other: return "neither an HDF4 nor a netCDF file";
    }
    // Reached only by a value outside the enumerators; a new FileKind needs its own case above.
    return "unknown";
}

std::string julian_text(double jd) {
    // Keeps NaN, infinities and huge values away from llround. At the limit of 1e9 days the
    // product is about 8.64e16 ms, which still fits a long long.
    if (!std::isfinite(jd) || std::fabs(jd) > 1e9) return "Julian date " + std::to_string(jd);
    // Days and milliseconds since 1900-01-01 0 h (Julian date 2415020.5).
    const double since = (jd - 2415020.5) * 86400000.0;
    // Rounding to whole milliseconds before splitting lets a carry reach the date: 23:59:59.9996
    // becomes 00:00 of the next day, never a second of 60.
    long long ms = std::llround(since);
    // Rounds towards the earlier day, so msec stays within 0 to 86399999. For ms = -1 this gives
    // days = -1 and msec = 86399999, the last millisecond of 1899-12-31.
    long long days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
    long long msec = ms - days * 86400000;
    // Civil date of day `days` after 1900-01-01 (day -25567 of 1970).
    const long long z = days - 25567 + 719468;
    // z counts days from 1 March of year 0, in eras of 400 years or 146097 days. Years starting in
    // March put the leap day last, which keeps the month arithmetic regular. For 1900-01-01, z =
    // 693901, era = 4, doe = 109513, yoe = 299 and y = 1899.
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long d = doy - (153 * mp + 2) / 5 + 1;
    const long long m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close a year counted from March, so they belong to the next calendar
    // year. In the example doy = 306, mp = 10, d = 1 and m = 1, and 1899 becomes 1900.
    if (m <= 2) ++y;
    char buf[64];
    const int h = static_cast<int>(msec / 3600000), mi = static_cast<int>(msec % 3600000 / 60000),
              s = static_cast<int>(msec % 60000 / 1000), f = static_cast<int>(msec % 1000);
    if (f)
        std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02d:%02d:%02d.%03d", y, m, d, h, mi, s, f);
    else if (s)
        std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02d:%02d:%02d", y, m, d, h, mi, s);
    else
        std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02d:%02d", y, m, d, h, mi);
    return buf;
}

namespace {

const char *const kOptionOf[3] = {"--file1", "--file2", "--file3"};

// The observation as the library dates it: a span that crosses midnight belongs
// to its end day before 12:00, to its first day from 12:00 on.
double observation_jd(const Request &r) {
    int year = r.year, day = r.day;
    // 43199999 is the last millisecond before noon. A span from day 366 of 2004 to day 1 at 01:00
    // is dated day 1, and the smaller end day moves the year to 2005; at 12:00 or later it stays
    // on day 366 of 2004.
    if (!(r.day == r.end_day || r.msec > 43199999)) {
        day = r.end_day;
        if (r.end_day < r.day) ++year;
    }
    int16_t month = 0, mday = 0;
    gregor(static_cast<int16_t>(day), static_cast<int16_t>(year), &month, &mday);
    // Date and time packed as decimal digits, YYYYMMDD and HHMMSS.sss. Hours and minutes use
    // integer division and only the seconds keep a fraction: 5400250 ms gives 13000.25, that is
    // 01:30:00.25.
    const double packed[2] = {year * 10000.0 + month * 100.0 + mday,
                              (r.msec / 3600000) * 10000.0 + ((r.msec % 3600000) / 60000) * 100.0 +
                                  (r.msec % 60000) / 1000.0};
    double jd = 0;
    julian_(packed, &jd);
    return jd;
}

// What a request's file holds, for the checks: read in a reader process when the
// library reads in its reader process (GETANC_ISOLATE=1 or getanc_set_isolation),
// so that a file that crashes or hangs HDF4 fails the command with that file named
// instead of ending it; in this process otherwise, as the library then reads.
HdfContents contents_for_check(readers::ReaderPool &reader, const std::string &path) {
    if (getanc_isolation() == 0) return hdf_contents(path);
    const readers::Outcome o = reader.read({kContentsRequest, path});
    HdfContents c;
    if (o.replied && o.status == 0 && parse_contents(o.out, c)) return c;
    // Must come before the damaged() message: a reader that never started was given no file, so
    // the file cannot be blamed.
    if (!o.started) throw Failure("file " + path + " cannot be checked in a child process: " + o.error);
    throw Failure(readers::damaged(path, o));
}

// Tests the kind as well as existence, and returns silently on a match. A missing path or a
// directory gets no added hint, since kind_text already says everything.
void check_exists(const std::string &option, const std::string &path, bool want_hdf4) {
    const FileKind k = file_kind(path);
    if (want_hdf4 && k == FileKind::Hdf4) return;
    if (!want_hdf4 && (k == FileKind::NetCdf || k == FileKind::Hdf5)) return;
    std::string what = option + " " + path + ": " + kind_text(k);
    if (want_hdf4 && (k == FileKind::NetCdf || k == FileKind::Hdf5))
        what += "; ancillary files are HDF4 (a netCDF ozone correction file goes to --ozone-correction)";
    else if (want_hdf4 && k != FileKind::Missing && k != FileKind::Directory)
        what += ", not an HDF4 ancillary file";
    else if (!want_hdf4 && k == FileKind::Hdf4)
        what += "; the ozone correction file is netCDF-4";
    else if (!want_hdf4 && k != FileKind::Missing && k != FileKind::Directory)
        what += ", not a netCDF-4 ozone correction file";
    throw Failure(what);
}

// An empty list gives "none", so that messages still read well, as in "it holds: none".
std::string join(const std::vector<std::string> &v) {
    std::string out;
    for (const auto &s : v) out += (out.empty() ? "" : " ") + s;
    return out.empty() ? "none" : out;
}

}  // namespace

// req.parm indexes kParms unchecked, so it must already be a valid parameter number.
void check_request_files(const Request &req, const std::string &command) {
    const std::string files[3] = {req.file1, req.file2, req.file3};
    const int nfiles = req.climatology() ? 1 : 3;
    for (int k = 0; k < nfiles; ++k) check_exists(kOptionOf[k], files[k], true);
    if (!req.ozone_correction.empty()) {
        check_exists("--ozone-correction", req.ozone_correction, false);
        if (req.climatology())
            std::fprintf(stderr, "getanc %s: warning: --ozone-correction is not used in climatology mode\n",
                         command.c_str());
        else if (req.parm != 4)
            std::fprintf(stderr, "getanc %s: warning: --ozone-correction is not used for %s (only ozone is corrected)\n",
                         command.c_str(), kParms[req.parm].name);
    }
    const char *parm = kParms[req.parm].name;
    // No process starts until the first read, so without isolation there is none. Reads follow one
    // another, so a reader that answers serves the next file too; leaving the function, also by a
    // throw, ends it.
    readers::ReaderPool reader;  // one for the request's files
    for (int k = 0; k < nfiles; ++k) {
        const HdfContents c = contents_for_check(reader, files[k]);
        if (!c.opened) continue;  // the library names what fails
        const std::string at = std::string(kOptionOf[k]) + " " + files[k];
        if (req.climatology() && c.months == 0) {
            if (!c.grids.empty())
                throw Failure(at + " is a near-real-time file (" + join(c.grids) +
                              "), not a climatology; near-real-time mode takes three files: --file1, --file2, --file3");
            throw Failure(at + " is not a climatology: it has no month vgroups (January to December)");
        }
        if (!req.climatology() && c.months > 0)
            throw Failure(at + " is a climatology file; near-real-time mode takes three near-real-time files "
                               "(a climatology goes alone in --file1)");
        if (!req.climatology() && std::find(c.grids.begin(), c.grids.end(), parm) == c.grids.end())
            throw Failure(at + " holds no " + parm + " grid (it holds: " + join(c.grids) + ")");
    }
    // A climatology is a single file of months, with no sequence or time range to compare.
    if (req.climatology()) return;

    // The files' time ranges, as the library reads them.
    double s[3], e[3];
    // After a failure s and e are not completely set, so nothing below may run.
    for (int k = 0; k < 3; ++k)
        if (anc_get_time(files[k].c_str(), &s[k], &e[k]) != 0) return;  // the library names what fails
    // The same path given twice in a row is accepted, and so are equal times, because the
    // comparisons are strict.
    for (int k = 0; k + 1 < 3; ++k) {
        if (files[k] == files[k + 1]) continue;
        if (s[k] > s[k + 1] || e[k] > e[k + 1])
            throw Failure("the files are out of time order: " + std::string(kOptionOf[k]) + " " + files[k] +
                          " starts " + julian_text(s[k]) + ", " + kOptionOf[k + 1] + " " + files[k + 1] +
                          " starts " + julian_text(s[k + 1]) + "; give them in time order");
    }
    const double t = observation_jd(req);
    const std::string cover = "the files cover " + julian_text(s[0]) + " to " + julian_text(e[2]);
    // When the first two files share both start and end, an early observation is not refused here
    // and the request goes on to the library. A shared start alone does not lift the check. The
    // last two files are treated alike below.
    if (!(s[0] == s[1] && e[0] == e[1]) && t < s[0])
        throw Failure("the observation " + julian_text(t) + " lies before the first file, which starts " +
                      julian_text(s[0]) + " (" + files[0] + "); " + cover);
    if (!(s[2] == s[1] && e[2] == e[1]) && t > e[2])
        throw Failure("the observation " + julian_text(t) + " lies after the last file, which ends " +
                      julian_text(e[2]) + " (" + files[2] + "); " + cover);
}

}  // namespace cli
