// UDUNITS-2 calls of the importer; no netCDF or HDF4 header here.
#include "units.hpp"

#include <udunits2.h>

#include <cctype>
#include <vector>

#include "error.hpp"

namespace importer {

namespace {

// The first two constants belong together: 2.1415e-5 / 4.4615e-4 is about 0.048 kg mol-1, the
// molar mass of ozone. Changing one alone would make the same column differ between mass and mole
// inputs.
constexpr double kDuKgPerM2 = 2.1415e-5;   // kg m-2 of ozone in one Dobson unit
constexpr double kDuMolPerM2 = 4.4615e-4;  // mol m-2 of ozone in one Dobson unit
constexpr double kDuMetres = 1e-5;         // depth of pure ozone at STP in one Dobson unit

struct UnitFree {
    void operator()(ut_unit *u) const { ut_free(u); }
};
using UnitPtr = std::unique_ptr<ut_unit, UnitFree>;

// Input spellings of a fraction that UDUNITS does not know.
std::string normalise(const std::string &unit) {
    // Only these exact spellings are replaced. Since parse() applies this to each text it gets,
    // error messages still quote the unit as it was given.
    if (unit == "fraction" || unit == "(0 - 1)" || unit == "0-1" || unit == "(0-1)") return "1";
    return unit;
}

}  // namespace

struct Units::State {
    ut_system *system = nullptr;
    UnitPtr du_mass, du_mol, du_depth;  // the three faces of one Dobson unit
    // Members are destroyed after the destructor body, which would be after the system is freed.
    // The units belong to that system, so they are released by hand first.
    ~State() {
        du_mass.reset();
        du_mol.reset();
        du_depth.reset();
        if (system) ut_free_system(system);
    }

