/*
 * Brings an earlier matchup output up to date by sampling again just the observations whose source
 * files are no longer the ones recorded. read_old turns a netCDF, CSV or JSON output into one
 * OldOutput of text rows, number columns and metadata, and run_update works on that alone. The old
 * results are first copied into a ParmResult per parameter, then the rows that need it are sampled
 * as one batch and written over their old places. Rows, times and results are paired by index
 * throughout, so nothing may reorder or drop a row on the way. The index has to be checked against
 * the disk before its file versions are compared with the recorded ones.
 */
#include "matchup_update.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "csv_table.hpp"
#include "matchup_meta.hpp"
#include "options.hpp"
#include "output_file.hpp"

namespace archive_cli {

namespace {

using json = nlohmann::ordered_json;

// An earlier output: its format, metadata, input columns and rows (as text) and
// per parameter its values, uncertainties and flags.
struct OldOutput {
    std::string format;
    json meta;
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
    std::map<std::string, std::vector<double>> numbers;  // "press", "press_uncertainty", "press_flag", ...
    std::map<std::string, std::vector<std::string>> texts;  // "press_tier" (by name), "press_reason"
};

// An empty cell stands for a missing value and becomes NaN. strtod has to consume the whole text,
// so "1.5x" throws instead of being read as 1.5.
double number_or_nan(const std::string &s) {
    if (s.empty()) return std::numeric_limits<double>::quiet_NaN();
    char *end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) throw std::runtime_error("'" + s + "' is not a number");
    return v;
}

// Follows the order of "choices" in the metadata, which ordered_json keeps. A parameter press
// yields press, press_uncertainty and press_flag.
std::vector<std::string> parm_columns(const json &meta) {
    std::vector<std::string> out;
    for (const auto &[name, _] : meta.at("choices").items())
        for (const char *suffix : {"", "_uncertainty", "_flag"}) out.push_back(name + suffix);
    return out;
}

// The text columns of each parameter: its tier (by name) and the row's reason.
std::vector<std::string> parm_text_columns(const json &meta) {
    std::vector<std::string> out;
    for (const auto &[name, _] : meta.at("choices").items())
        for (const char *suffix : {"_tier", "_reason"}) out.push_back(name + suffix);
    return out;
}

// The tier of a name getanc_archive_tier_name gives; none for any other text.
int32_t tier_of(const std::string &name) {
    // Tries the tier codes one after the other, so it relies on GETANC_TIER_NONE being the lowest
    // code and GETANC_TIER_DEFAULT the highest.
    for (int32_t t = GETANC_TIER_NONE; t <= GETANC_TIER_DEFAULT; ++t)
        if (name == getanc_archive_tier_name(t)) return t;
    return GETANC_TIER_NONE;
}

// Gives a JSON value the form a CSV cell would have: a string without its quotes, null as an empty
// cell, and a number as its JSON text.
std::string as_text(const json &v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return v.dump();
}

// "2004-04-09T02:30:00.000Z" of seconds since 1970-01-01 00:00:00 UTC.
std::string iso_of_epoch(double secs) {
    // floor, not truncation, keeps times before 1970 right: -1 s gives day -1 and 86399000 ms
    // after its start.
    const double days = std::floor(secs / 86400.0);
    long long msec = std::llround((secs - days * 86400.0) * 1000.0);
    long long d = static_cast<long long>(days);
    // Rounding to milliseconds can reach a full day: 86399.9996 s rounds to 86400000 ms, which is
    // carried over as 0 ms of the next day.
    if (msec >= 86400000) {
        msec -= 86400000;
        ++d;
    }
    // Walks year by year until d is the zero-based day within the year; the 1 added below makes it
    // one-based. Day 365 becomes day 1 of 1971, and day -1 becomes day 365 of 1969.
    int32_t year = 1970;
    while (d < 0) d += days_in_year(--year);
    while (d >= days_in_year(year)) d -= days_in_year(year++);
    return iso(UtcTime{year, static_cast<int32_t>(d) + 1, static_cast<int32_t>(msec)});
}

// Nine significant digits are enough for a 32-bit float to read back as the same value.
std::string float_text(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

// Picks the format from the first bytes of the file, not from its name. Each branch fills the same
// members, so run_update needs the format again only for writing. Input that carries no metadata
// throws, as nothing could then tell which files its rows came from.
OldOutput read_old(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    // Binary mode keeps the signature bytes and line ends as they are on disk. The CSV and JSON
    // branches parse this text, while the netCDF branch opens the path again through its own
    // reader.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    OldOutput old;
    const std::string no_record = path + " holds no matchup metadata (it was not written by getanc matchup, or by "
                                         "a version that did not record its files)";
    // The start of the HDF5 signature, the container of netCDF-4 files. A file shorter than four
    // bytes compares unequal and goes on to the other formats.
    if (text.compare(0, 4, "\x89HDF") == 0) {
        old.format = "netcdf";
        NcOutput nc = read_netcdf_output(path);
        if (nc.metadata.empty()) throw std::runtime_error(no_record);
        old.meta = json::parse(nc.metadata);
        // Columns as the netCDF holds them: the passed-through ones, then lat, lon and time.
        std::vector<const NcVariable *> input;
        const NcVariable *lat = nullptr, *lon = nullptr, *time = nullptr;
        for (const NcVariable &v : nc.vars) {
            // The prefix is 13 characters long, which is the 13 cut off below to get the original
            // column name back.
            if (v.long_name.rfind("input column ", 0) == 0) input.push_back(&v);
            if (v.name == "lat") lat = &v;
            if (v.name == "lon") lon = &v;
            if (v.name == "time") time = &v;
        }
        if (!lat || !lon || !time) throw std::runtime_error(path + ": lat, lon or time is missing");
        for (const NcVariable *v : input) old.columns.push_back(v->long_name.substr(13));
        old.columns.insert(old.columns.end(), {"lat", "lon", "time"});
        // The reader returns variables along the one dimension obs, so a single n serves as the
        // row count of them all.
        const std::size_t n = lat->numbers.size();
        for (std::size_t i = 0; i < n; ++i) {
            std::vector<std::string> row;
            for (const NcVariable *v : input) row.push_back(v->text ? v->strings[i] : float_text(v->numbers[i]));
            row.insert(row.end(), {float_text(lat->numbers[i]), float_text(lon->numbers[i]),
                                   iso_of_epoch(time->numbers[i])});
            old.rows.push_back(std::move(row));
        }
        for (const std::string &c : parm_columns(old.meta)) {
            // A text variable of the same name does not count, because its numbers would be empty.
            const NcVariable *found = nullptr;
            for (const NcVariable &v : nc.vars)
                if (v.name == c && !v.text) found = &v;
            if (!found) throw std::runtime_error(path + ": variable " + c + " is missing");
            old.numbers[c] = found->numbers;
        }
        for (const std::string &c : parm_text_columns(old.meta))
            for (const NcVariable &v : nc.vars) {
                // Tier and reason variables may be absent; their key is then missing from
                // old.texts, which run_update accepts.
                if (v.name != c) continue;
                if (v.text) {
                    old.texts[c] = v.strings;
                } else {
                    // Tiers stored as codes are turned into names here, so that old.texts holds
                    // the same kind of text for all formats. NaN marks a fill value and is mapped
                    // first, since converting NaN to an integer is undefined.
                    for (double t : v.numbers)
                        old.texts[c].push_back(getanc_archive_tier_name(std::isnan(t) ? GETANC_TIER_NONE
                                                                                     : static_cast<int32_t>(t)));
                }
            }
        return old;
    }
    if (text.compare(0, std::strlen(kCsvMetaPrefix), kCsvMetaPrefix) == 0) {
        old.format = "csv";
        // The metadata is the rest of the first line after the prefix.
        const auto nl = text.find('\n');
        old.meta = json::parse(text.substr(std::strlen(kCsvMetaPrefix), nl - std::strlen(kCsvMetaPrefix)));
        std::istringstream s(text);
        const cli::CsvTable table = cli::read_csv_table(s, path);
        // The first n_in columns are the observations as they were given; the columns after them
        // are results.
        const std::size_t n_in = old.meta.at("columns").size();
        const auto &head = table.header.fields;
        if (head.size() < n_in) throw std::runtime_error(path + ": fewer columns than its metadata names");
        old.columns.assign(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(n_in));
        // Starts after the input columns, so that an input column named like a parameter is not
        // taken for its result. With a repeated name, emplace keeps the first position.
        std::map<std::string, std::size_t> at;
        for (std::size_t k = n_in; k < head.size(); ++k) at.emplace(head[k], k);
        for (const std::string &c : parm_columns(old.meta))
            if (!at.count(c)) throw std::runtime_error(path + ": column " + c + " is missing");
        for (const auto &r : table.rows) {
            // Checked before the fields are read by header position, which would otherwise run
            // past the end of a short row.
            if (r.fields.size() != head.size())
                throw std::runtime_error(path + ":" + std::to_string(r.line) + ": not as many fields as the header");
            old.rows.emplace_back(r.fields.begin(), r.fields.begin() + static_cast<std::ptrdiff_t>(n_in));
            for (const std::string &c : parm_columns(old.meta)) old.numbers[c].push_back(number_or_nan(r.fields[at[c]]));
            for (const std::string &c : parm_text_columns(old.meta))
                if (at.count(c)) old.texts[c].push_back(r.fields[at[c]]);
        }
        return old;
    }
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || text[first] != '{') throw std::runtime_error(no_record);
    old.format = "json";
    const json doc = json::parse(text);
    if (!doc.contains("metadata") || !doc.contains("rows")) throw std::runtime_error(no_record);
    old.meta = doc.at("metadata");
    const std::size_t n_in = old.meta.at("columns").size();
    for (const auto &c : old.meta.at("columns")) old.columns.push_back(c.get<std::string>());
    for (const json &row : doc.at("rows")) {
        std::vector<std::string> fields;
        for (const auto &[key, value] : row.items()) {
            // The input columns are the first n_in members of a row. This works because
            // ordered_json keeps the members in file order; a sorted map would mix them with the
            // results.
            if (fields.size() == n_in) break;
            fields.push_back(as_text(value));
        }
        old.rows.push_back(std::move(fields));
        for (const std::string &c : parm_columns(old.meta)) {
            // A missing number is written as null, which get<double> would refuse.
            const json &v = row.at(c);
            old.numbers[c].push_back(v.is_null() ? std::numeric_limits<double>::quiet_NaN() : v.get<double>());
        }
        for (const std::string &c : parm_text_columns(old.meta))
            if (row.contains(c)) old.texts[c].push_back(as_text(row.at(c)));
    }
    return old;
}

// What tells one version of a file from another: two records with the same path are compared on
// all three members.
struct IndexRecord {
    int64_t size, mtime_ns;
    std::string sha256;
};

// One path for a climatology and three otherwise, so lists from the two modes differ in length and
// compare as unequal.
std::vector<std::string> choice_files(const getanc_archive_choice &c) {
    if (c.climatology) return {c.file1};
    return {c.file1, c.file2, c.file3};
}

}  // namespace

