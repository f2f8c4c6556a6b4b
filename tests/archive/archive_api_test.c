/* The archive header compiles as C, and the C interface refuses what it cannot
 * use with a message instead of crashing. */
#include <stdio.h>
#include <string.h>

#include "getanc_archive.h"

/* Calls the archive's C functions with null, missing or empty arguments and compares each result
   with the refusal or zero count expected. Results go through check, which counts failures here
   and lets the run continue, so one run reports every broken condition. The archive in memory is
   opened, tried and closed last, and main turns the count into the exit status. */
static int failures = 0;

static void check(int cond, const char *what) {
    if (!cond) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

int main(void) {
    getanc_archive_choice choice;
    getanc_index_stats stats;
    const char *dirs[1] = {"/nonexistent-folder-of-getanc"};
    check(getanc_archive_open("/nonexistent-folder-of-getanc/index.db") == NULL, "a missing index is not opened");
    /* The message belongs to the call just before it, so each message check must directly follow
       the refusal it explains. */
    check(strstr(getanc_archive_last_error(), "index.db") != NULL, "the message names the index");
    check(getanc_archive_index("index-of-nothing.db", dirs, 1, &stats) == -1, "a missing folder is refused");
    check(strstr(getanc_archive_last_error(), "not a folder") != NULL, "the message says why");
    check(getanc_archive_index(NULL, dirs, 1, &stats) == -1, "no database named");
    check(getanc_archive_index("x.db", NULL, 0, NULL) == -1, "no folder named");
    check(getanc_archive_choose(NULL, 2, 2004, 1, 0, &choice) == -1, "no archive to choose from");
    check(getanc_archive_set_max_distance(NULL, GETANC_KIND_NRT_GRID, 0.5) == -1, "no archive to set");
    check(getanc_archive_set_isolation(NULL, 1) == -1, "no archive to isolate");
    check(getanc_archive_sample(NULL, 2, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL) == -1,
          "no archive to sample");
    check(getanc_archive_choice_count(NULL) == 0 && getanc_archive_file_count(NULL) == 0, "counts of nothing");
    getanc_archive_close(NULL);

    /* An archive in memory: no file on disk, files added by name. */
    {
        getanc_archive *mem = getanc_archive_open(GETANC_ARCHIVE_MEMORY);
        /* One array serves two refusals: with a count of 1 the call sees just the missing name,
           with 2 it also meets the null. */
        const char *missing[2] = {"no-such-ancillary-file.hdf", NULL};
        FILE *made;
        check(mem != NULL, "an archive in memory is opened");
        check(getanc_archive_file_count(mem) == 0, "it starts with no file");
        /* A null list is accepted with a count of 0, but refused further down with a count of 1. */
        check(getanc_archive_add_files(mem, NULL, 0, NULL, NULL) == 0, "adding no file succeeds");
        check(getanc_archive_add_files(mem, missing, 1, NULL, NULL) == -1, "a missing file is refused");
        check(strstr(getanc_archive_last_error(), "no-such-ancillary-file.hdf") != NULL, "the message names it");
        check(getanc_archive_add_files(mem, missing, 2, NULL, NULL) == -1, "a null name is refused");
        check(getanc_archive_add_files(mem, NULL, 1, NULL, NULL) == -1, "a null list is refused");
        check(getanc_archive_add_files(NULL, missing, 1, NULL, NULL) == -1, "no archive to add to");
        check(getanc_archive_file_count(mem) == 0, "nothing was added");
        getanc_archive_close(mem);
        /* Mode "rb" cannot create a file, so this probe does not make the very file it looks for. */
        made = fopen(GETANC_ARCHIVE_MEMORY, "rb");
        check(made == NULL, "no database file was made");
        if (made) fclose(made);
    }
    return failures == 0 ? 0 : 1;
}
