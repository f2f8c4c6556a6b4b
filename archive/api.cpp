// The C interface of the archive library. Exceptions never cross it: every
// failure becomes -1 (or null) with its text in getanc_archive_last_error().
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>
#include <string>

#include "archive_internal.hpp"

// Checks the arguments of each C call, hands the work to the library's C++ functions and returns
// the results as plain structs. Indexing reads folders into a database and needs no handle;
// choosing and sampling work on the getanc_archive made by getanc_archive_open. Both first compare
// a parameter's indexed files with the disk, then take files from the sorted lists of that
// parameter. A choosing call words its pick for the caller's record, while a sampling call leaves
// its choices, tiers and reasons in the handle, where the count and get functions find them.
#define GETANC_ARCHIVE_EXPORT extern "C" __attribute__((visibility("default")))

namespace archive {

namespace {
// One text per thread, so a failure in one thread does not overwrite the message another is about
// to read. The entry points do not clear it on success: it means something only after a call has
// reported failure.
thread_local std::string last_error;
}

void set_error(const std::string &text) { last_error = text; }

int sample_observations(getanc_archive &a, int parm, std::size_t n, const float *lat, const float *lon,
                        const int16_t *year, const int16_t *day, const int32_t *msec, float *values,
                        float *uncert, int16_t *flags, int32_t *choice_ids);

namespace {

// dst must have room for GETANC_ARCHIVE_PATH bytes. A longer source is cut to one byte less, which
// leaves room for the terminator.
void copy_field(char *dst, const std::string &src) {
    const std::size_t len = std::min(src.size(), static_cast<std::size_t>(GETANC_ARCHIVE_PATH - 1));
    std::memcpy(dst, src.data(), len);
    dst[len] = '\0';
}

// Copies the text into the caller's struct, so the result stays valid after the archive changes or
// is closed.
void to_c(const Choice &c, getanc_archive_choice *out) {
    copy_field(out->file1, c.file1);
    copy_field(out->file2, c.file2);
    copy_field(out->file3, c.file3);
    out->climatology = c.climatology ? 1 : 0;
    // Bounded by the size of the reason array itself, not by GETANC_ARCHIVE_PATH; a longer reason
    // loses its end.
    const std::size_t len = std::min(c.reason.size(), sizeof out->reason - 1);
    std::memcpy(out->reason, c.reason.data(), len);
    out->reason[len] = '\0';
}

// Unlike the Choice overload, this one lends the record's strings instead of copying them. The
// pointers hold as long as the record lives and its strings are unchanged.
getanc_archive_file to_c(const FileRecord &r) {
    return getanc_archive_file{r.path.c_str(), r.size, r.mtime_ns, r.kind, r.parms, r.start_year, r.start_day,
                               r.end_year, r.end_day, r.start_msec, r.end_msec, r.start_jd, r.end_jd, r.rows,
                               r.cols, r.lat_step, r.lon_step, r.sw_lat, r.sw_lon, r.data_source.c_str(),
                               r.error.c_str(), r.device, r.inode, r.sha256.c_str()};
}

// What a scanner found. The path stays the walk's own; the identity is the one
// the scanner read (the walk's when it gives none) and the checksum its own.
void from_c(const getanc_archive_file &f, FileRecord &r) {
    // The four fields are taken together or not at all, so that an identity is not mixed from two
    // stats. Since the scanner receives the struct filled from the record, one that leaves these
    // fields alone hands the walk's values back.
    if (f.device != 0 || f.inode != 0) {
        r.size = f.size;
        r.mtime_ns = f.mtime_ns;
        r.device = f.device;
        r.inode = f.inode;
    }
    r.sha256 = f.sha256 ? f.sha256 : "";
    // A kind outside the known range counts as unreadable. The test relies on
    // GETANC_KIND_UNREADABLE being the lowest value and GETANC_KIND_DAILY_OZONE the highest, so a
    // kind added beyond either end must widen it.
    r.kind = f.kind >= GETANC_KIND_UNREADABLE && f.kind <= GETANC_KIND_DAILY_OZONE ? f.kind : GETANC_KIND_UNREADABLE;
    // One bit for each parameter code from 0 to 5; higher bits are dropped. For example 0xC5
    // becomes 0x05, the parameters 0 and 2. An unreadable file holds none, whatever the scanner
    // said.
    r.parms = r.kind == GETANC_KIND_UNREADABLE ? 0 : f.parms & 0x3fu;
    r.start_year = f.start_year;
    r.start_day = f.start_day;
    r.end_year = f.end_year;
    r.end_day = f.end_day;
    r.start_msec = f.start_msec;
    r.end_msec = f.end_msec;
    r.start_jd = f.start_jd;
    r.end_jd = f.end_jd;
    r.rows = f.rows;
    r.cols = f.cols;
    r.lat_step = f.lat_step;
    r.lon_step = f.lon_step;
    r.sw_lat = f.sw_lat;
    r.sw_lon = f.sw_lon;
    r.data_source = f.data_source ? f.data_source : "";
    r.error = f.error ? f.error : "";
    // Runs after kind and error are both settled, so that a file made unreadable by the range test
    // above also gets a text.
    if (r.kind == GETANC_KIND_UNREADABLE && r.error.empty()) r.error = "unreadable";
}

// Guards the array of six ParmFiles and the shifts by parm: both rely on a code from 0 to 5.
bool check_parm(int32_t parm) {
    if (parm < 0 || parm > 5) {
        set_error("parameter code " + std::to_string(parm) + " is outside 0 to 5");
        return false;
    }
    return true;
}

}  // namespace

}  // namespace archive