    // Gives null for text that UDUNITS cannot parse; callers turn that into an error or a false.
    UnitPtr parse(const std::string &text) const {
        return UnitPtr(ut_parse(system, normalise(text).c_str(), UT_UTF8));
    }
};

// The text serves both as the target parsed by to_layout and as the wording of its messages, so it
// has to stay valid UDUNITS syntax.
const char *layout_unit(Quantity q) {
    switch (q) {
    case Quantity::Speed: return "m s-1";
    case Quantity::Pressure: return "hPa";
    case Quantity::WaterColumn: return "kg m-2";
    case Quantity::OzoneColumn: return "DU";
    case Quantity::Percent: return "%";
    }
    return "";
}

// The converter is held as an untyped pointer; the cast matches the type that make() stored.
double Conversion::operator()(double v) const {
    return cv_convert_double(static_cast<cv_converter *>(converter_.get()), v);
}

Units::Units() : state_(std::make_unique<State>()) {
    // Silences the library's own messages for the whole process, the loading of the database
    // included. Failures are noticed through null results instead.
    ut_set_error_message_handler(ut_ignore);
    // A null path lets UDUNITS use UDUNITS2_XML_PATH or its built-in location. From here on state_
    // owns the system, so a throw further down still frees it.
    state_->system = ut_read_xml(nullptr);
    if (!state_->system) {
        throw ImportError("cannot read the UDUNITS-2 unit database (set UDUNITS2_XML_PATH)");
    }
    ut_system *sys = state_->system;
    // Builds "factor times base" as a new unit, so one of it equals that amount: 300 of du_mass
    // are 300 * 2.1415e-5 = 0.0064245 kg m-2.
    auto scaled = [&](double factor, const char *base) {
        UnitPtr b(ut_parse(sys, base, UT_ASCII));
        if (!b) throw ImportError(std::string("UDUNITS-2 does not know ") + base);
        UnitPtr u(ut_scale(factor, b.get()));
        if (!u) throw ImportError(std::string("cannot scale ") + base + " in UDUNITS-2");
        return u;
    };
    state_->du_mass = scaled(kDuKgPerM2, "kg m-2");
    state_->du_mol = scaled(kDuMolPerM2, "mol m-2");
    state_->du_depth = scaled(kDuMetres, "m");
    // The input's "DU" is the amount-of-substance face of this definition.
    for (ut_encoding enc : {UT_ASCII, UT_LATIN1, UT_UTF8}) {
        for (const char *name : {"dobson", "dobsons"}) {
            // UDUNITS refuses to map a name that already stands for a different unit, so the old
            // mapping is removed first.
            ut_unmap_name_to_unit(sys, name, enc);
            ut_map_name_to_unit(name, enc, state_->du_mol.get());
        }
        ut_unmap_symbol_to_unit(sys, "DU", enc);
        ut_map_symbol_to_unit("DU", enc, state_->du_mol.get());
    }
}

// Defined here because destroying the unique_ptr needs the complete State, which only this file
// has.
Units::~Units() = default;

namespace {

// Callers check convertibility first. The converter does not depend on the two units, which the
// callers free soon afterwards. The shared_ptr frees it once the last owner is gone.
Conversion make(const ut_unit *from, const ut_unit *to, const std::string &text) {
    cv_converter *cv = ut_get_converter(const_cast<ut_unit *>(from), const_cast<ut_unit *>(to));
    if (!cv) throw ImportError("cannot convert " + text);
    return Conversion(std::shared_ptr<void>(cv, [](void *p) { cv_free(static_cast<cv_converter *>(p)); }), text);
}

std::string quoted(const std::string &unit) { return "'" + unit + "'"; }

// A relative humidity is a fraction or a percentage. UDUNITS-2 reduces a mass
// or mole ratio ("kg kg-1", "mol mol-1") to the same dimensionless 1, so such
// units are told apart by their text: the only words allowed are these.
bool plain_ratio(const std::string &unit) {
    std::string word;
    auto word_ok = [&] { return word.empty() || word == "percent" || word == "fraction"; };
    // The added space ends the last word, so it is checked too. "kg kg-1" fails at "kg", "Percent"
    // passes after lower-casing, and "%" or "1" pass because they contain no letters.
    for (char ch : unit + " ") {
        if (std::isalpha(static_cast<unsigned char>(ch))) {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            continue;
        }
        if (!word_ok()) return false;
        word.clear();
    }
    return true;
}

}  // namespace

Conversion Units::to_layout(const std::string &unit, Quantity q) const {
    const std::string target = layout_unit(q);
    const std::string text = quoted(unit) + " -> " + target;
    UnitPtr from = state_->parse(unit);
    if (!from) throw ImportError("unit " + quoted(unit) + " is not known to UDUNITS-2 (wanted " + target + ")");
    auto convertible = [&](const ut_unit *to) { return ut_are_convertible(from.get(), to) != 0; };
    switch (q) {
    case Quantity::OzoneColumn:
        // Mole, mass and depth units are not convertible into each other, so at most one face
        // fits. Whichever it is, the result counts Dobson units: 0.003 m and 0.0064245 kg m-2 both
        // give 300.
        for (const ut_unit *du : {state_->du_mol.get(), state_->du_mass.get(), state_->du_depth.get()}) {
            if (convertible(du)) return make(from.get(), du, text);
        }
        break;
    case Quantity::WaterColumn: {
        // One millimetre of liquid water on a square metre weighs about 1 kg, so a depth in mm is
        // used directly as kg m-2: 0.025 m becomes 25.
        UnitPtr mass = state_->parse("kg m-2"), depth = state_->parse("mm");
        if (convertible(mass.get())) return make(from.get(), mass.get(), text);
        if (convertible(depth.get())) return make(from.get(), depth.get(), text);
        break;
    }
    case Quantity::Percent:
        // This has to come before the convertibility test, which a mass mixing ratio would pass. A
        // plain fraction then goes on to the general case, where 0.5 becomes 50.
        if (!plain_ratio(unit)) {
            throw ImportError("unit " + quoted(unit) + " cannot be converted to % (a relative humidity is a "
                              "fraction or a percentage)");
        }
        [[fallthrough]];
    default: {
        UnitPtr to = state_->parse(target);
        if (convertible(to.get())) return make(from.get(), to.get(), text);
        break;
    }
    }
    // Reached when the unit is known but has the wrong dimension for the quantity.
    throw ImportError("unit " + quoted(unit) + " cannot be converted to " + target);
}

Conversion Units::between(const std::string &from_text, const std::string &to_text) const {
    UnitPtr from = state_->parse(from_text), to = state_->parse(to_text);
    if (!from) throw ImportError("unit " + quoted(from_text) + " is not known to UDUNITS-2");
    if (!to) throw ImportError("unit " + quoted(to_text) + " is not known to UDUNITS-2");
    if (!ut_are_convertible(from.get(), to.get())) {
        throw ImportError("unit " + quoted(from_text) + " cannot be converted to " + quoted(to_text));
    }
    return make(from.get(), to.get(), quoted(from_text) + " -> " + quoted(to_text));
}

// An unknown unit on either side counts as not convertible, so this can be used as a test where
// between() would throw.
bool Units::convertible(const std::string &from_text, const std::string &to_text) const {
    UnitPtr from = state_->parse(from_text), to = state_->parse(to_text);
    return from && to && ut_are_convertible(from.get(), to.get());
}

// Values on the axis become seconds since 1970 in UTC: 6 in "hours since 1970-01-02 00:00:00 UTC"
// gives 86400 + 21600 = 108000. The word "since" must be lower case with a space on both sides.
Conversion Units::time_axis(const std::string &unit) const {
    if (unit.find(" since ") == std::string::npos) {
        throw ImportError("time unit " + quoted(unit) + " is not of the form 'UNIT since DATE'");
    }
    UnitPtr from = state_->parse(unit);
    if (!from) throw ImportError("time unit " + quoted(unit) + " is not known to UDUNITS-2");
    UnitPtr epoch = state_->parse("seconds since 1970-01-01 00:00:00 UTC");
    if (!epoch) throw ImportError("UDUNITS-2 cannot form seconds since 1970");
    if (!ut_are_convertible(from.get(), epoch.get())) {
        throw ImportError("time unit " + quoted(unit) + " is not a time since a date");
    }
    return make(from.get(), epoch.get(), quoted(unit) + " -> seconds since 1970-01-01");
}

}  // namespace importer
