/*
 * getanc archive: an index of a folder (or a tree) of ancillary files kept in
 * one SQLite database, the choice of the files that get_ancillary needs for an
 * observation, and matchups of many observations, each with its own time.
 *
 * Built on the getanc library (libgetanc_archive.so links libgetanc.so); the
 * core library knows nothing of it. One header for C and C++. An archive samples
 * through library contexts of its own (one for near-real-time requests, one for
 * the climatology), so different archives may be used from different threads at
 * the same time; one archive by one thread at a time. Results: 0 success, -1
 * failure with the reason in getanc_archive_last_error() (of the calling thread).
 */
#ifndef GETANC_ARCHIVE_H
#define GETANC_ARCHIVE_H

#include <stddef.h>
#include <stdint.h>

#include "getanc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds of indexed file. */
#define GETANC_KIND_UNREADABLE 0  /* recorded with the reason it could not be read */
#define GETANC_KIND_CLIMATOLOGY 1 /* twelve monthly vgroups of "<parm>_mean" grids */
#define GETANC_KIND_NRT_GRID 2    /* near-real-time grids of one analysis time (ozone
                                     snapshots, hourly or 6-hourly, among them) */
#define GETANC_KIND_DAILY_OZONE 3 /* ozone alone over half a day or more (a day's file) */

/* Longest path (terminating NUL included) of a chosen file; get_ancillary itself
 * takes names of at most 254 bytes, so longer paths are indexed as unreadable. */
#define GETANC_ARCHIVE_PATH 4096

typedef struct getanc_archive getanc_archive;

/* Counts of one indexing run. */
typedef struct getanc_index_stats {
    int64_t seen;       /* regular files found under the folders */
    int64_t read;       /* files opened and read this run (new or changed) */
    int64_t unchanged;  /* files whose size and modification time were as indexed */
    int64_t removed;    /* index entries dropped because their file is gone */
    int64_t unreadable; /* files read this run that could not be used */
} getanc_index_stats;

/* One indexed file. Texts are valid until the archive is closed. parms is a bit
 * mask of parameter codes (bit k set: parameter k is held). */
typedef struct getanc_archive_file {
    const char *path;
    int64_t size;
    int64_t mtime_ns;
    int32_t kind;
    uint32_t parms;
    int16_t start_year, start_day, end_year, end_day;
    int32_t start_msec, end_msec;
    double start_jd, end_jd; /* Julian dates, as get_ancillary dates files */
    int32_t rows, cols;
    float lat_step, lon_step, sw_lat, sw_lon;
    const char *data_source; /* "" when the file has none */
    const char *error;       /* "" unless kind is GETANC_KIND_UNREADABLE */
    /* The identity of the version read (with size and mtime_ns above), taken from
     * the descriptor the scan read the file through, and the SHA-256 of its bytes
     * (64 lower-case hex digits; "" when the scanner gave none). */
    int64_t device, inode;
    const char *sha256;
} getanc_archive_file;

/* What getanc_archive_choose chose and why. For near-real-time files file1..file3
 * are the three names to hand to get_ancillary; for the climatology fallback
 * file1 is the climatology and file2, file3 are empty. */
typedef struct getanc_archive_choice {
    char file1[GETANC_ARCHIVE_PATH];
    char file2[GETANC_ARCHIVE_PATH];
    char file3[GETANC_ARCHIVE_PATH];
    int32_t climatology;  /* 1 when the climatology was chosen */
    char reason[512];     /* why: the rule applied, or why near-real-time files did not serve */
} getanc_archive_choice;

/* Text of the last failure of a call made on this thread. */
const char *getanc_archive_last_error(void);

/* Walks the folders (recursively) and brings the index in database db up to date,
 * creating it if needed: new or changed files (size or modification time) are
 * read, unchanged ones are not, entries under these folders whose file is gone are
 * dropped, and so are the entries of a folder of an earlier run that is no longer
 * a folder. Each file read is opened once: its size, modification time, device,
 * inode and SHA-256 are those of that descriptor. The update is one transaction.
 * stats may be null. */
int getanc_archive_index(const char *db, const char *const *dirs, int ndirs,
                         getanc_index_stats *stats);

/* Reads one file as getanc_archive_index does, in the calling process: file->path,
 * size and mtime_ns are given, the rest is filled in (kind GETANC_KIND_UNREADABLE
 * with the reason in error when the file cannot be used). Texts stay valid until
 * the next call on this thread. */
int getanc_archive_scan_file(getanc_archive_file *file);

/* A scanner of one file in place of getanc_archive_scan_file (one that reads it in
 * another process, say): the same contract; its texts need to stay valid only
 * until it returns. It returns 0 when the file is described, or
 * GETANC_ARCHIVE_SCAN_LATER when the file could not be read for a cause outside it
 * (the process reading it was killed or reached a limit): the file is then left out
 * of the index, so that the next run reads it again. Any other result stops the
 * indexing run with failure and leaves the index as it was. */