using namespace archive;

// Gives the strong guarantee: both new contexts exist and carry the handle's settings before the
// old ones are freed, so a bad_alloc leaves the handle with the contexts it had.
void getanc_archive::renew_contexts() {
    getanc_context *nrt = getanc_context_new(), *clim = getanc_context_new();
    if (nrt == nullptr || clim == nullptr) {
        getanc_context_free(nrt);
        getanc_context_free(clim);
        throw std::bad_alloc();
    }
    for (getanc_context *c : {nrt, clim}) {
        getanc_context_set_message_handler(c, handler, handler_user);
        getanc_context_set_isolation(c, isolation);
    }
    // From here on nothing throws, so the handle cannot end up pointing at a freed context.
    getanc_context_free(nrt_context);
    getanc_context_free(clim_context);
    nrt_context = nrt;
    clim_context = clim;
}

// The pointer refers to this thread's string and may dangle after the next failure in the same
// thread; a caller who needs the text longer copies it.
GETANC_ARCHIVE_EXPORT const char *getanc_archive_last_error(void) { return archive::last_error.c_str(); }

namespace {

// A caller's scanner as the index and an archive in memory read a file with it
// (null: scan_file, in this process). `after` ends the message of a failed scan.
std::function<void(FileRecord &)> scanner(getanc_archive_scan_fn scan, void *user, const std::string &after) {
    // scan_file reports an unusable file in the record instead of throwing, so `after` has no use
    // here.
    if (scan == nullptr) return scan_file;
    return [scan, user, after](FileRecord &rec) {
        // f borrows rec's strings, so the scanner may read them during the call but must not keep
        // them.
        getanc_archive_file f = to_c(rec);
        const int rc = scan(user, &f);
        // Whatever the scanner wrote to f is dropped here. The record only gets the mark that
        // keeps it out of the index, so the next run reads the file again.
        if (rc == GETANC_ARCHIVE_SCAN_LATER) {
            rec.read_later = true;
            return;
        }
        if (rc != 0) throw std::runtime_error("the scan of " + rec.path + " failed; " + after);
        from_c(f, rec);
    };
}

// The indexing run behind the three entry points (which never call one another).
int index_folders(const char *db, const char *const *dirs, int ndirs, getanc_index_stats *stats,
                  getanc_archive_scan_fn scan, void *user, int jobs, getanc_archive_progress_fn progress,
                  void *progress_user) {
    try {
        if (db == nullptr || *db == '\0') throw std::runtime_error("no index database named");
        if (ndirs < 1 || dirs == nullptr) throw std::runtime_error("no folder to index");
        std::vector<std::string> d;
        // The whole list is checked and copied before update_index starts, so a null entry ends
        // the call before the database is touched.
        for (int k = 0; k < ndirs; ++k) {
            if (dirs[k] == nullptr) throw std::runtime_error("folder " + std::to_string(k) + " is null");
            d.emplace_back(dirs[k]);
        }
        // Counted in a local struct, so the caller's stats stay as they were when the run fails.
        getanc_index_stats s{};
        Progress told;
        if (progress != nullptr)
            told = [progress, progress_user](std::size_t done, std::size_t total) {
                progress(progress_user, done, total);
            };
        // The reads in this process take one file at a time.
        update_index(db, d, s, scanner(scan, user, "the index is left as it was"), scan == nullptr ? 1 : jobs, told);
        if (stats) *stats = s;
        return 0;
    } catch (const std::exception &e) {
        set_error(e.what());
        return -1;
    }
}

}  // namespace

