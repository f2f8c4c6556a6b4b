/*
 * getanc: ancillary geophysical values (winds, surface pressure, precipitable
 * water, total ozone, relative humidity) interpolated in space and time from
 * HDF4 ancillary files, for satellite processing chains.
 *
 * One public header for C and C++. The classic operations keep their state in
 * process-wide storage, the default context; calls of them from several threads
 * are served one after the other. A getanc_context holds its own state: different
 * contexts may be used from different threads at the same time, one context by
 * one thread at a time. Results: 0 success, -1 failure unless stated otherwise.
 * A failing step below get_ancillary describes the failure in ERR_MSG.
 *
 * Guarantees beyond the contract:
 * - A grid held in the cache is always sampled with its own file's geometry
 *   (sizes and the four grid attributes), whatever other parameters read since.
 * - Two near-real-time files of different grids for a float parameter are
 *   refused: -1, "read_NRT: files A and B differ in grid (...)", the parameter
 *   forgotten.
 * - A request whose two files are both held, in exchanged roles, reads nothing;
 *   one whose file1 is held where it serves reads only its new file2.
 * - A grid not stored as float32 (int16 for ozone), or a quality grid not of
 *   8-bit integers, is refused before it is read, naming the data set and type.
 * - ERR_MSG is cleared when a request starts; every failing step writes its
 *   cause there (the ozone routines' E: text without the source-location prefix).
 * - Every failed request sets anc_qc to -1 for all its points (npts > 0 and
 *   anc_qc given).
 * - A negative npts returns -1 with "****ERROR: get_ancillary: Invalid npts
 *   input "; 0 returns 0 and writes nothing.
 * - Only what this header declares is exported; the library's own calls never
 *   bind to a caller's function of the same name; allocateMemory alone stays
 *   replaceable. GETANC_VERSION_* and getanc_version() give the version.
 * - get_refs ends the data sets it selected when its walk fails midway and
 *   leaves sds_id1 and sds_id2 as they were.
 * - closeHDF reports HDF4's own account of a failed step on standard error,
 *   never an unrelated system error text; its result is unchanged.
 * - An exception inside a read fails the request and marks the parameter, so
 *   that its files are read again.
 * - read_NRT keeps nothing between calls: read_flag 2 never resamples with the
 *   axis of an earlier call's file1.
 * - The ozone correction file name may be of any length the system accepts.
 * - A point's value depends on its longitude modulo 360: a longitude outside the
 *   grid and its wrap cell is moved by whole turns (into the grid when a turn
 *   reaches it, else into the grid's convention, -180..180 or 0..360) and sampled
 *   exactly as the same point given there; points inside keep their bits.
 * - A grid whose axis closes the globe within 1% of a step wraps like one that
 *   closes it exactly.
 * - A point whose latitude or longitude is not finite, or whose latitude lies more
 *   than 0.001 degree beyond a pole, gets flag -1, value 0 and uncertainty 0.
 * - A grid value that is not a number counts as outside the valid range in every
 *   step and is repaired like any other bad corner.
 * - At the very instant of a snapshot file (start = end = observation) the value
 *   is that file's own.
 * - Three different near-real-time files out of time order are refused by
 *   set_files, naming them with their times as yyyy-mm-dd hh:mm:ss.
 * - In a twelve-month Extrap_AURAOMI group, December pairs with January.
 * - julian_ gives NaN for input that is not a number or too large to convert;
 *   dataintp_ with an unknown mode sets *int_bad to 1; anc_get_time never stores
 *   one name twice.
 * - Classic calls from several threads at once are served one after the other.
 * - No exception escapes a request: it fails with its error line and category.
 */
#ifndef GETANC_H
#define GETANC_H

#include <stddef.h>
#include <stdint.h>

/* Version of the library this header belongs to; getanc_version() gives the
 * version of the library actually loaded. */
#define GETANC_VERSION_MAJOR 0
#define GETANC_VERSION_MINOR 1
#define GETANC_VERSION_PATCH 0
#define GETANC_VERSION_STRING "0.1.0"
/* major * 10000 + minor * 100 + patch, for comparisons in the preprocessor. */
#define GETANC_VERSION_NUMBER \
    (GETANC_VERSION_MAJOR * 10000 + GETANC_VERSION_MINOR * 100 + GETANC_VERSION_PATCH)