int run_update(getanc_archive *a, const std::string &old_path, const std::string &output) {
    const OldOutput old = read_old(old_path);
    const json &meta = old.meta;
    // The recorded options are applied again, so that the rows sampled now follow the same limits
    // as the rows that are kept.
    const json &opt = meta.at("options");
    RunOptions o{opt.at("max_hours").get<double>(), opt.at("max_ozone_days").get<double>(),
                 opt.at("ozone_correction").get<std::string>(), opt.at("stale").get<std::string>()};
    apply_options(a, o);
    if (old.format == "netcdf" && output.empty()) throw std::runtime_error("a netCDF output needs --output FILE");

    // The observations as --points read them.
    std::string csv = cli::csv_record(old.columns);
    for (const auto &r : old.rows) csv += cli::csv_record(r);
    // Passing the rows through CSV text gives all three formats the same parser and the same
    // checks.
    MatchupTable t = points_from_csv(csv, old_path);
    t.provenance = opt.at("provenance").get<bool>();
    const std::size_t n = t.lat.size();

    // The files OLD used, as recorded then, and the index now.
    std::vector<std::string> old_paths;
    std::map<std::string, IndexRecord> then, now;
    // The file sets further down refer to files by position in this list, so old_paths keeps its
    // order, while the map serves the lookup by path.
    for (const json &f : meta.at("files")) {
        const std::string p = f.at("path").get<std::string>();
        old_paths.push_back(p);
        then[p] = IndexRecord{f.at("size").get<int64_t>(), f.at("mtime_ns").get<int64_t>(),
                              f.at("sha256").get<std::string>()};
    }
    // The index against the disk first: a stale file read again (or refused), a
    // file gone named; the run stops here on either.
    for (const auto &[name, ch] : meta.at("choices").items()) {
        int parm = -1;
        for (int p = 0; p < 6; ++p)
            if (name == kParmTable[p].name) parm = p;
        if (parm < 0) throw std::runtime_error(old_path + ": unknown parameter " + name);
        // A call for zero rows needs no arrays. It comes before the listing below, so that "now"
        // holds the index as these calls leave it.
        if (getanc_archive_sample(a, parm, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr) < 0)
            throw std::runtime_error(getanc_archive_last_error());
    }
    for (std::size_t k = 0; k < getanc_archive_file_count(a); ++k) {
        getanc_archive_file f{};
        if (getanc_archive_file_get(a, k, &f) == 0) now[f.path] = IndexRecord{f.size, f.mtime_ns, f.sha256 ? f.sha256 : ""};
    }
    // A file counts as unchanged when both sides know it and size, time and checksum agree. An
    // empty checksum proves nothing, so it counts as changed, and so does a file whose
    // modification time alone moved.
    auto same_version = [&](const std::string &p) {
        const auto x = then.find(p), y = now.find(p);
        return x != then.end() && y != now.end() && x->second.size == y->second.size &&
               x->second.mtime_ns == y->second.mtime_ns && x->second.sha256 == y->second.sha256 &&
               !x->second.sha256.empty();
    };

    auto [year, day, msec] = obs_times(t);
    // A set of row numbers, because one row can be sampled again for several parameters and should
    // count once.
    std::set<std::size_t> redone;
    bool failed = false;
    for (const auto &[name, ch] : meta.at("choices").items()) {
        ParmResult r;
        r.parm = -1;
        for (int p = 0; p < 6; ++p)
            if (name == kParmTable[p].name) r.parm = p;
        if (r.parm < 0) throw std::runtime_error(old_path + ": unknown parameter " + name);
        const auto &rows = ch.at("rows");
        // The loops below index these arrays by row, so a length that differs from the table's has
        // to stop the run here.
        if (rows.size() != n || old.numbers.at(name).size() != n)
            throw std::runtime_error(old_path + ": its rows do not match its metadata");
        for (const json &set : ch.at("files")) {
            std::vector<std::string> files;
            for (const json &k : set) {
                const int64_t idx = k.get<int64_t>();
                // An index outside the list becomes an empty path, which keeps the set at its
                // recorded length for the comparison below.
                files.push_back(idx >= 0 && static_cast<std::size_t>(idx) < old_paths.size() ? old_paths[idx] : "");
            }
            r.files.push_back(std::move(files));
        }
        for (const json &why : ch.at("reasons")) r.reason.push_back(why.get<std::string>());
        for (std::size_t i = 0; i < n; ++i) {
            r.choice.push_back(rows[i].get<int32_t>());
            r.value.push_back(static_cast<float>(old.numbers.at(name)[i]));
            r.uncert.push_back(static_cast<float>(old.numbers.at(name + "_uncertainty")[i]));
            // A missing flag was read as NaN and becomes -1, as NaN has no integer value to
            // convert to.
            const double fl = old.numbers.at(name + "_flag")[i];
            r.flag.push_back(static_cast<int16_t>(std::isnan(fl) ? -1 : fl));
        }
        // The tiers and reasons OLD gave its rows (an output without them: none,
        // with no reason, until a row is sampled again).
        const auto old_tiers = old.texts.find(name + "_tier"), old_reasons = old.texts.find(name + "_reason");
        std::map<std::string, int32_t> reason_ids;
        // Stores each distinct reason text once and returns its position: the reasons "", "late",
        // "" give the ids 0, 1, 0. The texts of the new batch go through it too, so old and new
        // rows share one list.
        auto reason_id = [&](const std::string &why) {
            const auto [it, added] = reason_ids.emplace(why, static_cast<int32_t>(r.row_reasons.size()));
            if (added) r.row_reasons.push_back(why);
            return it->second;
        };
        for (std::size_t i = 0; i < n; ++i) {
            // A list shorter or longer than the table cannot be paired with the rows, so it is
            // treated as absent.
            const bool known = old_tiers != old.texts.end() && old_tiers->second.size() == n;
            r.tier.push_back(known ? tier_of(old_tiers->second[i]) : GETANC_TIER_NONE);
            r.row_reason.push_back(reason_id(old_reasons != old.texts.end() && old_reasons->second.size() == n
                                                 ? old_reasons->second[i]
                                                 : std::string()));
        }
        // A row is sampled again when the files chosen for it now are not those
        // it used, or one of them is another version than the one it read.
        std::vector<std::size_t> again;
        for (std::size_t i = 0; i < n; ++i) {
            getanc_archive_choice c{};
            std::vector<std::string> files;
            // When no choice can be made, files stays empty. A row that had no files before then
            // remains as it is, while a row that had some is sampled again.
            if (getanc_archive_choose(a, r.parm, year[i], day[i], msec[i], &c) == 0) files = choice_files(c);
            const std::vector<std::string> used =
                r.choice[i] >= 0 && static_cast<std::size_t>(r.choice[i]) < r.files.size()
                    ? r.files[static_cast<std::size_t>(r.choice[i])]
                    : std::vector<std::string>{};
            // The comparison includes the order of the files. The version check after it finds
            // files that kept their path but were replaced.
            bool changed = files != used;
            for (const auto &f : files) changed = changed || !same_version(f);
            if (changed) again.push_back(i);
        }
        if (!again.empty()) {
            const std::size_t m = again.size();
            std::vector<float> lat(m), lon(m), val(m), unc(m);
            std::vector<int16_t> y(m), d(m), flag(m);
            std::vector<int32_t> ms(m), ids(m);
            // Packs the changed rows into a dense batch: k is the place in the batch and i the row
            // of the table. With again = {2, 7}, slot 1 holds row 7.
            for (std::size_t k = 0; k < m; ++k) {
                const std::size_t i = again[k];
                lat[k] = t.lat[i];
                lon[k] = t.lon[i];
                y[k] = year[i];
                d[k] = day[i];
                ms[k] = msec[i];
            }
            const int rc = getanc_archive_sample(a, r.parm, m, lat.data(), lon.data(), y.data(), d.data(), ms.data(),
                                                 val.data(), unc.data(), flag.data(), ids.data());
            if (rc < 0) throw std::runtime_error(getanc_archive_last_error());
            // A positive code means that some observations got no value. The batch is still stored
            // and the table written, but the command ends with exit code 1.
            if (rc > 0) {
                std::fprintf(stderr, "getanc matchup: observations without %s: %s\n", name.c_str(),
                             getanc_archive_last_error());
                failed = true;
            }
            std::vector<int32_t> tiers(m), why(m);
            // Takes just the handle and the batch size, so it has to follow the sample call for
            // the same batch.
            getanc_archive_rows(a, m, tiers.data(), why.data());
            std::vector<int32_t> why_here;
            for (std::size_t k = 0; k < getanc_archive_reason_count(a); ++k)
                why_here.push_back(reason_id(getanc_archive_reason_get(a, k)));
            // The new file sets are appended after the old ones, and the ids of the batch are
            // shifted by the old count: with 3 old sets, id 1 becomes 4. Rows that are kept still
            // point at their old sets.
            const auto offset = static_cast<int32_t>(r.files.size());
            for (std::size_t k = 0; k < getanc_archive_choice_count(a); ++k) {
                getanc_archive_choice c{};
                getanc_archive_choice_get(a, k, &c);
                r.files.push_back(choice_files(c));
                r.reason.push_back(c.reason);
            }
            for (std::size_t k = 0; k < m; ++k) {
                const std::size_t i = again[k];
                r.value[i] = val[k];
                r.uncert[i] = unc[k];
                r.flag[i] = flag[k];
                r.choice[i] = ids[k] >= 0 ? ids[k] + offset : -1;
                r.tier[i] = tiers[k];
                // With no usable reason number the row keeps the reason id it had.
                if (why[k] >= 0 && static_cast<std::size_t>(why[k]) < why_here.size())
                    r.row_reason[i] = why_here[static_cast<std::size_t>(why[k])];
                redone.insert(i);
            }
        }
        t.results.push_back(std::move(r));
    }
    record_run(a, o, t);
    if (output.empty()) {
        write_matchup(stdout, old.format, "", t);
    } else {
        // commit() is reached only if write_matchup returned without throwing.
        cli::OutputFile out(output);
        write_matchup(out.stream(), old.format, output, t);
        out.commit();
    }
    // Goes to stderr, because stdout may be carrying the table itself.
    std::fprintf(stderr, "getanc matchup: %zu rows re-sampled\n", redone.size());
    return failed ? 1 : 0;
}

}  // namespace archive_cli
