// Internals of the archive library: the record of one indexed file, the scan of
// one file, the SQLite index, the file choice and the matchup engine.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "getanc_archive.h"

namespace archive {

// Everything the index keeps about one file.
struct FileRecord {
    std::string path;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t device = 0, inode = 0;  // 0, 0: not known (an index of an older version)
    std::string sha256;             // of the bytes read; "" when not known
    int32_t kind = GETANC_KIND_UNREADABLE;
    uint32_t parms = 0;
    int16_t start_year = 0, start_day = 0, end_year = 0, end_day = 0;
    int32_t start_msec = 0, end_msec = 0;
    double start_jd = 0, end_jd = 0;
    int32_t rows = 0, cols = 0;
    float lat_step = 0, lon_step = 0, sw_lat = 0, sw_lon = 0;
    std::string data_source;
    std::string error;
    // Not read this run for a cause outside the file: left out of the index, so
    // that the next run reads it.
    bool read_later = false;
};

// Reads one file's layout (HDF4): kind, parameters, times, geometry, source.
// Never throws; a file that cannot be used comes back as GETANC_KIND_UNREADABLE
// with the reason in error. path is the caller's; size, mtime_ns, device, inode
// and sha256 are those of the version read (the caller's when it cannot be opened).
void scan_file(FileRecord &rec);

// Size, modification time, device and inode of an open file; false when fstat fails.
bool identity_of(int fd, FileRecord &rec);
// SHA-256 of every byte of the open file, in lower-case hex; "" when a read fails.
std::string sha256_of(int fd);
// True when rec's identity is known and a stat of its path gives another one;
// gone is set when the path no longer names a file.
bool changed_on_disk(const FileRecord &rec, bool &gone);

// Julian date of day `day` of `year` at msec, dated as get_ancillary dates an
// observation and a file (the library's own calendar).
double julian_date(int32_t year, int32_t day, int32_t msec);

// The index database.
// scan reads one new or changed file (scan_file, or a caller's scanner), on up to
// `jobs` threads at once (scan must then be safe to call from several); progress
// (may be empty) is told the files read of the files to read, on the calling
// thread, which alone writes the database.
using Progress = std::function<void(std::size_t done, std::size_t total)>;
void update_index(const std::string &db, const std::vector<std::string> &dirs,
                  getanc_index_stats &stats, const std::function<void(FileRecord &)> &scan, int jobs = 1,
                  const Progress &progress = {});
std::vector<FileRecord> load_index(const std::string &db);
// A file found by the walk or handed over by a caller, before it is read: its
// path and the size, modification time, device and inode of the stat given.
FileRecord unread_record(const std::string &path, const struct stat &st);
// The folders the index was made of (empty for an index that does not record them).
std::vector<std::string> load_folders(const std::string &db);

// The file choice for one parameter.
struct Choice {
    std::string file1, file2, file3;
    bool climatology = false;
    std::string reason;
    bool operator==(const Choice &o) const {
        return file1 == o.file1 && file2 == o.file2 && file3 == o.file3 && climatology == o.climatology;
    }
};

// Files of one parameter by kind, near-real-time ones sorted by start time.
struct ParmFiles {
    std::vector<const FileRecord *> nrt;  // NRT grids and daily ozone holding the parameter
    const FileRecord *climatology = nullptr;
    // Files left out because another file of the same kind holds the same time
    // (see prefer_file): by the path of the file used in their place.
    std::map<std::string, std::vector<const FileRecord *>> shadowed;
};

// Of two files of one kind for one time, true when a serves before b: a final
// data source before a provisional one (where the data source names which), then
// the newer modification time, then the smaller path.
bool prefer_file(const FileRecord &a, const FileRecord &b);
// The note of the files left out for the files of a choice ("" when none).
std::string shadow_note(const ParmFiles &files, const std::vector<std::string> &used);

struct Options {
    double max_grid_days = 0.5;
    double max_ozone_days = 1.0;
    std::string ozone_correction;  // handed to get_ancillary for near-real-time requests
};

// Why files were chosen (or the climatology, or nothing).
enum class Reason {
    NrtTriple,          // the latest file at or before the time, the next and the one after
    NrtTripleNoThird,   // the same, the next standing in for the one after
    Nearest,            // one file within the maximum distance (the archive's edge, beside a gap)
    Daily,              // daily ozone: the day before, the day and the day after
    DailyNoBefore,
    DailyNoAfter,
    DailyAlone,
    NoNrtForParm,       // fallbacks: no near-real-time file holds the parameter
    BeforeArchive,      //   the first file is beyond the maximum distance after the time
    AfterArchive,       //   the last file is beyond the maximum distance before the time
    InGap,              //   both files around the time are beyond it
    NoFileAtAll,        // the index holds nothing for the parameter
};

// The files chosen for one time, as records of the index.
struct Pick {
    const FileRecord *f1 = nullptr, *f2 = nullptr, *f3 = nullptr;  // climatology: f1 only
    bool climatology = false;
    Reason reason = Reason::NoFileAtAll;
    bool daily = false;  // the distances were those of daily ozone
    // Nearest: the file beside the chosen one on the side away from the time,
    // whose change to it is the value's uncertainty (null when there is none).
    const FileRecord *neighbour = nullptr;
    // Nearest: hours from the file's time range to the observation (positive
    // after it, negative before it). Not part of the choice, which serves
    // every time near that file alike.
    double hours = 0;
    // InGap: the hours between the two files around the time.
    double gap_hours = 0;
};

// The near-real-time files of one parameter are near-real-time grids (bracketed
// around the time) unless they are daily ozone: an ozone-only file whose time
// range spans half a day or more. Hourly or 6-hourly ozone snapshots are grids.
int32_t nrt_kind(uint32_t parms, double start_jd, double end_jd);

// False when nothing serves: the index holds no file of the parameter, or a
// fallback is needed and no climatology holds it; pick.reason then says why.
bool pick_files(const ParmFiles &files, double t, const Options &opt, Pick &pick);
// The record of a pick: names and the reason in words.
Choice describe(const Pick &pick, int parm, const Options &opt);
// Why nothing served, in words.
std::string failure_text(const Pick &pick, int parm, const Options &opt);
// What a row's reason adds for a nearest file: the time's distance to it (hours
// as Pick::hours counts them).
std::string nearest_distance_text(double hours);
// The tier of a row sampled from these files with a grid value of flag 0.
int32_t tier_of_pick(const Pick &pick);

// Thread's last failure text.
void set_error(const std::string &text);

}  // namespace archive