/* Marks what the library exports: exactly what this header declares. */
#if defined(__GNUC__) || defined(__clang__)
#define GETANC_API __attribute__((visibility("default")))
#else
#define GETANC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Largest grid the cache holds: rows (latitudes), columns (longitudes), values. */
#define MAX_GRID_ROWS 721
#define MAX_GRID_COLS 1441
#define MAX_GRID_POINTS 1038961

/* Quality byte that marks a grid value as missing; any other byte is present. */
#define QC_MISSING 20

/* Size of ERR_MSG in bytes, and of a file-name field (terminating NUL included). */
#define GETANC_ERR_MSG_SIZE 1024
#define GETANC_NAME_FIELD 255

/* Parameter codes (parm_flag). */
#define GETANC_Z_WIND 0
#define GETANC_M_WIND 1
#define GETANC_PRESS 2
#define GETANC_P_WATER 3
#define GETANC_OZONE 4
#define GETANC_REL_HUM 5

/* ---- Messages and errors -------------------------------------------------- */

/* Severity of a message handed to a message handler. */
#define GETANC_INFORMATION 1 /* the I: lines */
#define GETANC_WARNING 2     /* the WARNING lines and failures to close a file */
#define GETANC_ERROR 3       /* the E: lines, the argument errors, the error line */

/* Error categories of a failed request (getanc_last_error). */
#define GETANC_OK 0            /* no failure */
#define GETANC_ERR_ARGUMENT 1  /* bad argument: file name, parameter, point count */
#define GETANC_ERR_OPEN 2      /* a file cannot be opened */
#define GETANC_ERR_LAYOUT 3    /* not an ancillary file of this layout: a data set, vgroup
                                  or attribute missing or of the wrong shape or type */
#define GETANC_ERR_TIME 4      /* the observation lies outside the files' times */
#define GETANC_ERR_OZONE 5     /* the ozone correction failed */
#define GETANC_ERR_MEMORY 6    /* out of memory */
#define GETANC_ERR_INTERNAL 7  /* any other failure */

/* Receives every message of the library, one call per message: its severity, its
 * text (NUL-terminated, valid during the call only) and the user_data given with
 * it. The text is on one line, without the source-location prefix; a message that
 * concerns a file names it, times are shown as yyyy-mm-dd hh:mm:ss, and a file of
 * the wrong kind (a near-real-time file given as the climatology, or the reverse)
 * is said to be one. It may say more than the default handler prints and ERR_MSG
 * holds, which keep the words they always had. A handler must not call into the
 * library. */
typedef void (*getanc_message_handler)(int severity, const char *text, void *user_data);

/* Sends the messages of the classic calls (get_ancillary and the operations below)
 * to fn. A null fn restores the default handler, which writes each message as it
 * always has: warnings on standard error, everything else on standard output. */
GETANC_API void getanc_set_message_handler(getanc_message_handler fn, void *user_data);

/* A handler that drops every message: getanc_set_message_handler(getanc_quiet_handler, NULL). */
GETANC_API void getanc_quiet_handler(int severity, const char *text, void *user_data);

/* Category (GETANC_OK, GETANC_ERR_...) of the last failure of a classic call; a
 * request (get_ancillary) starts with GETANC_OK. */
GETANC_API int getanc_last_error(void);

/* Text of the last failure of a classic call: for a failed request the error line
 * or argument error as the handler receives it ("****ERROR: get_ancillary: ..."),
 * for a lower operation "op: " and the handler's text of its ERR_MSG; "" after a
 * request that succeeded. */
GETANC_API const char *getanc_last_message(void);

/* A short description of an error category; "unknown error code" for others. */
GETANC_API const char *getanc_error_string(int code);

/* ---- Contexts ----------------------------------------------------------------- */

/* A caller's own state: a grid cache (storage obtained only for the grids it reads,
 * freed with the context), a table of file time ranges, the error state and the
 * message handler. Different contexts may be used from different threads at the
 * same time; one context by one thread at a time. Reads of HDF4 and netCDF files
 * are serialised by one lock inside the library; requests whose grids the
 * context holds take no lock. */
