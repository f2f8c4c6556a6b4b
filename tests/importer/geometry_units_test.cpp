// The importer's axis plans and unit conversions against hand-worked values.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "error.hpp"
#include "grid.hpp"
#include "units.hpp"

namespace {

using importer::ImportError;

// Each value is computed from first, not from the one before, so rounding does not build up along
// the axis. A negative step gives a falling axis.
std::vector<double> axis(double first, double step, int n) {
    std::vector<double> v;
    for (int k = 0; k < n; ++k) v.push_back(first + step * k);
    return v;
}

TEST(LongitudePlan, BringsEveryConventionToAscendingWithinPlusMinus180) {
    struct Case {
        const char *name;
        std::vector<double> lon;
        std::size_t cols;
        double first, last;
        std::size_t index0, index_last;  // input columns of the first and last output column
    };
    // In 0..359, input column 180 holds 180, which becomes -180 and leads the output, while column
    // 179 ends it. In 0..360 by 2, columns 0 and 180 are the same meridian; the output still has
    // 181 columns because column 90, at 180, serves both ends, as -180 and as 180.
    const Case cases[] = {
        {"0..359 rotated", axis(0, 1, 360), 360, -180, 179, 180, 179},
        {"-180..177.5 kept", axis(-180, 2.5, 144), 144, -180, 177.5, 0, 143},
        {"0..360 with the closing column", axis(0, 2, 181), 181, -180, 180, 90, 90},
        {"-180..180 with the closing column kept", axis(-180, 2, 181), 181, -180, 180, 0, 180},
        {"359..0 falling", axis(359, -1, 360), 360, -180, 179, 179, 180},
        {"regional 100..150 kept", axis(100, 5, 11), 11, 100, 150, 0, 10},
        {"regional 200..300 shifted", axis(200, 10, 11), 11, -160, -60, 0, 10},
        {"0.5..359.5 rotated", axis(0.5, 1, 360), 360, -179.5, 179.5, 180, 179},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const importer::AxisPlan p = importer::longitude_plan(c.lon, "longitude");
        // The sizes are asserted, not just expected, because front(), back() and the indexing
        // below need them to be right.
        ASSERT_EQ(p.coord.size(), c.cols);
        ASSERT_EQ(p.index.size(), c.cols);
        EXPECT_DOUBLE_EQ(p.coord.front(), c.first);
        EXPECT_DOUBLE_EQ(p.coord.back(), c.last);
        EXPECT_EQ(p.index.front(), c.index0);
        EXPECT_EQ(p.index.back(), c.index_last);
        // The step is positive even for the falling input, since the output always ascends.
        for (std::size_t k = 1; k < p.coord.size(); ++k) EXPECT_NEAR(p.coord[k] - p.coord[k - 1], p.step, 1e-9);
        // Every output column is an input column at the same place on the globe.
        for (std::size_t k = 0; k < p.coord.size(); ++k) {
            // The remainder drops whole turns: output -170 taken from input 190 differs by -360,
            // which counts as 0.
            EXPECT_NEAR(std::remainder(p.coord[k] - c.lon[p.index[k]], 360.0), 0.0, 1e-9);
        }
    }
}

// Each axis must be refused with an ImportError whose text contains the given fragment; the rest
// of the wording is left free.
TEST(LongitudePlan, RefusesRegionalGridsAcrossTheDateLineAndIrregularAxes) {
    struct Case {
        const char *name;
        std::vector<double> lon;
        const char *message;
    };
    std::vector<double> uneven = axis(0, 1, 10);
    // Moves one point from 5 to 5.3, so the gaps on either side become 1.3 and 0.7.
    uneven[5] += 0.3;
    // Wrapping 170..190 into -180..180 would split it into two pieces with a wide hole between
    // them. Forty columns of 10 degrees reach 390, more than one turn.
    const Case cases[] = {
        {"170..190", axis(170, 1, 21), "across the 180 degree meridian"},
        {"uneven", uneven, "is not evenly spaced"},
        {"one column", {10.0}, "a grid needs at least 2"},
        {"more than a turn", axis(0, 10, 40), "spans more than 360 degrees"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            importer::longitude_plan(c.lon, "longitude lon");
            ADD_FAILURE() << "accepted";
        } catch (const ImportError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(LatitudePlan, RowsRunNorthToSouthAndGaussianAxesAreRefused) {
    // Input row 720 is -90 + 0.25 * 720 = 90, so the rows are reversed. The step stays positive
    // although the coordinates fall.
    const importer::AxisPlan up = importer::latitude_plan(axis(-90, 0.25, 721), "latitude");
    EXPECT_EQ(up.index.front(), 720u);
    EXPECT_DOUBLE_EQ(up.coord.front(), 90.0);
    EXPECT_DOUBLE_EQ(up.coord.back(), -90.0);
    EXPECT_DOUBLE_EQ(up.step, 0.25);
    const importer::AxisPlan down = importer::latitude_plan(axis(89.5, -1, 180), "latitude");
    EXPECT_EQ(down.index.front(), 0u);
    // An axis already running north to south needs no reordering and gets no note.
    EXPECT_TRUE(down.note.empty());
    std::vector<double> gauss;
    // Evenly spaced sines give uneven latitudes, as on a Gaussian grid: about 12 degrees apart at
    // the ends but under 4 at the equator.
    for (int k = 0; k < 32; ++k) gauss.push_back(std::asin(-0.98 + 1.96 * k / 31.0) * 180.0 / M_PI);
    EXPECT_THROW(importer::latitude_plan(gauss, "latitude"), ImportError);
    // Evenly spaced, but it runs from -95 to 95, beyond the poles.
    EXPECT_THROW(importer::latitude_plan(axis(-95, 5, 39), "latitude"), ImportError);
}

TEST(Coarsen, BlockMeansOfPresentValuesAndTheirCentres) {
    importer::Grid g;
    g.rows = 3;
    g.cols = 4;
    const double nan = std::nan("");
    g.v = {1, 2, 3, nan,  //
           3, 4, nan, nan,
           9, 9, 9, 9};  // the third row is beyond the last whole block
    // The first block averages 1, 2, 3 and 4 to 2.5. The second has only the 3 present, so its
    // mean is 3 and the missing cells do not pull it down.
    const importer::Grid c = importer::coarsen(g, 2);
    ASSERT_EQ(c.rows, 1u);
    ASSERT_EQ(c.cols, 2u);
    EXPECT_DOUBLE_EQ(c.v[0], 2.5);
    EXPECT_DOUBLE_EQ(c.v[1], 3.0);
    // With no value left in the block, the result must be missing too, not zero.
    g.v[2] = nan;
    EXPECT_TRUE(std::isnan(importer::coarsen(g, 2).v[1]));
    // The first three columns, -180, -179 and -178, are centred on -179.
    const importer::AxisPlan a = importer::coarsen(importer::longitude_plan(axis(0, 1, 360), "lon"), 3);
    ASSERT_EQ(a.coord.size(), 120u);
    EXPECT_DOUBLE_EQ(a.coord.front(), -179.0);
    EXPECT_DOUBLE_EQ(a.step, 3.0);
}

TEST(Units, ConvertToTheLayoutsUnits) {
    const importer::Units units;
    using Q = importer::Quantity;
    struct Case {
        const char *unit;
        Q q;
        double in, out;
    };
    // The quantity decides what a unit means: "mm" is a depth of water, while "m" for ozone is the
    // thickness of the pure gas, where 1 DU is 1e-5 m and 3e-3 m gives 300.
    const Case cases[] = {
        {"Pa", Q::Pressure, 101325, 1013.25},
        {"hPa", Q::Pressure, 1000, 1000},
        {"millibars", Q::Pressure, 990, 990},
        {"m s**-1", Q::Speed, 7.5, 7.5},
        {"km h-1", Q::Speed, 36, 10},
        {"kg m**-2", Q::WaterColumn, 31.5, 31.5},
        {"mm", Q::WaterColumn, 25, 25},
        {"cm", Q::WaterColumn, 2.5, 25},
        {"kg m-2", Q::OzoneColumn, 2.1415e-5 * 300, 300},
        {"mol m-2", Q::OzoneColumn, 4.4615e-4 * 300, 300},
        {"m", Q::OzoneColumn, 3e-3, 300},
        {"DU", Q::OzoneColumn, 287, 287},
        {"dobson", Q::OzoneColumn, 287, 287},
        {"1", Q::Percent, 0.42, 42},
        {"(0 - 1)", Q::Percent, 0.42, 42},
        {"%", Q::Percent, 42, 42},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.unit);
        const importer::Conversion conv = units.to_layout(c.unit, c.q);
        // The tolerance is relative, since the expected values run from 7.5 to over 1000.
        EXPECT_NEAR(conv(c.in), c.out, 1e-9 * std::abs(c.out));
    }
}

TEST(Units, UnknownAndUnconvertibleUnitsAreNamed) {
    const importer::Units units;
    using Q = importer::Quantity;
    struct Case {
        const char *unit;
        Q q;
        const char *message;
    };
    // Only the first unit is unknown; the others parse but do not fit the quantity. "kg kg-1" is
    // refused as a percentage although the plain ratio "1" is accepted.
    const Case cases[] = {
        {"bananas", Q::Pressure, "unit 'bananas' is not known to UDUNITS-2"},
        {"K", Q::Pressure, "unit 'K' cannot be converted to hPa"},
        {"Pa", Q::OzoneColumn, "unit 'Pa' cannot be converted to DU"},
        {"kg kg-1", Q::Percent, "unit 'kg kg-1' cannot be converted to %"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.unit);
        try {
            units.to_layout(c.unit, c.q);
            ADD_FAILURE() << "converted";
        } catch (const ImportError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(Units, TimeAxesBecomeSecondsSince1970) {
    const importer::Units units;
    // The conversion carries an offset as well as a scale: 1900 starts 25567 days before 1970, and
    // 25567 * 86400 = 2208988800. Below, a quarter of a day adds 21600 seconds.
    EXPECT_DOUBLE_EQ(units.time_axis("hours since 1900-01-01 00:00:00")(0), -2208988800.0);
    EXPECT_DOUBLE_EQ(units.time_axis("days since 2004-07-18")(0.25), 1090108800.0 + 21600.0);
    EXPECT_DOUBLE_EQ(units.time_axis("seconds since 1970-01-01T00:00:00Z")(5), 5.0);
    // A time axis needs both a time unit and a reference date: the first has no date, the second
    // no time unit.
    EXPECT_THROW(units.time_axis("hours"), ImportError);
    EXPECT_THROW(units.time_axis("metres since 2000-01-01"), ImportError);
}

}  // namespace
