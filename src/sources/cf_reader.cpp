// CF netCDF (netCDF-3, netCDF-4) and local Zarr stores through netCDF-C: the
// fields on regular latitude/longitude grids, their CF times and expver tiers,
// and one time step of one field read by hyperslab. Zarr arrays whose chunks
// are compressed are read by the small Zarr v2 chunk reader below (Blosc, zlib,
// gzip), since netCDF-C 4.9.0 hands such chunks back as raw bytes without an
// error; any other codec is refused by name. No HDF4 or ecCodes header here.
#include <blosc.h>
#include <fcntl.h>
#include <hdf5.h>
#include <netcdf.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "common/hdf5_leftovers.hpp"
#include "common/civil_days.hpp"
#include "common/locks.hpp"
#include "sources/fields.hpp"

namespace getanc::sources {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string nc_why(const std::string &path, const std::string &what, int rc) {
    return path + ": " + what + ": " + nc_strerror(rc);
}

// Yields an empty string when the attribute is absent, is not text or cannot be read, so callers
// cannot tell these cases apart and simply compare the result.
std::string text_attr(int ncid, int varid, const char *name) {
    nc_type type = 0;
    size_t len = 0;
    if (nc_inq_att(ncid, varid, name, &type, &len) != NC_NOERR) return {};
    if (type == NC_CHAR) {
        std::string s(len, '\0');
        // A character attribute has a length but no guaranteed terminator. The string is sized
        // from that length, and padding NULs at its end are dropped so that comparisons such as ==
        // "latitude" still match.
        if (len && nc_get_att_text(ncid, varid, name, s.data()) != NC_NOERR) return {};
        while (!s.empty() && s.back() == '\0') s.pop_back();
        return s;
    }
    if (type == NC_STRING && len >= 1) {
        std::vector<char *> v(len, nullptr);
        if (nc_get_att_string(ncid, varid, name, v.data()) != NC_NOERR) return {};
        // Of an array of strings the first is taken. An element may be null, which becomes an
        // empty string, and the copy has to be made before nc_free_string releases what netCDF-C
        // allocated.
        std::string s = v[0] ? v[0] : "";
        nc_free_string(len, v.data());
        return s;
    }
    return {};
}

// Reads a numeric attribute of whatever stored type as doubles. A returned vector is never empty,
// because a length of 0 gives nullopt, and callers rely on that when they take element [0] without
// a check. More than 64 values also count as no attribute.
std::optional<std::vector<double>> num_attr(int ncid, int varid, const char *name) {
    nc_type type = 0;
    size_t len = 0;
    if (nc_inq_att(ncid, varid, name, &type, &len) != NC_NOERR) return std::nullopt;
    if (type == NC_CHAR || type == NC_STRING || len == 0 || len > 64) return std::nullopt;
    std::vector<double> v(len);
    if (nc_get_att_double(ncid, varid, name, v.data()) != NC_NOERR) return std::nullopt;
    return v;
}

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF, which a plain char gives for bytes above 127 where char is signed.
std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// ---- CF time -------------------------------------------------------------------

}  // namespace

// "UNIT since DATE" with the calendar: the seconds of one UNIT and the
// reference date's seconds since 1970-01-01 UTC. Gregorian, standard and
// proleptic_gregorian calendars only; a gregorian/standard reference before
// 1582-10-15 (where those calendars turn Julian) is refused. The date is
// "Y-M-D", then optionally "[T ]h[:m[:s[.f]]]" and a zone ("Z", "UTC", "+hh[:mm]").
bool parse_cf_time(const std::string &units, const std::string &calendar, double *unit_seconds,
                   double *epoch, std::string *why) {
    // An empty calendar passes here and is treated like "standard" from then on, which includes
    // the 1582 check near the end.
    const std::string cal = lower(calendar);
    if (!cal.empty() && cal != "gregorian" && cal != "standard" && cal != "proleptic_gregorian") {
        *why = "calendar '" + calendar + "' is not read (gregorian, standard and proleptic_gregorian are)";
        return false;
    }
    // All matching below runs on this lower-case copy, which is why the "T" and "Z" of an ISO date
    // are compared as 't' and 'z'. The messages quote the original text.
    const std::string u = lower(units);
    const auto at = u.find(" since ");
    if (at == std::string::npos) {
        *why = "time units '" + units + "' are not of the form 'UNIT since DATE'";
        return false;
    }
    std::string unit = u.substr(0, at);
    while (!unit.empty() && unit.front() == ' ') unit.erase(unit.begin());
    static const std::pair<const char *, double> kUnits[] = {
        {"seconds", 1}, {"second", 1}, {"secs", 1}, {"sec", 1}, {"s", 1},
        {"minutes", 60}, {"minute", 60}, {"mins", 60}, {"min", 60},
        {"hours", 3600}, {"hour", 3600}, {"hrs", 3600}, {"hr", 3600}, {"h", 3600},
        {"days", 86400}, {"day", 86400}, {"d", 86400},
    };
    double factor = 0;
    // The factor stays 0 when no name in the table equals the unit, so 0 serves as the mark for an
    // unknown unit.
    for (const auto &[name, secs] : kUnits)
        if (unit == name) factor = secs;
    if (factor == 0) {
        *why = "time unit '" + unit + "' of '" + units + "' is not seconds, minutes, hours or days";
        return false;
    }
    // " since " is 7 characters long, so the date starts 7 past the match: in "hours since
    // 1900-01-01" the match is at 5 and the date at 12.
    const std::string date = u.substr(at + 7);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, consumed = 0;
    double s = 0;
    // %n stores how many characters were read and is not counted in sscanf's result, so 3 means
    // that year, month and day were all found. The day is only tested against 31, not against the
    // length of its month.
    if (std::sscanf(date.c_str(), "%d-%d-%d%n", &y, &mo, &d, &consumed) != 3 || mo < 1 || mo > 12 || d < 1 ||
        d > 31) {
        *why = "the reference date of time units '" + units + "' is not Y-M-D";
        return false;
    }
    std::string rest = date.substr(static_cast<std::size_t>(consumed));
    if (!rest.empty() && (rest[0] == 't' || rest[0] == ' ')) rest.erase(rest.begin());
    while (!rest.empty() && rest[0] == ' ') rest.erase(rest.begin());
    double tz = 0;
    // The time is taken off the front of rest piece by piece, and parts that are not there keep
    // their 0. For "12:30:15.5 +01:00" this leaves h = 12, mi = 30, s = 15.5 and " +01:00" for the
    // zone code below.
    if (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0]))) {
        int n = 0;
        char sep = 0;
        if (std::sscanf(rest.c_str(), "%d%n", &h, &n) != 1) h = 0;
        rest = rest.substr(static_cast<std::size_t>(n));
        if (!rest.empty() && rest[0] == ':') {
            if (std::sscanf(rest.c_str(), "%c%d%n", &sep, &mi, &n) == 2) rest = rest.substr(static_cast<std::size_t>(n));
            if (!rest.empty() && rest[0] == ':') {
                if (std::sscanf(rest.c_str(), "%c%lf%n", &sep, &s, &n) == 2) rest = rest.substr(static_cast<std::size_t>(n));
            }
        }
        // Hour 24 and a second of 60 to just under 61 are let through. The epoch is a plain sum of
        // seconds, so they carry over into the next day or minute.
        if (h < 0 || h > 24 || mi < 0 || mi > 59 || s < 0 || s >= 61) {
            *why = "the reference time of time units '" + units + "' is out of range";
            return false;
        }
    }
    while (!rest.empty() && rest[0] == ' ') rest.erase(rest.begin());
    if (!rest.empty() && rest != "z" && rest != "utc" && rest != "gmt") {
        int zh = 0, zm = 0;
        char sign = rest[0];
        const char *p = rest.c_str() + 1;
        if ((sign == '+' || sign == '-') && std::sscanf(p, "%d:%d", &zh, &zm) >= 1) {
            // Without a colon, "%d:%d" puts all digits into zh: "+0530" gives 530, which is split
            // into 5 hours and 30 minutes. "+05" stays below 100 and is whole hours already.
            if (std::strchr(p, ':') == nullptr && zh >= 100) {  // "+0530"
                zm = zh % 100;
                zh /= 100;
            }
            // The offset is subtracted from the epoch at the end, because a clock ahead of UTC
            // shows a later time for the same instant. "2000-01-01 00:00 +05:30" has tz = 19800
            // and so an epoch of 946684800 - 19800 = 946665000.
            tz = (sign == '-' ? -1 : 1) * (zh * 3600.0 + zm * 60.0);
        } else {
            *why = "the time zone of time units '" + units + "' is not read";
            return false;
        }
    }
    // This is the last check; the two results are written only after it, so a refused string
    // leaves *unit_seconds and *epoch as the caller set them. 1582-10-15 itself is accepted,
    // 1582-10-14 is not.
    if (cal != "proleptic_gregorian" && (y < 1582 || (y == 1582 && (mo < 10 || (mo == 10 && d < 15))))) {
        *why = "time units '" + units + "' refer to a date before 1582-10-15 in the mixed Julian/Gregorian "
               "calendar '" + (calendar.empty() ? std::string("standard") : calendar) + "', which is not read";
        return false;
    }
    *unit_seconds = factor;
    *epoch = static_cast<double>(getanc::days_from_civil(y, mo, d)) * 86400.0 + h * 3600.0 + mi * 60.0 + s - tz;
    return true;
}