typedef struct getanc_context getanc_context;

/* A new, empty context; NULL when out of memory. */
GETANC_API getanc_context *getanc_context_new(void);

/* Frees a context and everything it holds; NULL is accepted. */
GETANC_API void getanc_context_free(getanc_context *ctx);

/* get_ancillary on ctx: the same arguments after ctx, the same results, bit for
 * bit, and the same messages (to the context's handler). -1 for a NULL ctx. */
GETANC_API int32_t getanc_sample(getanc_context *ctx, const float *lat_pts,
                                 const float *lon_pts, int16_t npts, int16_t year,
                                 int16_t day, int16_t end_day, int32_t msec,
                                 const char *filename1, const char *filename2,
                                 const char *filename3, const char *oz_corr_file,
                                 int16_t parm_flag, float *anc_values, float *anc_uncert,
                                 int16_t *anc_qc);

/* getanc_sample at a time per point (day[i], msec[i]; end_day[i], or day[i] for a NULL end_day):
 * one request per distinct time, in time order. ctx NULL: the default context. -1: all flags -1. */
GETANC_API int32_t getanc_sample_times(getanc_context *ctx, const float *lat_pts,
                                       const float *lon_pts, size_t npts, int16_t year,
                                       const int16_t *day, const int16_t *end_day,
                                       const int32_t *msec, const char *filename1,
                                       const char *filename2, const char *filename3,
                                       const char *oz_corr_file, int16_t parm_flag,
                                       float *anc_values, float *anc_uncert, int16_t *anc_qc);

/* The message handler of a context's requests (NULL: the default handler). */
GETANC_API void getanc_context_set_message_handler(getanc_context *ctx,
                                                   getanc_message_handler fn,
                                                   void *user_data);

/* Category and message of the last request of ctx, as getanc_last_error and
 * getanc_last_message for the classic calls. */
GETANC_API int getanc_context_last_error(const getanc_context *ctx);
GETANC_API const char *getanc_context_last_message(const getanc_context *ctx);

/* Isolation of the reads of ctx's requests (see getanc_set_isolation): 1 on, 0 off,
 * -1 (a new context's setting) as the process is set. */
GETANC_API void getanc_context_set_isolation(getanc_context *ctx, int on);

/* Time distance between the observation and a file: offset + rate * longitude, days. */
typedef struct time_offset {
    double offset; /* days at longitude 0 */
    double rate;   /* days per degree of longitude */
} time_offset;

/* Text of the last failure of a step below the entry point, "op: text", NUL-terminated. */
GETANC_API extern char ERR_MSG[GETANC_ERR_MSG_SIZE];

/* Version of the loaded library, "major.minor.patch" (GETANC_VERSION_STRING of
 * the header it was built with); a static string. */
GETANC_API const char *getanc_version(void);

/* ---- Request entry point ------------------------------------------------ */

/* Interpolates parameter parm_flag at npts points. filename2 null or empty selects
 * climatology mode (filename1 is the climatology file); otherwise filename1..3 are
 * near-real-time files in time order and oz_corr_file an ozone correction file or "".
 * Writes anc_values, anc_uncert, anc_qc (-1 where no value was produced; all -1 when
 * the request fails). 0 or -1 (also for a negative npts); messages go to standard
 * output. */
GETANC_API int32_t get_ancillary(const float *lat_pts, const float *lon_pts, int16_t npts,
                      int16_t year, int16_t day, int16_t end_day, int32_t msec,
                      const char *filename1, const char *filename2,
                      const char *filename3, const char *oz_corr_file,
                      int16_t parm_flag, float *anc_values, float *anc_uncert,
                      int16_t *anc_qc);

/* The same operation under a second name, for callers that append an underscore. */
GETANC_API int32_t get_ancillary_(const float *lat_pts, const float *lon_pts, int16_t npts,
                       int16_t year, int16_t day, int16_t end_day, int32_t msec,
                       const char *filename1, const char *filename2,
                       const char *filename3, const char *oz_corr_file,
                       int16_t parm_flag, float *anc_values, float *anc_uncert,
                       int16_t *anc_qc);