GETANC_ARCHIVE_EXPORT int getanc_archive_index_jobs(const char *db, const char *const *dirs, int ndirs,
                                                    getanc_index_stats *stats, getanc_archive_scan_fn scan,
                                                    void *user, int jobs, getanc_archive_progress_fn progress,
                                                    void *progress_user) {
    return index_folders(db, dirs, ndirs, stats, scan, user, jobs, progress, progress_user);
}

GETANC_ARCHIVE_EXPORT int getanc_archive_index_with(const char *db, const char *const *dirs, int ndirs,
                                                    getanc_index_stats *stats, getanc_archive_scan_fn scan,
                                                    void *user) {
    return index_folders(db, dirs, ndirs, stats, scan, user, 1, nullptr, nullptr);
}

GETANC_ARCHIVE_EXPORT int getanc_archive_index(const char *db, const char *const *dirs, int ndirs,
                                               getanc_index_stats *stats) {
    return index_folders(db, dirs, ndirs, stats, nullptr, nullptr, 1, nullptr, nullptr);
}

// An unusable file is not a failure of the call: it returns 0 with kind GETANC_KIND_UNREADABLE and
// the reason in error. The -1 is for a missing path or an exception.
GETANC_ARCHIVE_EXPORT int getanc_archive_scan_file(getanc_archive_file *file) {
    if (file == nullptr || file->path == nullptr) {
        set_error("no file to scan");
        return -1;
    }
    try {
        // The struct handed back points into this record's strings, so the record must outlive the
        // call. They hold until the next scan in the same thread.
        thread_local FileRecord rec;
        rec = FileRecord{};
        rec.path = file->path;
        rec.size = file->size;
        rec.mtime_ns = file->mtime_ns;
        scan_file(rec);
        *file = to_c(rec);
        return 0;
    } catch (const std::exception &e) {
        set_error(e.what());
        return -1;
    }
}

GETANC_ARCHIVE_EXPORT int getanc_archive_set_isolation(getanc_archive *archive, int on) {
    if (archive == nullptr) {
        set_error("no archive");
        return -1;
    }
    // Kept in the handle as well as set on the contexts, because renew_contexts takes the setting
    // from here for the contexts it makes.
    archive->isolation = on;
    getanc_context_set_isolation(archive->nrt_context, on);
    getanc_context_set_isolation(archive->clim_context, on);
    return 0;
}

GETANC_ARCHIVE_EXPORT getanc_archive *getanc_archive_open(const char *db) {
    try {
        if (db == nullptr || *db == '\0') throw std::runtime_error("no index database named");
        // Owned by the unique_ptr until release, so any throw below destroys the handle, and its
        // destructor frees the contexts.
        auto a = std::make_unique<getanc_archive>();
        a->db = db;
        a->nrt_context = getanc_context_new();
        a->clim_context = getanc_context_new();
        if (a->nrt_context == nullptr || a->clim_context == nullptr) throw std::bad_alloc();
        if (a->db == GETANC_ARCHIVE_MEMORY) {
            // An index of files handed over by getanc_archive_add_files, in this process only.
            a->in_memory = true;
            build_parm_files(*a);
            return a.release();
        }
        a->files = load_index(db);
        a->folders = load_folders(db);
        // An index written before ozone snapshots were told from daily ozone.
        for (auto &f : a->files)
            if (f.kind == GETANC_KIND_DAILY_OZONE) f.kind = nrt_kind(f.parms, f.start_jd, f.end_jd);
        // Must follow the correction of the kinds, because the lists are sorted by kind. They hold
        // pointers to the records in files, so that vector must be complete by now.
        build_parm_files(*a);
        return a.release();
    } catch (const std::bad_alloc &) {
        set_error("out of memory");
        return nullptr;
    } catch (const std::exception &e) {
        set_error(e.what());
        return nullptr;
    }
}

