/* A program with a gregor of its own, which always answers January: the
 * library's climatology request for a day in July must still use the library's
 * calendar. Prints "<own month> <rc> <value> <flag>" for the file in argv[1]. */
#include <stdio.h>

#include "getanc.h"

void gregor(int16_t day_of_year, int16_t year, int16_t *month, int16_t *day_of_month) {
    (void)day_of_year;
    (void)year;
    *month = 1;
    *day_of_month = 1;
}

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    int16_t own_month = 0, own_day = 0;
    gregor(190, 2004, &own_month, &own_day);
    const float lat = 0.0f, lon = 0.0f;
    float value = -1.0f, uncert = -1.0f;
    int16_t flag = -9;
    /* Day 190 of 2004: 8 July. */
    const int32_t rc = get_ancillary(&lat, &lon, 1, 2004, 190, 190, 0, argv[1], "", "", "",
                                     GETANC_PRESS, &value, &uncert, &flag);
    printf("%d %d %.9g %d\n", own_month, (int)rc, value, flag);
    return 0;
}