/* ---- Grid cache ------------------------------------------------------------ */

/* Compares the wanted files (and, with clim_flag 1, the month) with those the two
 * cache slots of parm_flag hold; sets *read_flag (0 none, 1 file1, 2 file2, 3 both)
 * and may exchange the slots' roles (both files held crosswise: exchanged, nothing
 * to read; file1 held where it serves and file2 new: file2 alone). Forgets the
 * parameter named by *error_flag.
 * 0, or -1 with nothing stored when a needed name is empty (no message), or does not
 * fit 255 bytes or parm_flag lies outside 0..5 (message in ERR_MSG). */
GETANC_API int32_t ck_files_in_buf(int16_t clim_flag, int16_t parm_flag, const char *file1,
                        const char *file2, int16_t month, int16_t *error_flag,
                        int16_t *read_flag);

/* Long-lived, zero-filled storage aligned for double; never returns null (prints a
 * message naming the storage and aborts instead). Weak: a chain may link its own. */
GETANC_API void *allocateMemory(size_t size, const char *name);

/* ---- Calendar ---------------------------------------------------------------- */

/* Month (1..12) and day of month of day_of_year (1 = 1 January) of year; every year
 * divisible by 4 is a leap year; days past the year's end stay in December. */
GETANC_API void gregor(int16_t day_of_year, int16_t year, int16_t *month, int16_t *day_of_month);

/* Julian date of date_time[0] = yyyymmdd and date_time[1] = hhmmss.sss (packed);
 * NaN when either is not a number or exceeds 1e9 in magnitude. */
GETANC_API void julian_(const double date_time[2], double *julian_date);

/* ---- File time ranges and file choice ------------------------------------------- */

/* Start and end Julian dates of an ancillary file, from a table of twelve names
 * (the file is opened only the first time its name is seen). 0, or -1 with ERR_MSG. */
GETANC_API int32_t anc_get_time(const char *name, double *start, double *end);

/* Dates the observation, chooses file1 and file2 (255-byte fields) among the three
 * files and their time offsets; *toms_flag 0 for longitude-dependent ozone offsets,
 * -1 otherwise. 0, or -1 with ERR_MSG (also for three different files out of time
 * order). */
GETANC_API int32_t set_files(int16_t parm_flag, int16_t year, int16_t day, int16_t end_day,
                  int32_t msec, const char *filename1, const char *filename2,
                  const char *filename3, char *file1, char *file2,
                  time_offset *offset1, time_offset *offset2, int32_t *toms_flag);

/* Longitude-dependent offsets for two different TOMS or OMI ozone files: 0 when both
 * records were written, -1 otherwise. */
GETANC_API int32_t check_on_TOMS(int16_t parm_flag, const char *file1, const char *file2,
                      const char *filename1, const char *filename2,
                      const char *filename3, double s1, double s2, double s3,
                      double e1, double e2, double e3, double t,
                      time_offset *offset1, time_offset *offset2);

/* ---- HDF file access --------------------------------------------------------------- */

/* Opens fname read-only through the SD and the H/V interfaces; writes *sdfid and
 * *fid only on success. 0 or -1 with ERR_MSG. */
GETANC_API int32_t openHDF(const char *fname, int32_t *sdfid, int32_t *fid);

/* Ends the V, SD and H access of a file from openHDF; returns Hclose's result. A
 * failed step is reported on standard error with HDF4's text. */
GETANC_API int32_t closeHDF(int32_t sdfid, int32_t fid);

/* Copies the whole global attribute attr_name into attr_buf, which must hold it;
 * returns its HDF number type, or -1 with ERR_MSG. */
GETANC_API int32_t rdancattr(int32_t sdfid, const char *attr_name, void *attr_buf);

/* Builds lat[0..dims[0]-1] and lon[0..dims[1]-1] from the four grid attributes.
 * 0, or -1 with ERR_MSG and neither axis written. */
GETANC_API int32_t rdlatlon(int32_t sdfid, const int32_t dims[2], float *lat, float *lon);