// A null archive is allowed, as delete ignores it. Strings lent by getanc_archive_file_get and
// getanc_archive_reason_get end with the handle.
GETANC_ARCHIVE_EXPORT void getanc_archive_close(getanc_archive *archive) { delete archive; }

GETANC_ARCHIVE_EXPORT int getanc_archive_add_files(getanc_archive *archive, const char *const *paths, size_t n,
                                                   getanc_archive_scan_fn scan, void *user) {
    if (archive == nullptr) {
        set_error("no archive");
        return -1;
    }
    // An empty list may come with null paths; it adds nothing.
    if (n > 0 && paths == nullptr) {
        set_error("no list of files");
        return -1;
    }
    try {
        std::vector<std::string> list;
        for (size_t k = 0; k < n; ++k) {
            if (paths[k] == nullptr) throw std::runtime_error("file " + std::to_string(k) + " is null");
            list.emplace_back(paths[k]);
        }
        add_files(*archive, list, scanner(scan, user, "the archive is left as it was"));
        return 0;
    } catch (const std::bad_alloc &) {
        set_error("out of memory");
        return -1;
    } catch (const std::exception &e) {
        set_error(e.what());
        return -1;
    }
}

GETANC_ARCHIVE_EXPORT int getanc_archive_set_stale(getanc_archive *archive, int mode) {
    if (archive == nullptr) {
        set_error("no archive");
        return -1;
    }
    if (mode != GETANC_STALE_RESCAN && mode != GETANC_STALE_REFUSE) {
        set_error("a stale file is re-scanned (GETANC_STALE_RESCAN) or refused (GETANC_STALE_REFUSE)");
        return -1;
    }
    // Only stored: it acts at the next comparison with the disk. Choosing calls compare a
    // parameter once, so for one already checked the new mode shows at the next sampling call.
    archive->stale = mode;
    return 0;
}

// The limit is read at each pick, so a change works from the next call without rebuilding the
// lists. For grids, 0.25 means 6 hours on either side, and 0 leaves a grid to serve only times
// within its own range.
GETANC_ARCHIVE_EXPORT int getanc_archive_set_max_distance(getanc_archive *archive, int32_t kind, double days) {
    if (archive == nullptr) {
        set_error("no archive");
        return -1;
    }
    // Written as a negation so that NaN is refused too: every comparison with NaN is false.
    // Infinity passes the first test and is caught by the second.
    if (!(days >= 0) || !std::isfinite(days)) {
        set_error("the maximum distance must be a finite number of days, 0 or more");
        return -1;
    }
    if (kind == GETANC_KIND_NRT_GRID) {
        archive->options.max_grid_days = days;
    } else if (kind == GETANC_KIND_DAILY_OZONE) {
        archive->options.max_ozone_days = days;
    } else {
        set_error("a maximum distance applies to near-real-time grids or daily ozone only");
        return -1;
    }
    return 0;
}

GETANC_ARCHIVE_EXPORT int getanc_archive_set_ozone_correction(getanc_archive *archive, const char *path) {
    if (archive == nullptr) {
        set_error("no archive");
        return -1;
    }
    const std::string p = path ? path : "";
    // Refused rather than cut, since a shortened path would name another file. The limit counts
    // the terminator, so the longest accepted path has GETANC_ARCHIVE_PATH - 1 bytes.
    if (p.size() >= GETANC_ARCHIVE_PATH) {
        set_error("the ozone correction file's path is too long");
        return -1;
    }
    archive->options.ozone_correction = p;
    return 0;
}