struct getanc_archive;
namespace archive {
// Sorts the files of every parameter by kind and time, one file per time.
void build_parm_files(getanc_archive &a);
// Before parameter parm is chosen or sampled: every indexed file holding it whose
// identity is no longer as indexed is read again (GETANC_STALE_RESCAN) or refused
// (GETANC_STALE_REFUSE); a file that is gone is refused. Throws the message.
void check_stale(getanc_archive &a, int parm);
// Adds the files of paths to an archive in memory, each read by scan as an
// indexing run reads a new file; all or nothing (throws the message naming the
// file refused, the archive unchanged).
void add_files(getanc_archive &a, const std::vector<std::string> &paths,
               const std::function<void(FileRecord &)> &scan);
}  // namespace archive

// The handle behind the C interface.
struct getanc_archive {
    getanc_archive() = default;
    ~getanc_archive() {
        getanc_context_free(nrt_context);
        getanc_context_free(clim_context);
    }
    getanc_archive(const getanc_archive &) = delete;
    getanc_archive &operator=(const getanc_archive &) = delete;

    std::string db;
    bool in_memory = false;                  // opened on GETANC_ARCHIVE_MEMORY: files come by add_files
    std::vector<archive::FileRecord> files;  // ordered by path
    std::vector<std::string> folders;        // of the index, for the hint of a stale file
    int stale = GETANC_STALE_RESCAN;
    uint32_t checked = 0;  // parameters whose files were compared with the disk
    archive::ParmFiles parm[6];
    archive::Options options;
    std::vector<archive::Choice> last_choices;
    // Per observation of the last sample call: the source tier and its reason
    // (an index into last_reasons, the distinct texts).
    std::vector<int32_t> last_tiers, last_reason_ids;
    std::vector<std::string> last_reasons;
    getanc_archive_progress_fn progress = nullptr;
    void *progress_user = nullptr;
    // Near-real-time requests and climatology fallbacks each in a context of their
    // own: a parameter's slots serve one mode only, so neither mode evicts the other.
    getanc_context *nrt_context = nullptr;
    getanc_context *clim_context = nullptr;
    // The settings of both contexts, for the ones that replace them.
    getanc_message_handler handler = nullptr;
    void *handler_user = nullptr;
    int isolation = -1;  // as the process is set
    // Replaces both contexts by empty ones with the same settings: the grids they
    // hold are forgotten (a file read again may hold other values under its name).
    void renew_contexts();
};