/* Walks the members of vgroup vg_ref: the last vdata member's reference goes to
 * *vdata_ref, data sets named name1 / name2 are selected into *sds_id1 / *sds_id2,
 * dims[0..1] get the sizes of the last data set described. 0 or -1 (then no data
 * set is left selected and *sds_id1, *sds_id2 keep their values). */
GETANC_API int32_t get_refs(int32_t fid, int32_t sdfid, int32_t vg_ref, const char *name1,
                 const char *name2, int32_t *vdata_ref, int32_t *sds_id1,
                 int32_t *sds_id2, int32_t *dims);

/* ---- Readers --------------------------------------------------------------------------- */

/* Reads the month's (1..12) mean grid of parm_flag from a climatology file into data
 * (float32, int16 for ozone) with its dims and axes. 0 or -1 with ERR_MSG. */
GETANC_API int32_t read_climatology(const char *fname, int16_t parm_flag, int16_t month,
                         int32_t *dims, float *lat, float *lon, void *data);

/* The same on a file opened with openHDF. */
GETANC_API int32_t get_clim_data(int32_t fid, int32_t sdfid, int16_t parm_flag, int16_t month,
                      int32_t *dims, float *lat, float *lon, void *data);

/* Reads file1 (read_flag 1 or 3) and file2 (2 or 3) with their quality grids; for
 * ozone corrects them from oz_corr_file ("" for none) and, when both are read,
 * resamples file1 onto file2's longitudes when the counts differ. Two float grids
 * read together must share sizes and axes. 0 or -1 with ERR_MSG. */
GETANC_API int32_t read_NRT(const char *file1, const char *file2, const char *oz_corr_file,
                 int16_t parm_flag, int16_t read_flag, int32_t *dims, float *lat,
                 float *lon, void *data1, void *data2, uint8_t *qc1, uint8_t *qc2);

/* Reads one near-real-time file opened with openHDF: grid, quality grid, dims, axes,
 * and for ozone the correction. 0 or -1. */
GETANC_API int32_t get_NRT_data(int32_t fid, int32_t sdfid, const char *oz_corr_file,
                     int16_t parm_flag, int32_t *dims, float *lat, float *lon,
                     void *data, uint8_t *qc);

/* Resamples an int16 grid and its quality bytes in place along longitude, from
 * ncols_in columns (axis lon_in[0] + k * (lon_in[1] - lon_in[0])) onto lon_out. */
GETANC_API void resiz_anc(int16_t *grid, uint8_t *grid_qc, int32_t nrows, int32_t ncols_in,
               int32_t ncols_out, const float *lon_in, const float *lon_out);

/* ---- Ozone correction ------------------------------------------------------------------ */

/* Adds the instrument's (0 N7TOMS, 1 EPTOMS, 2 AURAOMI, 3 Extrap_AURAOMI) monthly,
 * latitude-band correction to every present value of an int16 ozone grid dated
 * grid_year / grid_day. 0, or -1 with a message and the grid untouched. */
GETANC_API int32_t corr_oz(const char *oz_corr_file, int16_t *grid, const uint8_t *grid_qc,
                const int32_t grid_dims[2], int16_t grid_year, int16_t grid_day,
                int32_t inst);

/* ---- Interpolation ------------------------------------------------------------------------ */

/* Finds each point's grid cell, gathers the corners of both files and the time
 * distances, and writes anc_values, anc_uncert and anc_qc for points 0..npts-1
 * (flag -1, value and uncertainty 0 for a point off the globe). clat and clon are
 * four-float work arrays. */
GETANC_API void extract_data_pts(int16_t clim_flag, int16_t parm_flag, int16_t npts,
                      const float *lat_pts, const float *lon_pts, const float *lat,
                      double off1, double rate1, double off2, double rate2,
                      const float *lon, const int32_t dims[2], const uint8_t *qc1,
                      const uint8_t *qc2, const void *data1, const void *data2,
                      int32_t toms_flag, float *clat, float *clon, int16_t *anc_qc,
                      float *anc_values, float *anc_uncert);

/* One point: applies the parameter's valid range, default and missing-corner value
 * (corners int16 for ozone, float otherwise) and calls dataintp_. */