#define GETANC_ARCHIVE_SCAN_LATER 1
typedef int (*getanc_archive_scan_fn)(void *user, getanc_archive_file *file);

/* getanc_archive_index with each new or changed file read by scan (null:
 * getanc_archive_scan_file). */
int getanc_archive_index_with(const char *db, const char *const *dirs, int ndirs,
                              getanc_index_stats *stats, getanc_archive_scan_fn scan, void *user);

/* Opens an index read-only; null on failure. db GETANC_ARCHIVE_MEMORY opens an
 * archive of no file whose index lives in this process alone (nothing is read
 * or created on disk; a database file of that name is reached as "./:memory:"),
 * for files handed over by getanc_archive_add_files. */
#define GETANC_ARCHIVE_MEMORY ":memory:"
getanc_archive *getanc_archive_open(const char *db);
void getanc_archive_close(getanc_archive *archive);

/* Adds n files to an archive opened on GETANC_ARCHIVE_MEMORY. Each is read as
 * getanc_archive_index reads a file, by scan (null: getanc_archive_scan_file, in
 * the calling process), and is then chosen and sampled, its identity compared with
 * the disk, as a file of an index on disk (a file changed since it was added is
 * read again or refused as getanc_archive_set_stale says, one gone is refused).
 * A path is recorded as the index's walk would record it: absolute, its folder
 * without symbolic links. All or nothing: a file missing, not a regular file,
 * unusable (damaged, of no kind the archive knows, a path of more than 254 bytes),
 * one that scan could not read (GETANC_ARCHIVE_SCAN_LATER or a failure), or one
 * already in the archive or given twice (the same path, or the same device and
 * inode) fails the call with -1 and a message naming it, and the archive stays as
 * it was. Also -1 for an archive opened on an index on disk (getanc_archive_index
 * updates that). */
int getanc_archive_add_files(getanc_archive *archive, const char *const *paths, size_t n,
                             getanc_archive_scan_fn scan, void *user);

/* What getanc_archive_sample and getanc_archive_choose do with an indexed file
 * whose size, modification time, inode or device is no longer as indexed: read it
 * again and use what it holds now (GETANC_STALE_RESCAN, the default), or fail with
 * "FILE changed since it was indexed; run getanc index DIR" (GETANC_STALE_REFUSE).
 * An indexed file that is gone fails either way ("FILE is gone since it was
 * indexed; run getanc index DIR"; in an archive in memory "... since it was added
 * to the archive"). getanc_archive_sample compares the files of its
 * parameter with the disk on every call, getanc_archive_choose on its first call
 * for a parameter. */
#define GETANC_STALE_RESCAN 0
#define GETANC_STALE_REFUSE 1
int getanc_archive_set_stale(getanc_archive *archive, int mode);

/* Largest distance, in days, between an observation and the near-real-time files
 * around it (measured to a file's time range) before the climatology is used
 * instead: kind GETANC_KIND_NRT_GRID (default 0.5, 12 h) or
 * GETANC_KIND_DAILY_OZONE (default 1.0). */
int getanc_archive_set_max_distance(getanc_archive *archive, int32_t kind, double days);

/* The ozone correction file (netCDF-4) that getanc_archive_sample hands to
 * get_ancillary with near-real-time files; null or "" for none (the default). */
int getanc_archive_set_ozone_correction(getanc_archive *archive, const char *path);

/* Chooses the files for parameter parm (0..5) at day `day` (1 = 1 January) of
 * `year`, msec milliseconds after 0 h UTC. Near-real-time grids: the latest file
 * at or before the time, the next one and the one after, both within the maximum
 * distance; daily ozone: the day before, the day and the day after; otherwise (at
 * the archive's ends, beside a gap) the one file nearest the time, three times,
 * when it lies within the maximum distance; the climatology when no
 * near-real-time file does. */
int getanc_archive_choose(getanc_archive *archive, int32_t parm, int32_t year, int32_t day,
                          int32_t msec, getanc_archive_choice *choice);

/* The same choice as getanc_archive_sample makes it for one observation, without
 * reading a grid: *tier is GETANC_TIER_NRT, _NRT_NEAREST or _CLIMATOLOGY, and
 * choice->reason the reason getanc_archive_rows gives that row (a nearest file's
 * with the time's distance to it). Only a grid tells GETANC_TIER_DEFAULT (flag 1)
 * or an unreadable file: those rows come out as the tier of their files. 0, or -1
 * when nothing serves (getanc_archive_last_error says why). */
