/* A C client of an installed getanc: samples the points of a CSV written by the
 * getanc command (lat,lon,value,uncertainty,flag) with the same request and
 * checks that every value, uncertainty and flag equals the command's exactly.
 *
 * usage: consumer clim|nrt DATA_DIR REFERENCE_CSV */
#include <getanc.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Reads the reference rows into parallel arrays, rebuilds the request of the chosen mode and
   samples all the points in one get_ancillary call, then compares the results row by row. At most
   MAX_POINTS rows are read and later ones are ignored. The exit status is 2 for bad arguments or
   an unusable CSV, 1 for a failed call or a differing point, and 0 when all agree. */
#define MAX_POINTS 1000

int main(int argc, char **argv) {
    if (argc != 4 || (strcmp(argv[1], "clim") != 0 && strcmp(argv[1], "nrt") != 0)) {
        fprintf(stderr, "usage: consumer clim|nrt DATA_DIR REFERENCE_CSV\n");
        return 2;
    }
    const int clim = strcmp(argv[1], "clim") == 0;
    const char *dir = argv[2];
    FILE *ref = fopen(argv[3], "r");
    if (!ref) {
        perror(argv[3]);
        return 2;
    }
    static float lat[MAX_POINTS], lon[MAX_POINTS], want_v[MAX_POINTS], want_u[MAX_POINTS];
    static int want_q[MAX_POINTS];
    char line[512];
    int n = 0;
    /* The 30 characters compared are the header without its line ending, so both LF and CRLF files
       pass. */
    if (!fgets(line, sizeof line, ref) || strncmp(line, "lat,lon,value,uncertainty,flag", 30) != 0) {
        fprintf(stderr, "%s: not the command's CSV\n", argv[3]);
        return 2;
    }
    while (n < MAX_POINTS && fgets(line, sizeof line, ref)) {
        char *p = line, *end;
        float *cols[4] = {&lat[n], &lon[n], &want_v[n], &want_u[n]};
        for (int k = 0; k < 4; ++k) {
            *cols[k] = strtof(p, &end); /* exact: the command prints round-trip texts */
            if (end == p || *end != ',') {
                fprintf(stderr, "%s: bad line %d\n", argv[3], n + 2);
                return 2;
            }
            p = end + 1;
        }
        want_q[n] = atoi(p);
        ++n;
    }
    fclose(ref);
    if (n == 0) {
        fprintf(stderr, "%s: no points\n", argv[3]);
        return 2;
    }

    char f1[1024], f2[1024] = "", f3[1024] = "", oz[1024] = "";
    int16_t parm;
    int32_t msec;
    if (clim) {
        parm = GETANC_PRESS;
        msec = 0;
        snprintf(f1, sizeof f1, "%s/climatology.hdf", dir);
    } else {
        parm = GETANC_OZONE;
        msec = 9 * 3600000;
        snprintf(f1, sizeof f1, "%s/TOMS_EP_ozone_2004199.hdf", dir);
        snprintf(f2, sizeof f2, "%s/TOMS_EP_ozone_2004200.hdf", dir);
        snprintf(f3, sizeof f3, "%s/TOMS_EP_ozone_2004201.hdf", dir);
        snprintf(oz, sizeof oz, "%s/ozone_correction.nc", dir);
    }
    static float v[MAX_POINTS], u[MAX_POINTS];
    static int16_t q[MAX_POINTS];
    /* The cast of n cannot overflow, since MAX_POINTS (1000) is well below the int16_t limit of
       32767. */
    if (get_ancillary(lat, lon, (int16_t)n, 2004, 200, 200, msec, f1, f2, f3, oz, parm, v, u, q) != 0) {
        fprintf(stderr, "consumer: get_ancillary failed: %s\n", ERR_MSG);
        return 1;
    }
    int bad = 0;
    for (int k = 0; k < n; ++k) {
        /* The comparison is exact, with no tolerance, and a NaN on either side counts as a
           difference. */
        if (v[k] != want_v[k] || u[k] != want_u[k] || q[k] != want_q[k]) {
            /* Nine significant digits tell any two different floats apart, so a mismatch in the
               last bit still shows in the message. */
            fprintf(stderr, "point %d (%g, %g): %.9g %.9g %d, the command gave %.9g %.9g %d\n", k, lat[k],
                    lon[k], v[k], u[k], q[k], want_v[k], want_u[k], want_q[k]);
            ++bad;
        }
    }
    if (bad) return 1;
    printf("consumer %s: %d points equal the command's\n", argv[1], n);
    return 0;
}