GETANC_API void interpolate(int16_t clim_flag, int16_t parm_flag, const float *clat,
                 const float *clon, const void *corners1, const void *corners2,
                 double dt1, double dt2, float pt_lat, float pt_lon,
                 const uint8_t *qc_corners1, const uint8_t *qc_corners2,
                 float *value, float *uncert, int32_t *flag);

/* Kernel: mode 112 space then time, 110 space only, 101 time only, 121 time per
 * corner then space. All arguments by address. Mode 112 takes at most 15 sets:
 * with more it writes nothing and sets *int_bad to 1; so does an unknown mode
 * (which zeroes unc). */
GETANC_API void dataintp_(const float *pt, const float *clat, const float *clon, const float *f1,
               const double *dt1, const float *f2, const double *dt2,
               const int32_t *ncorn, const int32_t *nset, const float *vrange,
               const float *dflt, const int32_t *mode, float *fwork, float *fout,
               float *unc, int32_t *int_bad, const int32_t *ldim, const int32_t *ldim2);

/* Bilinear interpolation of nset four-corner sets, repairing out-of-range corners. */
GETANC_API void spaceint_(const float *pt, const float *clat, const float *clon, const float *fval,
               const int32_t *ncorn, const int32_t *nset, const float *mimx,
               const float *dflt, float *fout, int32_t *int_bad);

/* Linear interpolation in time between two files by the magnitudes of dt1 and dt2. */
GETANC_API void timeint_(const float *f1, const float *f2, const double *dt1, const double *dt2,
              const int32_t *ncorn, const int32_t *nset, const float *mimx,
              const float *dflt, float *fout, float *unc, const int32_t *ldim,
              const int32_t *ldim2);

/* ---- Isolation of file reads ------------------------------------------------------------------ */

/* on 1: every HDF4 and netCDF read runs in a reader process (getanc-reader, installed
 * beside the library), so that a damaged file that crashes, hangs or exhausts the reader
 * fails its request ("file X is damaged: reading it failed (...)") instead of the caller;
 * results are the same as without it. on 0 (the default, unless the environment variable
 * GETANC_ISOLATE is 1): reads run in the calling process. */
GETANC_API void getanc_set_isolation(int on);

/* 1 when reads run in the reader process, 0 otherwise. */
GETANC_API int getanc_isolation(void);

/* ---- HDF4 and netCDF beside the library ---------------------------------------------------- */

/* HDF4 and netCDF-C are not thread-safe, and the library makes every call into them
 * under one process-wide lock. Code of the same process that calls HDF4 or netCDF
 * itself while other threads use the library takes that lock around its calls:
 * getanc_io_lock() waits for it (0, or -1 when it cannot be taken), getanc_io_unlock()
 * gives back one hold. A thread may hold it several times; while holding it, call no
 * other operation of the library. */
GETANC_API int getanc_io_lock(void);
GETANC_API void getanc_io_unlock(void);

/* ---- Sources read directly (netCDF, Zarr, GRIB) --------------------------------------- */
/* A source file opened for listing: per library parameter its variables, the conversion
 * used, the grid and the time steps, or the reason it cannot give the parameter. Times are
 * seconds since 1970-01-01 00:00:00 UTC. A source may be used by one thread at a time. */
typedef struct getanc_source getanc_source;
/* Which pressure field stands for the library's pressure (pressure_choice). */
#define GETANC_PRESSURE_DEFAULT 0   /* the source's documented default (sea level) */
#define GETANC_PRESSURE_SEA_LEVEL 1
#define GETANC_PRESSURE_SURFACE 2
/* Step kinds and tiers (getanc_source_step_at). */
#define GETANC_STEP_ANALYSIS 0
#define GETANC_STEP_FORECAST 1
#define GETANC_TIER_UNKNOWN 0
#define GETANC_TIER_FINAL 1       /* ERA5 final (expver 1) */
#define GETANC_TIER_PROVISIONAL 2 /* ERA5T (expver 5) */
typedef struct getanc_source_step {
    int64_t valid_time;   /* seconds since 1970 UTC */
    int64_t lead_seconds; /* valid time less reference time; 0 for an analysis */
    int32_t kind;         /* GETANC_STEP_ANALYSIS or GETANC_STEP_FORECAST */
    int32_t tier;         /* GETANC_TIER_... */
    int32_t expver;       /* the source's expver, 0 when it has none */
} getanc_source_step;
/* The grid of a parameter as the layout's grid attributes give it (rows north to south). */
typedef struct getanc_source_grid {
    int32_t rows;
    int32_t cols;
    float sw_lat;
    float sw_lon;
    float lat_step;
    float lon_step;
} getanc_source_grid;
/* Opens path (a netCDF file, a Zarr store directory or a GRIB file) with pressure_choice
 * (GETANC_PRESSURE_...). NULL when it cannot be read, holds none of the parameters or
 * pressure_choice is unknown; getanc_last_message() then names the file and the cause. */
