/* The public header used from C: a C translation unit that calls the library
 * through it and checks a few results. Exits non-zero on the first failure. */
#include <stdio.h>
#include <string.h>

#include "getanc.h"

static int failures = 0;

#define CHECK(cond)                                                        \
    do {                                                                   \
        if (!(cond)) {                                                     \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                    \
        }                                                                  \
    } while (0)

int main(void) {
    int16_t month = 0, dom = 0;
    double dt[2] = {20000301.0, 0.0};
    double jd = 0.0;
    float lat[2] = {1.0f, 0.0f}; /* falling */
    float lon[2] = {0.0f, 1.0f}; /* rising */
    int32_t dims[2] = {2, 2};
    float grid[4] = {1000.0f, 1002.0f, 1004.0f, 1006.0f};
    float plat[1] = {0.5f}, plon[1] = {0.5f};
    float clat[4], clon[4], value[1] = {0.0f}, uncert[1] = {-1.0f};
    int16_t qc[1] = {-5};
    float values[2], uncerts[2];
    int16_t flags[2] = {9, 9};
    time_offset off = {0.25, 1.0 / 360.0};

    gregor(60, 2000, &month, &dom);
    CHECK(month == 2 && dom == 29);
    julian_(dt, &jd);
    CHECK(jd == 2451604.5);

    /* Climatology-mode sampling of a 2 x 2 grid at its centre: the mean. */
    extract_data_pts(1, GETANC_PRESS, 1, plat, plon, lat, 0.0, 0.0, 0.0, 0.0, lon, dims, NULL,
                     NULL, grid, NULL, -1, clat, clon, qc, value, uncert);
    CHECK(value[0] == 1003.0f);
    CHECK(uncert[0] == 0.0f);
    CHECK(qc[0] == 0);

    /* An argument error through the entry point: -1 and the flags preset to -1. */
    CHECK(get_ancillary(plat, plon, 2, 2004, 1, 1, 0, "x", "y", "z", "", 9, values, uncerts,
                        flags) == -1);
    CHECK(flags[0] == -1 && flags[1] == -1);
    /* A negative count (40000 points wrap to -25536 in int16): refused, nothing written. */
    flags[0] = 9;
    CHECK(get_ancillary(plat, plon, (int16_t)-25536, 2004, 1, 1, 0, "x", "y", "z", "", 2, values,
                        uncerts, flags) == -1);
    CHECK(flags[0] == 9);
    CHECK(strcmp(getanc_version(), GETANC_VERSION_STRING) == 0);
    CHECK(GETANC_VERSION_NUMBER == GETANC_VERSION_MAJOR * 10000 + GETANC_VERSION_MINOR * 100 +
                                       GETANC_VERSION_PATCH);
    CHECK(off.offset + off.rate * 90.0 == 0.5);
    CHECK(sizeof(ERR_MSG) == GETANC_ERR_MSG_SIZE);
    CHECK(MAX_GRID_POINTS == MAX_GRID_ROWS * MAX_GRID_COLS);

    /* Sources: a file that is not there is refused, naming it; sampling
     * between two of its steps fails with every flag -1. */
    {
        getanc_source *src = NULL;
        getanc_source_step step;
        getanc_source_grid grid_info;
        double t = 0.0;
        getanc_context *ctx = getanc_context_new();
        getanc_set_message_handler(getanc_quiet_handler, NULL);
        src = getanc_source_open("no-such-source.nc", GETANC_PRESSURE_DEFAULT);
        CHECK(src == NULL);
        CHECK(strstr(getanc_last_message(), "no-such-source.nc") != NULL);
        CHECK(getanc_source_has(src, GETANC_Z_WIND) == -1);
        CHECK(getanc_source_step_count(src, GETANC_Z_WIND) == -1);
        CHECK(getanc_source_step_at(src, GETANC_Z_WIND, 0, &step) == -1);
        CHECK(getanc_source_grid_of(src, GETANC_Z_WIND, &grid_info) == -1);
        getanc_source_close(src);
        getanc_context_set_message_handler(ctx, getanc_quiet_handler, NULL);
        flags[0] = flags[1] = 9;
        CHECK(getanc_sample_steps(ctx, plat, plon, 1, "no-such-source.nc", 0, "no-such-source.nc", 1, &t, 1,
                                  GETANC_PRESSURE_DEFAULT, GETANC_Z_WIND, values, uncerts, flags) == -1);
        CHECK(flags[0] == -1 && flags[1] == 9);
        CHECK(strstr(getanc_context_last_message(ctx), "no-such-source.nc") != NULL);
        getanc_context_free(ctx);
        getanc_set_message_handler(NULL, NULL);
    }

    printf("\n%s\n", failures == 0 ? "c api: ok" : "c api: FAILED");
    return failures == 0 ? 0 : 1;
}