namespace {

// The choice of one time as the choosing calls make it: the arguments checked,
// the index compared with the disk on the parameter's first call (sampling
// compares on every call), the files picked. False with the error set.
bool pick_for(getanc_archive *archive, int32_t parm, int32_t year, int32_t day, int32_t msec, Pick &p) {
    if (!check_parm(parm)) return false;
    // Day 366 passes only in a year divisible by 4: 2020 has it, 2021 does not. msec ends at
    // 86399999, one below the 86400000 of a full day. The upper year is the largest int16_t, the
    // type in which sampling takes its years.
    if (year < 1 || year > 32767 || day < 1 || day > (year % 4 == 0 ? 366 : 365) || msec < 0 || msec >= 86400000) {
        set_error("year " + std::to_string(year) + ", day " + std::to_string(day) + ", msec " + std::to_string(msec) +
                  " is not a time");
        return false;
    }
    // Each parameter has its own bit, parameter 2 the value 4. The bit is set after check_stale
    // returns, so a refusal, which throws, leaves it clear and the next call compares again.
    if (!(archive->checked & (1u << parm))) {
        check_stale(*archive, parm);
        archive->checked |= 1u << parm;
    }
    // Must come after the comparison, which may read files again: the pick holds pointers to
    // records, and these have to be the current ones.
    if (!pick_files(archive->parm[parm], julian_date(year, day, msec), archive->options, p)) {
        set_error(failure_text(p, parm, archive->options));
        return false;
    }
    return true;
}

}  // namespace

GETANC_ARCHIVE_EXPORT int getanc_archive_choose(getanc_archive *archive, int32_t parm, int32_t year, int32_t day,
                                                int32_t msec, getanc_archive_choice *choice) {
    if (archive == nullptr || choice == nullptr) {
        set_error("no archive or no choice record");
        return -1;
    }
    try {
        Pick p;
        if (!pick_for(archive, parm, year, day, msec, p)) return -1;
        Choice c = describe(p, parm, archive->options);
        // A climatology choice has empty file2 and file3, as describe fills in file1 alone. The
        // note is added here because describe knows the pick but not the files left out for it.
        c.reason += shadow_note(archive->parm[parm], {c.file1, c.file2, c.file3});
        to_c(c, choice);
        return 0;
    } catch (const std::exception &e) {
        set_error(e.what());
        return -1;
    }
}

GETANC_ARCHIVE_EXPORT int getanc_archive_choose_row(getanc_archive *archive, int32_t parm, int32_t year, int32_t day,
                                                    int32_t msec, getanc_archive_choice *choice, int32_t *tier) {
    if (archive == nullptr || choice == nullptr || tier == nullptr) {
        set_error("no archive, no choice record or no tier");
        return -1;
    }
    try {
        // As getanc_archive_sample words a row: the choice's reason, a nearest
        // file's with the time's distance to it.
        Pick p;
        if (!pick_for(archive, parm, year, day, msec, p)) return -1;
        Choice c = describe(p, parm, archive->options);
        // Pick::hours is negative before the file: -3 adds "; the time 3 h before the file".
        if (p.reason == Reason::Nearest) c.reason += nearest_distance_text(p.hours);
        to_c(c, choice);
        *tier = tier_of_pick(p);
        return 0;
    } catch (const std::exception &e) {
        set_error(e.what());
        return -1;
    }
}

GETANC_ARCHIVE_EXPORT int getanc_archive_set_message_handler(getanc_archive *archive, getanc_message_handler fn,
                                                             void *user_data) {
    if (archive == nullptr) {
        set_error("no archive");
        return -1;
    }
    // Remembered for renew_contexts, which would otherwise make contexts without the caller's
    // handler. user_data is kept as a bare pointer and must stay valid while the handler is set.
    archive->handler = fn;
    archive->handler_user = user_data;
    getanc_context_set_message_handler(archive->nrt_context, fn, user_data);
    getanc_context_set_message_handler(archive->clim_context, fn, user_data);
    return 0;
}

GETANC_ARCHIVE_EXPORT void getanc_archive_set_progress(getanc_archive *archive, getanc_archive_progress_fn fn,
                                                       void *user) {
    // With no return value to report it, a null archive is ignored without an error text.
    if (archive == nullptr) return;
    archive->progress = fn;
    archive->progress_user = user;
}