GETANC_API getanc_source *getanc_source_open(const char *path, int pressure_choice);
/* Frees a source; NULL is accepted. */
GETANC_API void getanc_source_close(getanc_source *src);
/* The form ("netCDF", "Zarr", "GRIB"), the product ("ERA5", "MERRA-2", "GFS", "ECMWF open
 * data", or "CF" / "GRIB"), and the pressure taken ("sea level" or "surface"); valid while
 * src is open. NULL for a NULL src. */
GETANC_API const char *getanc_source_form(const getanc_source *src);
GETANC_API const char *getanc_source_product(const getanc_source *src);
GETANC_API const char *getanc_source_pressure_taken(const getanc_source *src);
/* 1 when src gives parameter parm_flag, 0 when it cannot (see getanc_source_reason), -1 for
 * a NULL src or a parameter outside 0..5. */
GETANC_API int getanc_source_has(const getanc_source *src, int16_t parm_flag);
/* Why src cannot give parm_flag (naming the file); NULL when it gives it. */
GETANC_API const char *getanc_source_reason(const getanc_source *src, int16_t parm_flag);
/* The source's variable(s) parm_flag comes from ("t2m,d2m" when derived), and the units'
 * conversion and any derivation, for provenance; NULL when not given. */
GETANC_API const char *getanc_source_variables(const getanc_source *src, int16_t parm_flag);
GETANC_API const char *getanc_source_conversion(const getanc_source *src, int16_t parm_flag);
/* The grid of parm_flag into *grid: 0, or -1 when not given. */
GETANC_API int getanc_source_grid_of(const getanc_source *src, int16_t parm_flag,
                                     getanc_source_grid *grid);
/* Number of time steps of parm_flag (in the file's order), -1 when not given. */
GETANC_API int64_t getanc_source_step_count(const getanc_source *src, int16_t parm_flag);
/* Time step `index` of parm_flag into *step: 0, or -1 when not given or out of range. */
GETANC_API int getanc_source_step_at(const getanc_source *src, int16_t parm_flag, int64_t index,
                                     getanc_source_step *step);
/* Samples parm_flag between time step step1 of source file1 and step step2 of file2 (both
 * opened with pressure_choice) at npts points and their observation times: times[0] for
 * every point when ntimes is 1, times[i] for point i when ntimes is npts (seconds since
 * 1970 UTC, taken to the nearest millisecond). The two grids must share their geometry and
 * step1's time may not follow step2's. The kernel, missing-corner repair, uncertainty and
 * flags are those of getanc_sample on the same two grids written as near-real-time files
 * (ozone kept as float, unrounded). A point whose time lies outside the two steps' times
 * gets flag -1, value 0 and uncertainty 0 (the last message says how many). Each grid is
 * read once and kept in the context, one per (file, parameter, step), and read again when
 * the file changes. With isolation on the source reads still run in the calling process.
 * ctx NULL: the default context. 0, or -1 with every flag -1 and the cause (naming the
 * file) in getanc_context_last_message (getanc_last_message for a NULL ctx). */
GETANC_API int32_t getanc_sample_steps(getanc_context *ctx, const float *lat_pts,
                                       const float *lon_pts, size_t npts, const char *file1,
                                       int64_t step1, const char *file2, int64_t step2,
                                       const double *times, size_t ntimes, int pressure_choice,
                                       int16_t parm_flag, float *anc_values, float *anc_uncert,
                                       int16_t *anc_qc);

#ifdef __cplusplus
}
#endif

#endif /* GETANC_H */