namespace {

// ---- Zarr v2 chunks ------------------------------------------------------------

// One Zarr v2 array whose chunks this file decodes itself.
struct ZarrArray {
    fs::path dir;
    // Both have the same length, at least 1, and no chunk size is 0 once zarr_array has returned.
    // zarr_slab divides by the chunk sizes and depends on this.
    std::vector<std::size_t> shape, chunks;
    char kind = 'f';  // f, i, u
    int size = 4;     // bytes per value
    bool big_endian = false;
    std::string codec;  // blosc, zlib, gzip, or empty for raw chunks
    std::optional<double> fill;  // the array's fill_value (null: none)
    char separator = '.';
};

// JSON has no literal for non-finite numbers, so Zarr writes them as these three strings. A null,
// or another string, gives nullopt, which the readers take as no fill value.
std::optional<double> json_number(const json &j) {
    if (j.is_number()) return j.get<double>();
    if (j.is_string()) {
        const std::string s = j.get<std::string>();
        if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
        if (s == "Infinity") return std::numeric_limits<double>::infinity();
        if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
    }
    return std::nullopt;
}

// Reads dir/.zarray. nullopt with *why naming the codec when a codec is not
// decoded here; `direct` is set when the chunks are raw (netCDF-C reads them).
std::optional<ZarrArray> zarr_array(const fs::path &dir, bool *direct, std::string *why) {
    std::ifstream in(dir / ".zarray");
    if (!in) {
        *why = "no .zarray in " + dir.filename().string();
        return std::nullopt;
    }
    json j;
    try {
        j = json::parse(in);
    } catch (const std::exception &) {
        *why = ".zarray of " + dir.filename().string() + " is not JSON";
        return std::nullopt;
    }
    ZarrArray a;
    a.dir = dir;
    // One try block covers both missing keys (at) and values of the wrong JSON type (get, value),
    // so either ends in the single message of the handler instead of an exception leaving this
    // function.
    try {
        if (j.value("zarr_format", 0) != 2) {
            *why = "array " + dir.filename().string() + " is not Zarr version 2";
            return std::nullopt;
        }
        for (const auto &v : j.at("shape")) a.shape.push_back(v.get<std::size_t>());
        for (const auto &v : j.at("chunks")) a.chunks.push_back(v.get<std::size_t>());
        const std::string dtype = j.at("dtype").get<std::string>();
        // Three characters are accepted: byte order, kind and one digit for the size. "<f4"
        // passes, "<U10" fails on its length and "<M8" on its kind.
        if (dtype.size() != 3 || (dtype[0] != '<' && dtype[0] != '>' && dtype[0] != '|') ||
            std::string("fiu").find(dtype[1]) == std::string::npos || !std::isdigit(static_cast<unsigned char>(dtype[2]))) {
            *why = "array " + dir.filename().string() + " has data type '" + dtype + "', which is not read";
            return std::nullopt;
        }
        a.big_endian = dtype[0] == '>';
        a.kind = dtype[1];
        a.size = dtype[2] - '0';
        // decode_value reads floats of 4 or 8 bytes only, so half precision ("<f2") has to be
        // stopped here.
        if (!(a.size == 1 || a.size == 2 || a.size == 4 || a.size == 8) || (a.kind == 'f' && a.size < 4)) {
            *why = "array " + dir.filename().string() + " has data type '" + dtype + "', which is not read";
            return std::nullopt;
        }
        if (j.value("order", std::string("C")) != "C") {
            *why = "array " + dir.filename().string() + " is in Fortran order, which is not read";
            return std::nullopt;
        }
        // The separator joins the chunk indexes in a chunk's key: chunk (12, 0, 3) is the file
        // "12.0.3" with '.', and "12/0/3", a file two directories down, with '/'.
        if (j.contains("dimension_separator") && j["dimension_separator"].is_string())
            a.separator = j["dimension_separator"].get<std::string>() == "/" ? '/' : '.';
        a.fill = j.contains("fill_value") ? json_number(j["fill_value"]) : std::nullopt;
        const json &filters = j.contains("filters") ? j["filters"] : json();
        // Filters are applied before compression when a store is written. Decompressing alone
        // would give filtered bytes that look like values, so an array with a filter is refused.
        if (filters.is_array() && !filters.empty()) {
            *why = "array " + dir.filename().string() + " of the Zarr store uses the filter '" +
                   filters[0].value("id", std::string("?")) + "', which is not decoded";
            return std::nullopt;
        }
        const json &comp = j.contains("compressor") ? j["compressor"] : json();
        // A null compressor means raw chunks, and codec then stays empty. read_chunk uses the
        // empty string as its sign to skip decoding.
        if (!comp.is_null()) {
            const std::string id = comp.value("id", std::string("?"));
            if (id != "blosc" && id != "zlib" && id != "gzip") {
                *why = "array " + dir.filename().string() + " of the Zarr store is compressed with '" + id +
                       "', which is not decoded (blosc, zlib and gzip are)";
                return std::nullopt;
            }
            a.codec = id;
        }
    } catch (const std::exception &) {
        *why = ".zarray of " + dir.filename().string() + " lacks shape, chunks or dtype";
        return std::nullopt;
    }
    // A rank of 0 is refused as well, so the loops over dimensions in zarr_slab have at least one
    // dimension to step through.
    if (a.shape.size() != a.chunks.size() || a.shape.empty()) {
        *why = ".zarray of " + dir.filename().string() + " has chunks of another rank than its shape";
        return std::nullopt;
    }
    // A chunk size of 0 would make zarr_slab divide by zero when it works out its chunk ranges.
    for (std::size_t c : a.chunks) {
        if (c == 0) {
            *why = ".zarray of " + dir.filename().string() + " has a chunk size of 0";
            return std::nullopt;
        }
    }
    *direct = a.codec.empty();
    return a;
}

// Copies the value out of the byte buffer first, since p need not be aligned for the type. The
// bytes are reversed for big-endian arrays only, which takes the host to be little-endian. 64-bit
// integers beyond 2^53 are rounded by the conversion to double.
double decode_value(const unsigned char *p, const ZarrArray &a) {
    unsigned char b[8];
    std::memcpy(b, p, static_cast<std::size_t>(a.size));
    if (a.big_endian) std::reverse(b, b + a.size);
    switch (a.kind) {
    // The else branch can take the size to be 8, because zarr_array lets floats through at 4 and 8
    // bytes only.
    case 'f':
        if (a.size == 4) {
            float f;
            std::memcpy(&f, b, 4);
            return f;
        } else {
            double d;
            std::memcpy(&d, b, 8);
            return d;
        }
    case 'i':
        switch (a.size) {
        case 1: return static_cast<int8_t>(b[0]);
        case 2: { int16_t v; std::memcpy(&v, b, 2); return v; }
        case 4: { int32_t v; std::memcpy(&v, b, 4); return v; }
        default: { int64_t v; std::memcpy(&v, b, 8); return static_cast<double>(v); }
        }
    default:
        switch (a.size) {
        case 1: return b[0];
        case 2: { uint16_t v; std::memcpy(&v, b, 2); return v; }
        case 4: { uint32_t v; std::memcpy(&v, b, 4); return v; }
        default: { uint64_t v; std::memcpy(&v, b, 8); return static_cast<double>(v); }
        }
    }
}

// Reads and decodes one chunk into out (chunk_bytes long). A chunk file that
// does not exist holds the fill value only (*absent). The bytes come through
// the descriptor that was checked to be a regular file.
bool read_chunk(const ZarrArray &a, const std::string &key, std::size_t chunk_bytes,
                std::vector<unsigned char> &out, bool *absent, std::string *why) {
    const fs::path p = a.dir / key;
    // O_NOFOLLOW makes the open fail when the chunk file itself is a symbolic link. That is
    // reported as an error, since only ENOENT counts as an absent chunk.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) {
            *absent = true;
            return true;
        }
        *why = "chunk " + a.dir.filename().string() + "/" + key + " cannot be opened: " + std::strerror(errno);
        return false;
    }
    *absent = false;
    struct stat st {};
    std::vector<unsigned char> raw;
    // The size limit keeps a huge file from being loaded: compressed data may exceed the decoded
    // size by an eighth plus 1 MiB. For chunks of 8 MiB the largest accepted file is 8 + 1 + 1 =
    // 10 MiB.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<uint64_t>(st.st_size) <= chunk_bytes + chunk_bytes / 8 + (1u << 20);
    if (ok) {
        raw.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        // pread may return fewer bytes than asked, so it is repeated from where it stopped. An
        // error or an early end leaves got short of the size, which the test after the loop turns
        // into a failure.
        while (got < raw.size()) {
            const ssize_t n = ::pread(fd, raw.data() + got, raw.size() - got, static_cast<off_t>(got));
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ok = got == raw.size();
    }
    ::close(fd);
    const std::string name = a.dir.filename().string() + "/" + key;
    if (!ok) {
        *why = "chunk " + name + " cannot be read (not a regular file, too large or short)";
        return false;
    }
    out.assign(chunk_bytes, 0);
    if (a.codec.empty()) {
        // Nothing else would reveal a truncated raw chunk, and the decoder in zarr_slab indexes
        // the buffer as if it held the full chunk_bytes.
        if (raw.size() != chunk_bytes) {
            *why = "chunk " + name + " holds " + std::to_string(raw.size()) + " bytes, not " + std::to_string(chunk_bytes);
            return false;
        }
        out = std::move(raw);
        return true;
    }
    if (a.codec == "blosc") {
        size_t nbytes = 0;
        // The header is validated before decompression, and the decoded size it states must be
        // exactly that of a chunk, because out has been sized for that. The length test comes
        // first, as the header itself must be there to be read.
        if (raw.size() < BLOSC_MIN_HEADER_LENGTH || blosc_cbuffer_validate(raw.data(), raw.size(), &nbytes) != 0 ||
            nbytes != chunk_bytes) {
            *why = "chunk " + name + " is not a Blosc buffer of " + std::to_string(chunk_bytes) + " bytes";
            return false;
        }
        // The _ctx call works without Blosc's global state, so it needs no blosc_init beforehand.
        // The last argument limits it to one thread.
        const int n = blosc_decompress_ctx(raw.data(), out.data(), out.size(), 1);
        if (n < 0 || static_cast<std::size_t>(n) != chunk_bytes) {
            *why = "chunk " + name + ": Blosc cannot decompress it";
            return false;
        }
        return true;
    }
    // zlib (with its header) or gzip.
    z_stream zs{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer; MAX_WBITS alone
    // expects the zlib header.
    if (inflateInit2(&zs, a.codec == "gzip" ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK) {
        *why = "chunk " + name + ": zlib cannot start";
        return false;
    }
    zs.next_in = raw.data();
    // zlib counts in 32-bit uInt. The cast loses nothing for chunks from zarr_slab: they are at
    // most 256 MiB decoded, so the file can be no larger than 256 + 32 + 1 = 289 MiB.
    zs.avail_in = static_cast<uInt>(raw.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    // With Z_FINISH and the whole input and output in place, one call decodes everything.
    // Z_STREAM_END shows that the stream ended properly, and the byte count that it was not
    // shorter than a chunk; both are needed.
    const int rc = inflate(&zs, Z_FINISH);
    const std::size_t produced = out.size() - zs.avail_out;
    inflateEnd(&zs);
    if (rc != Z_STREAM_END || produced != chunk_bytes) {
        *why = "chunk " + name + ": " + a.codec + " data is damaged or not " + std::to_string(chunk_bytes) + " bytes";
        return false;
    }
    return true;
}

// Reads the slab start/count of a Zarr array into out (row-major over count),
// chunk by chunk, each chunk read once.
bool zarr_slab(const ZarrArray &a, const std::vector<std::size_t> &start, const std::vector<std::size_t> &count,
               std::vector<double> &out, std::string *why) {
    const std::size_t rank = a.shape.size();
    std::size_t total = 1;
    for (std::size_t d = 0; d < rank; ++d) {
        if (start[d] + count[d] > a.shape[d]) {
            *why = "read beyond the shape of array " + a.dir.filename().string();
            return false;
        }
        total *= count[d];
    }
    // The result starts out as the fill value, or NaN when there is none. Chunks without a file
    // are then simply skipped below, and their elements keep this value.
    out.assign(total, a.fill.value_or(std::numeric_limits<double>::quiet_NaN()));
    if (total == 0) return true;
    std::size_t chunk_elems = 1;
    for (std::size_t c : a.chunks) chunk_elems *= c;
    // Caps a decoded chunk at 2^28 bytes (256 MiB) before a buffer is allocated for it. For 4-byte
    // values that is 67108864 elements.
    if (chunk_elems > (std::size_t{1} << 28) / static_cast<std::size_t>(a.size)) {
        *why = "chunks of array " + a.dir.filename().string() + " are too large";
        return false;
    }
    const std::size_t chunk_bytes = chunk_elems * static_cast<std::size_t>(a.size);
    // Chunk index ranges along each dimension.
    std::vector<std::size_t> lo(rank), hi(rank), ci(rank);
    // Both ends are inclusive. With start 250, count 100 and chunks of 100, lo = 2 and hi = 349 /
    // 100 = 3. The "- 1" needs a count of at least 1, which the return for an empty slab above
    // ensures.
    for (std::size_t d = 0; d < rank; ++d) {
        lo[d] = start[d] / a.chunks[d];
        hi[d] = (start[d] + count[d] - 1) / a.chunks[d];
        ci[d] = lo[d];
    }
    std::vector<unsigned char> buf;
    // Visits the chunks from lo to hi with the last dimension moving fastest. One failed chunk
    // ends the read; out may then be partly filled and must not be used.
    for (;;) {
        std::string key;
        for (std::size_t d = 0; d < rank; ++d) {
            if (d) key += a.separator;
            key += std::to_string(ci[d]);
        }
        bool absent = false;
        if (!read_chunk(a, key, chunk_bytes, buf, &absent, why)) return false;
        if (!absent) {
            // Every element of the slab inside this chunk: an odometer over the
            // intersection of the chunk and the slab.
            std::vector<std::size_t> from(rank), to(rank), idx(rank);
            for (std::size_t d = 0; d < rank; ++d) {
                // The part of this chunk that lies in the slab, as array indexes with an exclusive
                // end. In the example of start 250, count 100 and chunks of 100, chunk 2 gives 250
                // to 300 and chunk 3 gives 300 to 350.
                from[d] = std::max(start[d], ci[d] * a.chunks[d]);
                to[d] = std::min(start[d] + count[d], (ci[d] + 1) * a.chunks[d]);
                idx[d] = from[d];
            }
            for (bool more = true; more;) {
                std::size_t in_off = 0, out_off = 0;
                for (std::size_t d = 0; d < rank; ++d) {
                    // Both offsets are row-major, but over different boxes: in_off over the full
                    // chunk, as chunks at the array's edge are stored at full size too, and
                    // out_off over the slab. In a chunk of 4 x 5, position (2, 3) is element 2 * 5
                    // + 3 = 13.
                    in_off = in_off * a.chunks[d] + (idx[d] - ci[d] * a.chunks[d]);
                    out_off = out_off * count[d] + (idx[d] - start[d]);
                }
                out[out_off] = decode_value(buf.data() + in_off * static_cast<std::size_t>(a.size), a);
                more = false;
                // Advances the last index; when it reaches its end it goes back to from and the
                // carry moves one dimension to the left. If even the first dimension wraps, more
                // stays false and the chunk is finished.
                for (std::size_t d = rank; d-- > 0;) {
                    if (++idx[d] < to[d]) {
                        more = true;
                        break;
                    }
                    idx[d] = from[d];
                }
            }
        }
        // The same carry as for the elements, now over chunk indexes. Here hi is inclusive, hence
        // <=. done stays true only when all dimensions have wrapped.
        std::size_t d = rank;
        bool done = true;
        while (d > 0) {
            --d;
            if (++ci[d] <= hi[d]) {
                done = false;
                break;
            }
            ci[d] = lo[d];
        }
        if (done) break;
    }
    return true;
}

// netCDF-C 4.9.0 crashes on some malformed Zarr metadata (a .zarray that is
// not JSON, for one): every .zgroup, .zattrs and .zarray of the store is
// checked here first, down to a few levels of groups. False with the reason.
bool zarr_metadata_sound(const fs::path &dir, int depth, std::string *why) {
    // Parses one metadata file into *out and returns false, with *why set, if it exists but is not
    // a JSON object. A file that cannot be opened passes and leaves *out as it was.
    auto object = [&](const fs::path &p, json *out) {
        std::ifstream in(p);
        if (!in) return true;  // absent: NCZarr does without
        try {
            *out = json::parse(in);
        } catch (const std::exception &) {
            *why = p.filename().string() + " of " + dir.filename().string() + " is not JSON";
            return false;
        }
        if (!out->is_object()) {
            *why = p.filename().string() + " of " + dir.filename().string() + " is not a JSON object";
            return false;
        }
        return true;
    };
    json j;
    if (!object(dir / ".zgroup", &j) || !object(dir / ".zattrs", &j)) return false;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec)) {
        if (!e.is_directory(ec)) continue;
        const fs::path sub = e.path();
        if (fs::exists(sub / ".zarray", ec)) {
            json a;
            if (!object(sub / ".zarray", &a) || !object(sub / ".zattrs", &j)) return false;
            // The keys must be present even where null is a legal value, as for compressor,
            // fill_value and filters. This is stricter than zarr_array, which has defaults for
            // some of them, because the check protects netCDF-C, which parses the same file.
            const bool ok = a.contains("shape") && a["shape"].is_array() && a.contains("chunks") &&
                            a["chunks"].is_array() && a["chunks"].size() == a["shape"].size() &&
                            a.contains("dtype") && a["dtype"].is_string() && a.contains("zarr_format") &&
                            a["zarr_format"] == 2 && a.contains("compressor") && a.contains("fill_value") &&
                            a.contains("order") && a["order"].is_string() && a.contains("filters");
            // The elements are looked at only when ok holds, since shape and chunks are otherwise
            // not known to be arrays. A shape may contain 0, a chunk size may not.
            bool sizes = ok;
            if (ok) {
                for (const auto &v : a["shape"]) sizes = sizes && v.is_number_unsigned();
                for (const auto &v : a["chunks"]) sizes = sizes && v.is_number_unsigned() && v.get<uint64_t>() > 0;
            }
            if (!sizes) {
                *why = ".zarray of " + sub.filename().string() + " lacks or garbles shape, chunks, dtype, "
                       "compressor, fill_value, order or filters";
                return false;
            }
        } else if (fs::exists(sub / ".zgroup", ec)) {
            // The root is depth 0, so groups down to level 8 are accepted and a group inside one
            // of those is refused. This bounds the recursion.
            if (depth >= 8) {
                *why = "groups nested too deeply";
                return false;
            }
            if (!zarr_metadata_sound(sub, depth + 1, why)) return false;
        }
    }
    return true;
}

// While alive, HDF5 prints no error stack on this thread (netCDF-C probes
// attributes that are not there, and silences HDF5 only on the thread that
// initialised it; Debian's HDF5 keeps that setting per thread). The thread's
// own setting is restored afterwards.
class QuietHdf5 {
public:
    QuietHdf5() {
        // The thread's current handler must be saved before it is replaced, because the destructor
        // puts back exactly what is stored here.
        H5Eget_auto2(H5E_DEFAULT, &func_, &data_);
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    }
    ~QuietHdf5() { H5Eset_auto2(H5E_DEFAULT, func_, data_); }
    // A copy would restore the handler a second time, possibly while another guard is still meant
    // to keep HDF5 quiet.
    QuietHdf5(const QuietHdf5 &) = delete;
    QuietHdf5 &operator=(const QuietHdf5 &) = delete;

private:
    H5E_auto2_t func_ = nullptr;
    void *data_ = nullptr;
};

// ---- One netCDF-C open per file --------------------------------------------------

// netCDF-C 4.9.0 over Debian 12's HDF5 crashes (in the conversion of a
// variable-length string's fill value) when a netCDF-4 file with a string
// variable, ERA5's expver for one, is open more than once in the process and
// one of the opens is closed: every file is opened once, by device and inode,
// and its id shared by the sources that read it. Under the I/O lock.
struct SharedOpen {
    files::FileIdentity id;
    int ncid = -1;
    // The number of CfFile objects using ncid. The entry is removed and the file closed when it
    // falls to 0.
    int users = 0;
};

// Allocated on the heap and never freed, so that a CfFile destroyed during the program's exit
// still finds the list, whatever the order in which static objects are destroyed.
std::vector<SharedOpen> &shared_opens() {
    static auto *opens = new std::vector<SharedOpen>;  // kept to the process's end
    return *opens;
}

// Gives *ncid one more user; each success must be matched by one release_open. The caller holds
// the I/O lock, as the list has no lock of its own.
bool shared_open(const std::string &target, const files::FileIdentity &id, int *ncid, std::string *why) {
    for (SharedOpen &o : shared_opens()) {
        if (o.id.dev != id.dev || o.id.ino != id.ino) continue;
        // Same device and inode but a different identity means the file was altered in place.
        // Sharing the old id would mix old and new contents, and opening it again would break the
        // rule of one open per file.
        if (!(o.id == id)) {
            *why = "the file changed while an earlier version of it is still open for reading; refused";
            return false;
        }
        ++o.users;
        *ncid = o.ncid;
        return true;
    }
    // A failed nc_open can leave HDF5 files open behind it. The list of open files must be taken
    // before the call, so that the cleanup closes just those the call added.
    const std::vector<int64_t> before = getanc::open_hdf5_files();
    const int rc = nc_open(target.c_str(), NC_NOWRITE, ncid);
    if (rc != NC_NOERR) {
        getanc::close_hdf5_files_since(before);
        *why = std::string(target.rfind("file://", 0) == 0 ? "not a Zarr store netCDF-C reads"
                                                             : "not a netCDF file") +
               ": " + nc_strerror(rc);
        return false;
    }
    shared_opens().push_back({id, *ncid, 1});
    return true;
}

// The counterpart of shared_open, called under the same lock. An id that is not in the list is
// ignored.
void release_open(int ncid) {
    auto &opens = shared_opens();
    for (auto it = opens.begin(); it != opens.end(); ++it) {
        if (it->ncid != ncid) continue;
        if (--it->users == 0) {
            nc_close(ncid);
            opens.erase(it);
        }
        // The loop must not go on after the erase, which has made the iterator invalid.
        return;
    }
}

// ---- The file ------------------------------------------------------------------

// How one variable is read and turned into values.
struct VarRead {
    // The variable's netCDF id serves for attributes in both cases. When zarr is set, read_var
    // takes the values from there and does not ask netCDF-C for them.
    int varid = -1;
    std::optional<ZarrArray> zarr;  // set: chunks decoded here
    std::vector<std::size_t> shape;
};

struct FieldRead {
    VarRead var;
    // Positions among the variable's own dimensions, with -1 for a dimension it does not have.
    // They index the start and count vectors of a read.
    int lat_pos = -1, lon_pos = -1, time_pos = -1, expver_pos = -1;
    bool lat_reversed = false, lon_reversed = false;
    double scale = 1, offset = 0;
    // These values and the valid limits are in stored units: after the shift to unsigned, before
    // scale and offset. read() compares them at that same stage.
    std::vector<double> missing;
    std::optional<double> valid_min, valid_max;
    int unsigned_bits = 0;
    // Both step vectors run parallel to the steps of the matching Field and turn a step number
    // into indexes along the file's dimensions.
    std::vector<std::size_t> step_time;    // time index of each step
    std::vector<std::size_t> step_expver;  // expver index of each step
};

files::FileIdentity stat_identity(const std::string &path, bool *ok) {
    struct stat st {};
    *ok = ::stat(path.c_str(), &st) == 0;
    return *ok ? files::identity_of(st) : files::FileIdentity{};
}

// open() must succeed once before read() is called. It fills fields_ for callers and reads_ for
// this class, one entry in each per accepted variable, so that the same index fits both.
// Afterwards read() needs the lock only while it fetches raw values.
class CfFile final : public FieldFile {
public:
    // Takes ownership of fd, which the destructor closes whether or not open() succeeded.
    CfFile(std::string path, int fd, bool zarr) : path_(std::move(path)), zarr_(zarr), fd_(fd) {}
    ~CfFile() override {
        // ncid_ is -1 if open() never got an id, and there is then no use to give back. The id may
        // be shared with other objects, so it goes through release_open and not straight to
        // nc_close.
        if (ncid_ >= 0) {
            IoLock io;
            QuietHdf5 quiet;
            release_open(ncid_);
        }
        if (fd_ >= 0) ::close(fd_);
    }

    bool open(std::string *why);
    bool read(std::size_t field, std::size_t step, std::vector<double> &out, std::string *why) override;

private:
    bool unchanged(std::string *why) const;
    bool read_var(const VarRead &v, const std::vector<std::size_t> &start, const std::vector<std::size_t> &count,
                  std::vector<double> &out, std::string *why) const;
    bool var_access(int varid, const std::string &name, VarRead *out, std::string *why);
    bool coordinate(int dimid, std::vector<double> &values, std::string *why);

    std::string path_;
    bool zarr_;
    int fd_ = -1;
    int ncid_ = -1;
    std::vector<FieldRead> reads_;
};

// netCDF-C opens by path, not by descriptor: the file is held open here and
// the identity of the path is checked against the descriptor's before and
// after every netCDF-C read, so that a file replaced or rewritten meanwhile is
// refused instead of mixing two files' bytes.
bool CfFile::unchanged(std::string *why) const {
    bool ok = false;
    // Two things are compared with identity_: the file the path leads to now, which catches a
    // replacement, and the file behind the descriptor, which catches a change in place.
    const files::FileIdentity now = stat_identity(path_, &ok);
    struct stat st {};
    const bool fd_ok = ::fstat(fd_, &st) == 0 && files::identity_of(st) == identity_;
    if (!ok || !fd_ok || !(now == identity_)) {
        *why = path_ + ": the file changed since it was opened (identity differs); refused";
        return false;
    }
    return true;
}

// The single way to raw values, in row-major order over count, for coordinates and fields alike.
// No scaling or missing-value test happens here; callers do that. For the netCDF-C branch they
// must hold the I/O lock.
bool CfFile::read_var(const VarRead &v, const std::vector<std::size_t> &start,
                      const std::vector<std::size_t> &count, std::vector<double> &out, std::string *why) const {
    if (v.zarr) {
        std::string w;
        if (!zarr_slab(*v.zarr, start, count, out, &w)) {
            *why = path_ + ": " + w;
            return false;
        }
        return true;
    }
    std::size_t total = 1;
    for (std::size_t c : count) total *= c;
    out.assign(total, 0.0);
    if (total == 0) return true;
    const int rc = nc_get_vara_double(ncid_, v.varid, start.data(), count.data(), out.data());
    // NC_ERANGE: a value did not fit a double (it cannot here); anything else fails.
    if (rc != NC_NOERR && rc != NC_ERANGE) {
        char name[NC_MAX_NAME + 1] = "";
        nc_inq_varname(ncid_, v.varid, name);
        *why = nc_why(path_, std::string("reading ") + name, rc);
        return false;
    }
    return true;
}

// Looks up the variable's shape and, in a Zarr store, loads its .zarray, which lies in a directory
// of the variable's name under the store's root. Fails if this reader cannot decode the array.
bool CfFile::var_access(int varid, const std::string &name, VarRead *out, std::string *why) {
    out->varid = varid;
    int ndims = 0;
    nc_inq_varndims(ncid_, varid, &ndims);
    std::vector<int> dimids(static_cast<std::size_t>(std::max(ndims, 0)));
    if (ndims > 0) nc_inq_vardimid(ncid_, varid, dimids.data());
    out->shape.clear();
    for (int d : dimids) {
        size_t len = 0;
        nc_inq_dimlen(ncid_, d, &len);
        out->shape.push_back(len);
    }
    if (!zarr_) return true;
    bool direct = false;
    auto a = zarr_array(fs::path(path_) / name, &direct, why);
    if (!a) return false;
    // Callers build start and count from netCDF-C's shape while zarr_slab works with the one in
    // .zarray. If the two differed, offsets would be computed for the wrong array.
    if (a->shape != out->shape) {
        *why = "array " + name + " has another shape in its .zarray than netCDF-C reads";
        return false;
    }
    // Raw chunks too are read here: netCDF-C 4.9.0 reads a short raw chunk
    // without an error; this reader checks every chunk's size.
    (void)direct;
    out->zarr = std::move(a);
    return true;
}

// Finds the variable with the same name as the dimension, which is how CF marks a coordinate, and
// returns its values unpacked with scale_factor and add_offset.
bool CfFile::coordinate(int dimid, std::vector<double> &values, std::string *why) {
    char name[NC_MAX_NAME + 1] = "";
    nc_inq_dimname(ncid_, dimid, name);
    int varid = -1;
    if (nc_inq_varid(ncid_, name, &varid) != NC_NOERR) {
        *why = path_ + ": dimension " + name + " has no coordinate variable";
        return false;
    }
    VarRead v;
    std::string w;
    if (!var_access(varid, name, &v, &w)) {
        *why = path_ + ": coordinate " + name + ": " + w;
        return false;
    }
    if (v.shape.size() != 1) {
        *why = path_ + ": coordinate " + name + " is not one-dimensional";
        return false;
    }
    if (!read_var(v, {0}, {v.shape[0]}, values, why)) return false;
    const double scale = num_attr(ncid_, varid, "scale_factor").value_or(std::vector<double>{1.0})[0];
    const double offset = num_attr(ncid_, varid, "add_offset").value_or(std::vector<double>{0.0})[0];
    for (double &x : values) x = x * scale + offset;
    return true;
}

bool is_lat(int ncid, int varid, const std::string &name) {
    const std::string n = lower(name), u = lower(text_attr(ncid, varid, "units"));
    return n == "lat" || n == "latitude" || text_attr(ncid, varid, "standard_name") == "latitude" ||
           u == "degrees_north" || u == "degree_north" || u == "degrees_n" || u == "degree_n";
}

bool is_lon(int ncid, int varid, const std::string &name) {
    const std::string n = lower(name), u = lower(text_attr(ncid, varid, "units"));
    return n == "lon" || n == "longitude" || text_attr(ncid, varid, "standard_name") == "longitude" ||
           u == "degrees_east" || u == "degree_east" || u == "degrees_e" || u == "degree_e";
}

// Units with "since" are not enough, as other variables such as a forecast reference time have
// them too. The name, the standard_name or the axis must mark the variable as time as well.
bool is_time(int ncid, int varid, const std::string &name) {
    const std::string n = lower(name);
    const bool since = lower(text_attr(ncid, varid, "units")).find(" since ") != std::string::npos;
    return since && (n == "time" || n == "valid_time" || text_attr(ncid, varid, "standard_name") == "time" ||
                     lower(text_attr(ncid, varid, "axis")) == "t");
}

// The expver of each element of a variable's values: numbers, strings ("0001")
// or characters along a second dimension.
bool read_expvers(int ncid, int varid, const std::vector<std::size_t> &shape, std::vector<int32_t> &out) {
    nc_type type = 0;
    nc_inq_vartype(ncid, varid, &type);
    const std::size_t n = shape.empty() ? 1 : shape[0];
    out.assign(n, 0);
    if (type == NC_STRING && shape.size() == 1) {
        std::vector<char *> v(n, nullptr);
        const std::size_t start[1] = {0}, count[1] = {n};
        if (nc_get_vara_string(ncid, varid, start, count, v.data()) != NC_NOERR) return false;
        // atoi drops the leading zeros, so "0005" becomes 5. Text without a leading number, like a
        // null element, becomes 0, which tier_of reports as unknown.
        for (std::size_t k = 0; k < n; ++k) out[k] = v[k] ? std::atoi(v[k]) : 0;
        nc_free_string(n, v.data());
        return true;
    }
    if (type == NC_CHAR && shape.size() == 2) {
        // The extra byte keeps the vector from being empty, so that &v[0] is valid even when the
        // second dimension has length 0.
        std::vector<char> v(n * shape[1] + 1, '\0');
        const std::size_t start[2] = {0, 0}, count[2] = {n, shape[1]};
        if (nc_get_vara_text(ncid, varid, start, count, v.data()) != NC_NOERR) return false;
        // The strings have a fixed width and need not end in a NUL. Each is copied into a
        // std::string of its own, or atoi could run on into the digits of the next one.
        for (std::size_t k = 0; k < n; ++k) out[k] = std::atoi(std::string(&v[k * shape[1]], shape[1]).c_str());
        return true;
    }
    if (type != NC_CHAR && type != NC_STRING && shape.size() == 1) {
        std::vector<double> v(n);
        const std::size_t start[1] = {0}, count[1] = {n};
        if (nc_get_vara_double(ncid, varid, start, count, v.data()) != NC_NOERR) return false;
        for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<int32_t>(std::lround(v[k]));
        return true;
    }
    return false;
}

// The value 0, used by open() where a step has no expver, ends up as unknown like other unlisted
// numbers.
Tier tier_of(int32_t expver) {
    if (expver == 1) return Tier::Final;
    if (expver == 5) return Tier::Provisional;
    return Tier::Unknown;
}

// Works in this order: check the descriptor, open through netCDF-C, find the coordinate
// dimensions, derive grid and times, then go through the variables. Problems with grid or time
// fail the whole file, while a grid variable that does not fit is put into refused_ and the rest
// stay usable.
bool CfFile::open(std::string *why) {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
        *why = path_ + ": cannot be opened: " + std::strerror(errno);
        return false;
    }
    if (zarr_ ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        *why = path_ + (zarr_ ? ": not a directory" : ": not a regular file");
        return false;
    }
    identity_ = files::identity_of(st);
    std::string target = path_;
    if (zarr_) {
        // NCZarr takes a URL: characters that would change it are refused rather
        // than passed on.
        std::error_code ec;
        const std::string abs = fs::absolute(path_, ec).lexically_normal().string();
        for (char c : abs) {
            if (c == '#' || c == '?' || c == '%' || std::isspace(static_cast<unsigned char>(c)) ||
                static_cast<unsigned char>(c) < 0x20) {
                *why = path_ + ": a Zarr store's path may not hold '#', '?', '%', spaces or control characters";
                return false;
            }
        }
        target = "file://" + abs + "#mode=zarr,file";
        std::string w;
        // Must come before shared_open, since that hands the store's metadata to netCDF-C. It
        // reads files only and needs no I/O lock.
        if (!zarr_metadata_sound(fs::path(abs), 0, &w)) {
            *why = path_ + ": " + w;
            return false;
        }
    }
    // netCDF-C and HDF5 are not thread-safe: every call of this file into them
    // runs under the library's I/O lock.
    IoLock io;
    // Declared after io, so it is destroyed first and HDF5's error setting is put back while the
    // lock is still held.
    QuietHdf5 quiet;
    if (!shared_open(target, identity_, &ncid_, why)) {
        // The failed call may have written to ncid_. Without the reset the destructor would try to
        // release an id that was never counted.
        ncid_ = -1;
        *why = path_ + ": " + *why;
        return false;
    }
    // netCDF-C opened the path, while identity_ comes from the descriptor. This confirms that both
    // are the same file before anything read from it is used.
    if (!unchanged(why)) return false;

    for (const char *a : {"title", "Title", "source", "institution", "history", "GRIB_centre", "Filename",
                          "ShortName", "LongName"}) {
        const std::string t = text_attr(ncid_, NC_GLOBAL, a);
        // The first attribute that matches decides, in the order of the list above; later ones
        // cannot change the hint.
        if (product_hint_.empty() && t.find("MERRA") != std::string::npos) product_hint_ = "MERRA-2";
        if (product_hint_.empty() && (t.find("ERA5") != std::string::npos || t == "ecmf")) product_hint_ = "ERA5";
    }

    int nvars = 0;
    nc_inq_nvars(ncid_, &nvars);
    // The coordinate dimensions.
    int lat_dim = -1, lon_dim = -1, time_dim = -1, expver_dim = -1, expver_var = -1;
    for (int v = 0; v < nvars; ++v) {
        char name[NC_MAX_NAME + 1] = "";
        nc_inq_varname(ncid_, v, name);
        int nd = 0, dim = -1;
        nc_inq_varndims(ncid_, v, &nd);
        if (nd < 1) continue;
        std::vector<int> dims(static_cast<std::size_t>(nd));
        nc_inq_vardimid(ncid_, v, dims.data());
        dim = dims[0];
        char dname[NC_MAX_NAME + 1] = "";
        nc_inq_dimname(ncid_, dim, dname);
        // Recorded ahead of the coordinate test below, because expver may lie along the time
        // dimension and then has no dimension of its own name.
        if (lower(name) == "expver") expver_var = v;
        // Only one-dimensional variables named after their dimension are coordinates.
        // Two-dimensional latitudes of a curvilinear grid are passed over here, so such a file is
        // refused unless it has regular axes as well.
        if (nd != 1 || std::strcmp(dname, name) != 0) continue;
        if (lat_dim < 0 && is_lat(ncid_, v, name)) lat_dim = dim;
        else if (lon_dim < 0 && is_lon(ncid_, v, name)) lon_dim = dim;
        else if (time_dim < 0 && is_time(ncid_, v, name)) time_dim = dim;
        else if (lower(name) == "expver") expver_dim = dim;
    }
    if (lat_dim < 0 || lon_dim < 0) {
        *why = path_ + ": no latitude and longitude coordinates (a regular latitude/longitude grid is read)";
        return false;
    }
    std::vector<double> lat, lon;
    if (!coordinate(lat_dim, lat, why) || !coordinate(lon_dim, lon, why)) return false;
    AxisOrder lat_o, lon_o;
    std::string w;
    if (!latitude_order(lat, &lat_o, &w) || !longitude_order(lon, &lon_o, &w)) {
        *why = path_ + ": " + w;
        return false;
    }
    if (lat.size() > static_cast<std::size_t>(kMaxRows) || lon.size() > static_cast<std::size_t>(kMaxCols)) {
        *why = path_ + ": a grid of " + std::to_string(lat.size()) + " x " + std::to_string(lon.size()) +
               " points is larger than the library holds (721 x 1441)";
        return false;
    }
    files::GridRecord grid;
    grid.rows = static_cast<int32_t>(lat.size());
    grid.cols = static_cast<int32_t>(lon.size());
    grid.lat_step = lat_o.step;
    grid.lon_step = lon_o.step;
    // The first value of an AxisOrder is the southern or western end whichever way the file runs,
    // so this is the south-west corner even for a file stored north to south.
    grid.sw_lat = lat_o.first;
    grid.sw_lon = lon_o.first;

    // Time steps: valid times, and the expver of each.
    std::vector<int64_t> times;
    if (time_dim >= 0) {
        char tname[NC_MAX_NAME + 1] = "";
        nc_inq_dimname(ncid_, time_dim, tname);
        int tv = -1;
        nc_inq_varid(ncid_, tname, &tv);
        double unit = 0, epoch = 0;
        if (!parse_cf_time(text_attr(ncid_, tv, "units"), text_attr(ncid_, tv, "calendar"), &unit, &epoch, &w)) {
            *why = path_ + ": " + tname + ": " + w;
            return false;
        }
        std::vector<double> tvals;
        if (!coordinate(time_dim, tvals, why)) return false;
        for (double t : tvals) {
            // With "hours since 1900-01-01" the epoch is -2208988800 and the unit 3600, so a
            // stored 24 becomes -2208902400, which is 1900-01-02.
            const double s = epoch + t * unit;
            // The bound of 1e13 seconds, over 300000 years, keeps the result well inside the range
            // of llround and int64_t.
            if (!std::isfinite(s) || std::abs(s) > 1e13) {
                *why = path_ + ": " + tname + " holds a time that is not a date";
                return false;
            }
            times.push_back(std::llround(s));
        }
    } else {
        *why = path_ + ": no time coordinate ('time' or 'valid_time' with CF units)";
        return false;
    }
    // expver along the time steps (the new form), or an expver dimension whose
    // slabs are merged per step (the older form).
    std::vector<int32_t> step_expver(times.size(), 0);
    std::vector<int32_t> expver_values;
    if (expver_var >= 0) {
        VarRead ev;
        int nd = 0;
        nc_inq_varndims(ncid_, expver_var, &nd);
        std::vector<int> dims(static_cast<std::size_t>(std::max(nd, 0)));
        if (nd > 0) nc_inq_vardimid(ncid_, expver_var, dims.data());
        std::vector<std::size_t> shape;
        for (int d : dims) {
            size_t len = 0;
            nc_inq_dimlen(ncid_, d, &len);
            shape.push_back(len);
        }
        std::vector<int32_t> vals;
        bool ok = false;
        if (zarr_) {
            // NCZarr reads no strings; a Zarr expver of numbers goes through the slab reader.
            std::string zw;
            if (var_access(expver_var, "expver", &ev, &zw) && shape.size() == 1) {
                std::vector<double> d;
                ok = read_var(ev, {0}, {shape[0]}, d, &zw);
                // lround has no defined result for NaN or infinity, so a non-finite expver becomes
                // 0, meaning unknown.
                for (double x : d) vals.push_back(std::isfinite(x) ? static_cast<int32_t>(std::lround(x)) : 0);
            }
        } else {
            ok = read_expvers(ncid_, expver_var, shape, vals);
        }
        if (!ok) {
            *why = path_ + ": expver cannot be read";
            return false;
        }
        // The first dimension tells the two forms apart. Along time there is one expver per step;
        // along its own dimension the values name the slabs among which the merge below chooses.
        if (!dims.empty() && dims[0] == time_dim) step_expver = vals;
        else if (!dims.empty() && dims[0] == expver_dim) expver_values = vals;
    }

    for (int v = 0; v < nvars; ++v) {
        char name[NC_MAX_NAME + 1] = "";
        nc_inq_varname(ncid_, v, name);
        int nd = 0;
        nc_type type = 0;
        nc_inq_varndims(ncid_, v, &nd);
        nc_inq_vartype(ncid_, v, &type);
        // Types above NC_STRING are user-defined ones that have no plain conversion to double.
        // Coordinates and other one-dimensional variables drop out here too.
        if (nd < 2 || type == NC_CHAR || type == NC_STRING || type > NC_STRING) continue;
        std::vector<int> dims(static_cast<std::size_t>(nd));
        nc_inq_vardimid(ncid_, v, dims.data());
        FieldRead fr;
        fr.lat_pos = fr.lon_pos = -1;
        std::string other;  // a level or other axis of more than one value
        for (int k = 0; k < nd; ++k) {
            const int d = dims[static_cast<std::size_t>(k)];
            size_t len = 0;
            nc_inq_dimlen(ncid_, d, &len);
            if (d == lat_dim) fr.lat_pos = k;
            else if (d == lon_dim) fr.lon_pos = k;
            else if (d == time_dim) fr.time_pos = k;
            else if (d == expver_dim) fr.expver_pos = k;
            else if (len != 1 && other.empty()) {
                char dname[NC_MAX_NAME + 1] = "";
                nc_inq_dimname(ncid_, d, dname);
                other = std::string(dname) + " of " + std::to_string(len) + " values";
            }
        }
        // Latitude then longitude as the last two dimensions, time present;
        // anything else on the grid is listed as refused with the reason.
        if (fr.lat_pos < 0 || fr.lon_pos < 0) continue;
        if (!other.empty()) {
            refused_.emplace_back(name, path_ + ": variable " + name + " has an axis " + other +
                                            " (only single-level fields are read)");
            continue;
        }
        // read() indexes the raw values as rows * cols with longitude moving fastest, which is
        // true only if these are the last two dimensions. For three dimensions that means
        // positions 1 and 2, with time at 0.
        if (fr.lat_pos != nd - 2 || fr.lon_pos != nd - 1 || fr.time_pos < 0) {
            refused_.emplace_back(name, path_ + ": variable " + name +
                                            " is not on (time, latitude, longitude) in that order");
            continue;
        }
        std::string aw;
        // An array that cannot be decoded, for instance because of its codec, costs only this
        // variable and not the file.
        if (!var_access(v, name, &fr.var, &aw)) {
            refused_.emplace_back(name, path_ + ": " + aw);
            continue;
        }
        fr.lat_reversed = lat_o.reversed;
        fr.lon_reversed = lon_o.reversed;
        fr.scale = num_attr(ncid_, v, "scale_factor").value_or(std::vector<double>{1.0})[0];
        fr.offset = num_attr(ncid_, v, "add_offset").value_or(std::vector<double>{0.0})[0];
        if (fr.var.zarr) {
            // An absent chunk is returned as the fill value, so it is needed here for read() to
            // turn those points into NaN. A fill of NaN never compares equal, but read() tests for
            // NaN separately.
            if (fr.var.zarr->fill) fr.missing.push_back(*fr.var.zarr->fill);
        } else {
            int no_fill = 0;
            double fill = 0;
            // The fill value netCDF-C would write (the default of the type when
            // no _FillValue is set); none when the variable is written without fill.
            if (nc_inq_var_fill(ncid_, v, &no_fill, nullptr) == NC_NOERR && !no_fill) {
                if (auto f = num_attr(ncid_, v, "_FillValue")) {
                    fill = (*f)[0];
                    fr.missing.push_back(fill);
                } else {
                    switch (type) {
                    case NC_FLOAT: fr.missing.push_back(static_cast<double>(NC_FILL_FLOAT)); break;
                    case NC_DOUBLE: fr.missing.push_back(NC_FILL_DOUBLE); break;
                    case NC_SHORT: fr.missing.push_back(NC_FILL_SHORT); break;
                    case NC_INT: fr.missing.push_back(NC_FILL_INT); break;
                    // Other types get no default fill value, so for them all stored numbers count
                    // as data unless an attribute says otherwise.
                    default: break;
                    }
                }
            }
        }
        if (auto m = num_attr(ncid_, v, "missing_value")) fr.missing.insert(fr.missing.end(), m->begin(), m->end());
        if (auto r = num_attr(ncid_, v, "valid_range"); r && r->size() == 2) {
            fr.valid_min = (*r)[0];
            fr.valid_max = (*r)[1];
        }
        // Read after valid_range, so a separate valid_min or valid_max replaces the matching end
        // of the range.
        if (auto r = num_attr(ncid_, v, "valid_min")) fr.valid_min = (*r)[0];
        if (auto r = num_attr(ncid_, v, "valid_max")) fr.valid_max = (*r)[0];
        if (lower(text_attr(ncid_, v, "_Unsigned")) == "true") {
            // The file stores unsigned numbers in a signed type. Adding 2^bits to negative ones
            // restores them: a byte of -1 becomes 255, a short of -32768 becomes 32768. Other
            // types get 0 bits, which turns the shift off.
            fr.unsigned_bits = type == NC_BYTE ? 8 : type == NC_SHORT ? 16 : type == NC_INT ? 32 : 0;
            auto as_unsigned = [&](double &x) {
                if (fr.unsigned_bits && x < 0) x += std::ldexp(1.0, fr.unsigned_bits);
            };
            // The markers are stored in the signed type as well and must be shifted like the data,
            // or a fill of -1 would never equal the 255 that read() sees.
            for (double &m : fr.missing) as_unsigned(m);
            if (fr.valid_min) as_unsigned(*fr.valid_min);
            if (fr.valid_max) as_unsigned(*fr.valid_max);
        }

        Field f;
        f.name = name;
        f.standard_name = text_attr(ncid_, v, "standard_name");
        f.units = text_attr(ncid_, v, "units");
        f.grid = grid;
        if (fr.expver_pos >= 0) {
            // One step per time: the expver whose slab holds values at the
            // middle row (the other expver's slab of that time is all fill).
            for (std::size_t t = 0; t < times.size(); ++t) {
                // Remains 0 if no slab has a value in the middle row, so the step still exists and
                // reads from the first expver.
                std::size_t chosen = 0;
                for (std::size_t e = 0; e < fr.var.shape[static_cast<std::size_t>(fr.expver_pos)]; ++e) {
                    std::vector<std::size_t> start(static_cast<std::size_t>(nd), 0), count(static_cast<std::size_t>(nd), 1);
                    start[static_cast<std::size_t>(fr.time_pos)] = t;
                    start[static_cast<std::size_t>(fr.expver_pos)] = e;
                    start[static_cast<std::size_t>(fr.lat_pos)] = lat.size() / 2;
                    // The count is 1 in all dimensions but longitude, so one full row is read per
                    // slab instead of the whole grid.
                    count[static_cast<std::size_t>(fr.lon_pos)] = lon.size();
                    std::vector<double> row;
                    if (!read_var(fr.var, start, count, row, why)) return false;
                    const bool any = std::any_of(row.begin(), row.end(), [&](double x) {
                        if (std::isnan(x)) return false;
                        for (double m : fr.missing)
                            if (x == m) return false;
                        return true;
                    });
                    if (any) {
                        chosen = e;
                        break;
                    }
                }
                TimeStep s;
                s.valid_time = times[t];
                // The index has no value to go with it when the file has an expver dimension but
                // no values were read for it; the step is then marked 0, unknown.
                s.expver = chosen < expver_values.size() ? expver_values[chosen] : 0;
                s.tier = tier_of(s.expver);
                f.steps.push_back(s);
                fr.step_time.push_back(t);
                fr.step_expver.push_back(chosen);
            }
        } else {
            for (std::size_t t = 0; t < times.size(); ++t) {
                TimeStep s;
                s.valid_time = times[t];
                s.expver = step_expver[t];
                s.tier = tier_of(s.expver);
                f.steps.push_back(s);
                fr.step_time.push_back(t);
                fr.step_expver.push_back(0);
            }
        }
        // Both lists grow together, and only here, which keeps a field's index the same in fields_
        // and reads_. Refused variables have left the loop before this point.
        fields_.push_back(std::move(f));
        reads_.push_back(std::move(fr));
    }
    // A second check at the end covers all the reads made since the first one.
    return unchanged(why);
}