GETANC_ARCHIVE_EXPORT int getanc_archive_sample(getanc_archive *archive, int32_t parm, size_t n, const float *lat,
                                                const float *lon, const int16_t *year, const int16_t *day,
                                                const int32_t *msec, float *values, float *uncert, int16_t *flags,
                                                int32_t *choice_ids) {
    if (archive == nullptr) {
        set_error("no archive");
        return -1;
    }
    if (!check_parm(parm)) return -1;
    // choice_ids is left out of the test because the caller may pass null for it. With n of 0 no
    // array is needed.
    if (n > 0 && (!lat || !lon || !year || !day || !msec || !values || !uncert || !flags)) {
        set_error("an input or output array is null");
        return -1;
    }
    try {
        // Done on each call, whatever the parameter's bit in checked says. A refused file throws
        // here, before sampling has written to the output arrays.
        check_stale(*archive, parm);
        archive->checked |= 1u << parm;
        const int rc =
            sample_observations(*archive, parm, n, lat, lon, year, day, msec, values, uncert, flags, choice_ids);
        // The files left out for a time the chosen ones also hold are named in the record of the choice.
        for (auto &c : archive->last_choices) c.reason += shadow_note(archive->parm[parm], {c.file1, c.file2, c.file3});
        return rc;
    } catch (const std::bad_alloc &) {
        set_error("out of memory");
        return -1;
    } catch (const std::exception &e) {
        set_error(e.what());
        return -1;
    }
}

GETANC_ARCHIVE_EXPORT size_t getanc_archive_choice_count(const getanc_archive *archive) {
    return archive ? archive->last_choices.size() : 0;
}

GETANC_ARCHIVE_EXPORT int getanc_archive_choice_get(const getanc_archive *archive, size_t k,
                                                    getanc_archive_choice *choice) {
    // k counts the choices of the last sampling call; a choosing call reports through its own
    // record instead.
    if (archive == nullptr || choice == nullptr || k >= archive->last_choices.size()) {
        set_error("no such choice");
        return -1;
    }
    to_c(archive->last_choices[k], choice);
    return 0;
}

GETANC_ARCHIVE_EXPORT size_t getanc_archive_file_count(const getanc_archive *archive) {
    return archive ? archive->files.size() : 0;
}

// The strings are lent by the archive's record, so they can go stale when files are added or read
// again. Files are ordered by path, so an added file can also shift the numbers of those after it.
GETANC_ARCHIVE_EXPORT int getanc_archive_file_get(const getanc_archive *archive, size_t k, getanc_archive_file *file) {
    if (archive == nullptr || file == nullptr || k >= archive->files.size()) {
        set_error("no such file");
        return -1;
    }
    *file = to_c(archive->files[k]);
    return 0;
}

GETANC_ARCHIVE_EXPORT const char *getanc_archive_tier_name(int32_t tier) {
    // A tier's number is its place in this table, so the order must match the tier codes: 2 gives
    // "nrt-nearest", while -1 and 6 give an empty string, not null.
    static const char *const names[6] = {"none", "nrt", "nrt-nearest", "forecast", "climatology", "default"};
    return tier >= 0 && tier < 6 ? names[tier] : "";
}

GETANC_ARCHIVE_EXPORT int getanc_archive_rows(const getanc_archive *archive, size_t n, int32_t *tiers,
                                              int32_t *reason_ids) {
    if (archive == nullptr) {
        set_error("no archive");
        return -1;
    }
    // The copies below take n elements from vectors sized by the last sampling call, so any other
    // n would read past them or leave rows out.
    if (n != archive->last_tiers.size()) {
        set_error("the last sample call had " + std::to_string(archive->last_tiers.size()) + " observations, not " +
                  std::to_string(n));
        return -1;
    }
    // Either output may be null when the caller wants just the other. The test of n keeps memcpy
    // from being called with an empty vector's pointer, which may be null.
    if (tiers && n) std::memcpy(tiers, archive->last_tiers.data(), n * sizeof *tiers);
    if (reason_ids && n) std::memcpy(reason_ids, archive->last_reason_ids.data(), n * sizeof *reason_ids);
    return 0;
}

GETANC_ARCHIVE_EXPORT size_t getanc_archive_reason_count(const getanc_archive *archive) {
    return archive ? archive->last_reasons.size() : 0;
}

GETANC_ARCHIVE_EXPORT const char *getanc_archive_reason_get(const getanc_archive *archive, size_t k) {
    // Null marks the end of the list and sets no error text. A returned string belongs to the
    // archive and holds until the reasons are replaced.
    if (archive == nullptr || k >= archive->last_reasons.size()) return nullptr;
    return archive->last_reasons[k].c_str();
}