int getanc_archive_choose_row(getanc_archive *archive, int32_t parm, int32_t year, int32_t day,
                              int32_t msec, getanc_archive_choice *choice, int32_t *tier);

/* The message handler of the archive's library requests (both contexts); NULL:
 * the library's default handler. */
int getanc_archive_set_message_handler(getanc_archive *archive, getanc_message_handler fn,
                                       void *user_data);

/* Isolation of the reads of the archive's library requests (both contexts), as
 * getanc_context_set_isolation: 1 every read in a reader process, 0 in this one
 * (a new archive follows the process: getanc_set_isolation, GETANC_ISOLATE). */
int getanc_archive_set_isolation(getanc_archive *archive, int on);

/* Called now and then during getanc_archive_sample with the observations done. */
typedef void (*getanc_archive_progress_fn)(void *user, size_t done, size_t total);
void getanc_archive_set_progress(getanc_archive *archive, getanc_archive_progress_fn fn,
                                 void *user);

/* getanc_archive_index_with reading up to jobs files at a time (jobs < 1: one),
 * each by a call of scan on a thread of the archive's own, so that scan must be
 * safe to call from several threads at once when jobs > 1; with scan null the
 * files are read by getanc_archive_scan_file one at a time. progress (may be null)
 * is called on the calling thread with the new or changed files read so far and
 * their number. The database is written by the calling thread alone, and the
 * index does not depend on jobs. */
int getanc_archive_index_jobs(const char *db, const char *const *dirs, int ndirs,
                              getanc_index_stats *stats, getanc_archive_scan_fn scan, void *user,
                              int jobs, getanc_archive_progress_fn progress, void *progress_user);

/* Samples parameter parm at n observations, each with its own time. Chooses the
 * files of every observation, groups the observations by files and time, and calls
 * get_ancillary in time order (at most 32767 points a call) so that each grid is
 * read once. values, uncert, flags: outputs of n elements (flag -1 and value NaN
 * where no value was produced). choice_ids (may be null): for every observation the
 * index of its choice, see getanc_archive_choice_count/_get. Returns 0 when every
 * observation got a value, 1 when some requests failed (their observations are
 * flagged, the first message is in getanc_archive_last_error), -1 on bad arguments.
 * The library's messages go to the archive's message handler. A value from the
 * one nearest file (GETANC_TIER_NRT_NEAREST) has as its uncertainty the change of
 * the field at the point from the file beside it (NaN where that is unknown);
 * getanc_archive_rows then gives every observation's tier and reason. */
int getanc_archive_sample(getanc_archive *archive, int32_t parm, size_t n, const float *lat,
                          const float *lon, const int16_t *year, const int16_t *day,
                          const int32_t *msec, float *values, float *uncert, int16_t *flags,
                          int32_t *choice_ids);

/* The distinct choices of the last getanc_archive_sample call. */
size_t getanc_archive_choice_count(const getanc_archive *archive);
int getanc_archive_choice_get(const getanc_archive *archive, size_t k,
                              getanc_archive_choice *choice);

/* Where the value of an observation came from, beside the library's flag. */
#define GETANC_TIER_NONE 0        /* no value; the reason says why */
#define GETANC_TIER_NRT 1         /* near-real-time files (or days) around the time */
#define GETANC_TIER_NRT_NEAREST 2 /* the one near-real-time file nearest the time, within the
                                     maximum distance (the archive's edge, beside a gap) */
#define GETANC_TIER_FORECAST 3    /* forecast steps (not produced yet) */
#define GETANC_TIER_CLIMATOLOGY 4 /* no near-real-time file within the maximum distance */
#define GETANC_TIER_DEFAULT 5     /* flag 1: corners missing, the parameter's default served */

/* The name of a tier: "none", "nrt", "nrt-nearest", "forecast", "climatology",
 * "default"; "" for a code outside 0 to 5. */
const char *getanc_archive_tier_name(int32_t tier);

/* The tier and the reason of every observation of the last getanc_archive_sample
 * call: n must be that call's n; tiers and reason_ids (either may be null) get n
 * elements, reason_ids indices of getanc_archive_reason_get. */
int getanc_archive_rows(const getanc_archive *archive, size_t n, int32_t *tiers, int32_t *reason_ids);

/* The distinct reasons of the last getanc_archive_sample call; a text stays valid
 * until the next sample call or the archive is closed (null for k out of range). */
size_t getanc_archive_reason_count(const getanc_archive *archive);
const char *getanc_archive_reason_get(const getanc_archive *archive, size_t k);

/* The indexed files, ordered by path. */
size_t getanc_archive_file_count(const getanc_archive *archive);
int getanc_archive_file_get(const getanc_archive *archive, size_t k, getanc_archive_file *file);

#ifdef __cplusplus
}
#endif

#endif /* GETANC_ARCHIVE_H */
