// Unit conversions of the importer, all through UDUNITS-2: quantities to the
// units of the ancillary layout, vertical levels, and CF time axes to seconds
// since 1970-01-01 00:00 UTC. Includes no UDUNITS header.
//
// The Dobson unit is defined here, not taken from the UDUNITS database (whose
// "DU" is 446.2 micromol m-2): 1 DU = 2.1415e-5 kg m-2 of ozone
// = 4.4615e-4 mol m-2 = 1e-5 m of pure ozone at standard temperature and
// pressure. "DU", "dobson" and "dobsons" in an input's units mean this unit.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace importer {

// The quantity of a layout parameter, which fixes its unit.
enum class Quantity {
    Speed,         // m s-1
    Pressure,      // hPa
    WaterColumn,   // kg m-2; a depth of liquid water (mm, m) counts 1 mm = 1 kg m-2
    OzoneColumn,   // DU, from a mass, an amount of substance or a depth at STP
    Percent,       // %; fractions ("1") become percent
};

// The layout's unit text of a quantity ("m s-1", "hPa", "kg m-2", "DU", "%").
const char *layout_unit(Quantity q);

class Units;

// One conversion from an input's unit; copyable, cheap to call.
class Conversion {
public:
    Conversion() = default;
    // Takes a UDUNITS converter (owned from then on) and its description.
    Conversion(std::shared_ptr<void> converter, std::string text)
        : converter_(std::move(converter)), text_(std::move(text)) {}
    double operator()(double v) const;
    // "Pa -> hPa" for messages.
    const std::string &text() const { return text_; }

private:
    std::shared_ptr<void> converter_;
    std::string text_;
};

class Units {
public:
    // Loads the UDUNITS-2 database; throws ImportError when it cannot.
    Units();
    ~Units();
    Units(const Units &) = delete;
    Units &operator=(const Units &) = delete;

    // From `unit` (the input's units text) to the quantity's layout unit; throws
    // ImportError naming the unit when UDUNITS cannot parse or convert it.
    Conversion to_layout(const std::string &unit, Quantity q) const;
    // Between two units of any kind (vertical levels); throws ImportError.
    Conversion between(const std::string &from, const std::string &to) const;
    // True when both parse and are convertible.
    bool convertible(const std::string &from, const std::string &to) const;
    // A CF time unit ("hours since 1900-01-01 00:00:00") to seconds since
    // 1970-01-01 00:00:00 UTC; throws ImportError when it is not a time unit.
    Conversion time_axis(const std::string &unit) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace importer