// Fills out with rows * cols values, north to south and west to east, scaled, with NaN for missing
// points. The field and step numbers are those of fields_ and its steps.
bool CfFile::read(std::size_t field, std::size_t step, std::vector<double> &out, std::string *why) {
    if (field >= reads_.size() || step >= reads_[field].step_time.size()) {
        *why = path_ + ": no such field or time step";
        return false;
    }
    const FieldRead &fr = reads_[field];
    const Field &f = fields_[field];
    const std::size_t nd = fr.var.shape.size();
    // Dimensions that are not set below, such as a level axis of length 1, stay at index 0 with
    // one value.
    std::vector<std::size_t> start(nd, 0), count(nd, 1);
    start[static_cast<std::size_t>(fr.time_pos)] = fr.step_time[step];
    if (fr.expver_pos >= 0) start[static_cast<std::size_t>(fr.expver_pos)] = fr.step_expver[step];
    const std::size_t rows = static_cast<std::size_t>(f.grid.rows), cols = static_cast<std::size_t>(f.grid.cols);
    count[static_cast<std::size_t>(fr.lat_pos)] = rows;
    count[static_cast<std::size_t>(fr.lon_pos)] = cols;
    std::vector<double> raw;
    {
        IoLock io;
        QuietHdf5 quiet;
        // The identity is checked on both sides of the read: a change before it is caught by the
        // first call, one during it by the second. The lock is released after this block, as the
        // conversion below works on memory only.
        if (!unchanged(why) || !read_var(fr.var, start, count, raw, why) || !unchanged(why)) return false;
    }
    out.resize(rows * cols);
    for (std::size_t i = 0; i < rows; ++i) {
        // Turns the output row into the file's row. For a file of 721 rows stored south to north,
        // output row 0, the northernmost, comes from file row 720.
        const std::size_t r = fr.lat_reversed ? rows - 1 - i : i;
        for (std::size_t j = 0; j < cols; ++j) {
            const std::size_t c = fr.lon_reversed ? cols - 1 - j : j;
            double x = raw[r * cols + c];
            // The order of steps matters: first the unsigned shift, then the comparison with fill
            // and limits, which were shifted in open(), and the scaling last. Scaling earlier
            // would make the markers unrecognisable.
            if (fr.unsigned_bits > 0 && x < 0) x += std::ldexp(1.0, fr.unsigned_bits);
            bool missing = std::isnan(x);
            for (double m : fr.missing) missing = missing || x == m;
            if (fr.valid_min && x < *fr.valid_min) missing = true;
            if (fr.valid_max && x > *fr.valid_max) missing = true;
            out[i * cols + j] = missing ? std::numeric_limits<double>::quiet_NaN() : x * fr.scale + fr.offset;
        }
    }
    return true;
}

}  // namespace

// Takes over fd in any case: if open fails, the object is destroyed on return, which closes the
// descriptor and gives back the netCDF id if it had one. The caller must not close fd after this
// call.
std::unique_ptr<FieldFile> open_cf(const std::string &path, int fd, bool zarr, std::string *why) {
    auto f = std::make_unique<CfFile>(path, fd, zarr);
    if (!f->open(why)) return nullptr;
    return f;
}

}  // namespace getanc::sources
