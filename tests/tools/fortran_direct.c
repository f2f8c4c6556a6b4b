/* The requests of fortran_client.f90 made directly from C: the same points,
 * files, dates and parameters, through the public header. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "getanc.h"

/* Points spread over the globe, the poles and both sides of the date line. */
static void fill_points(int npts, float *lat, float *lon) {
    for (int k = 0; k < npts; ++k) {
        lat[k] = (float)(-90.0 + fmod(k * 7.31, 180.0));
        lon[k] = (float)(-180.0 + fmod(k * 13.7, 360.0));
    }
}

/* Case `which` (1..7, as in the Fortran table; 7 is 2) on the sample set in dir: fills
 * the points and samples them; returns get_ancillary's last result. */
int direct_case(int which, const char *dir, int npts, float *lat, float *lon, float *values,
                float *uncert, int16_t *qc) {
    char f1[1024], f2[1024], f3[1024], oz[1024] = "";
    int16_t parm = 0, day = 200;
    int32_t msec = 9 * 3600000;
    fill_points(npts, lat, lon);
    snprintf(f2, sizeof f2, "%s", "");
    snprintf(f3, sizeof f3, "%s", "");
    switch (which) {
    case 1: parm = GETANC_PRESS; msec = 0; snprintf(f1, sizeof f1, "%s/climatology.hdf", dir); break;
    case 2:
    case 7:
        parm = GETANC_Z_WIND;
        snprintf(f1, sizeof f1, "%s/met_2004200_06.hdf", dir);
        snprintf(f2, sizeof f2, "%s/met_2004200_12.hdf", dir);
        snprintf(f3, sizeof f3, "%s/met_2004200_18.hdf", dir);
        break;
    case 3:
        parm = GETANC_OZONE;
        snprintf(f1, sizeof f1, "%s/TOMS_EP_ozone_2004199.hdf", dir);
        snprintf(f2, sizeof f2, "%s/TOMS_EP_ozone_2004200.hdf", dir);
        snprintf(f3, sizeof f3, "%s/TOMS_EP_ozone_2004201.hdf", dir);
        snprintf(oz, sizeof oz, "%s/ozone_correction.nc", dir);
        break;
    case 4: parm = GETANC_REL_HUM; day = 32; snprintf(f1, sizeof f1, "%s/climatology.hdf", dir); break;
    case 5:
        parm = GETANC_M_WIND;
        msec = 15 * 3600000 + 30 * 60000;
        snprintf(f1, sizeof f1, "%s/met_2004200_12.hdf", dir);
        snprintf(f2, sizeof f2, "%s/met_2004200_18.hdf", dir);
        snprintf(f3, sizeof f3, "%s/met_2004201_00.hdf", dir);
        break;
    default: parm = GETANC_P_WATER; snprintf(f1, sizeof f1, "%s/no_such_file.hdf", dir); break;
    }
    int32_t status = 0;
    for (int first = 0; first < npts || first == 0; first += 32767) {
        const int count = npts - first < 32767 ? npts - first : 32767;
        status = get_ancillary(lat + first, lon + first, (int16_t)count, 2004, day, day, msec, f1, f2,
                               f3, oz, parm, values + first, uncert + first, qc + first);
        if (status != 0 || npts == 0) break;
    }
    return status;
}
