#include "csv_table.hpp"

#include <csv.h>

#include <algorithm>
#include <string_view>


#include "options.hpp"

namespace cli {

namespace {

// The separator of the header line: the most frequent of comma, semicolon and
// tab outside quotes (a comma when there is none).
char detect_separator(const std::string &line) {
    int comma = 0, semi = 0, tab = 0;
    bool quoted = false;
    for (char c : line) {
        if (c == '"') quoted = !quoted;
        if (quoted) continue;
        comma += c == ',';
        semi += c == ';';
        tab += c == '\t';
    }
    if (tab > 0 && tab >= semi && tab >= comma) return '\t';
    if (semi > 0 && semi >= comma) return ';';
    return ',';
}

// Records as libcsv hands them over, each with the line on which it ends.
struct Collect {
    std::vector<CsvRecord> records;
    std::vector<std::string> fields;
    long current_line = 0;
};

void on_field(void *data, std::size_t len, void *user) {
    auto *c = static_cast<Collect *>(user);
    c->fields.emplace_back(data ? static_cast<const char *>(data) : "", data ? len : 0);
}

void on_row(int, void *user) {
    auto *c = static_cast<Collect *>(user);
    c->records.push_back(CsvRecord{c->current_line, std::move(c->fields)});
    c->fields.clear();
}

int is_blank(unsigned char c) { return c == ' '; }

std::string where(const std::string &source, long line) { return source + ":" + std::to_string(line); }

// A line libcsv would read as one plain record (or none): no quote, and no
// carriage return but one just before the line feed.
bool plain_line(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // One pass (find_first_of would search the set once per character).
    for (const char c : line)
        if (c == '"' || c == '\r') return false;
    return true;
}

// A plain line's record as libcsv gives it: the fields between separators, blanks
// at their ends removed; nothing for an empty line.
void split_plain(std::string_view line, char separator, Collect &got) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    CsvRecord r{got.current_line, {}};
    r.fields.reserve(got.records.empty() ? 4 : got.records.back().fields.size());
    for (std::size_t at = 0;;) {
        const std::size_t end = std::min(line.find(separator, at), line.size());
        std::size_t b = at, e = end;
        while (b < e && is_blank(static_cast<unsigned char>(line[b]))) ++b;
        while (e > b && is_blank(static_cast<unsigned char>(line[e - 1]))) --e;
        r.fields.emplace_back(line.substr(b, e - b));
        if (end == line.size()) break;
        at = end + 1;
    }
    got.records.push_back(std::move(r));
}

bool blank_record(const CsvRecord &r) {
    return r.fields.empty() || (r.fields.size() == 1 && r.fields[0].find_first_not_of(" \t") == std::string::npos);
}

}  // namespace

CsvTable read_csv_table(std::istream &in, const std::string &source) {
    // The whole text in blocks of 1 MiB (a character at a time through the
    // stream's iterators costs more than parsing it).
    std::string text;
    constexpr std::size_t kBlock = std::size_t{1} << 20;
    for (;;) {
        const std::size_t had = text.size();
        text.resize(had + kBlock);
        in.read(text.data() + had, static_cast<std::streamsize>(kBlock));
        text.resize(had + static_cast<std::size_t>(in.gcount()));
        if (!in) break;
    }
    if (in.bad()) throw UsageError(source + ": read error");
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);  // UTF-8 byte-order mark
    // The metadata line a matchup's CSV output starts with is left out (its line
    // end kept, so that records keep their line numbers).
    static const std::string kMatchupMeta = "# getanc matchup metadata: ";
    if (text.compare(0, kMatchupMeta.size(), kMatchupMeta) == 0) text.erase(0, text.find('\n') == std::string::npos ? text.size() : text.find('\n'));

    // The separator comes from the first line with anything on it.
    std::string header;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") != std::string::npos) {
            header = line;
            break;
        }
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    if (header.empty()) throw UsageError(source + ": empty; expected a header line, then records");
    CsvTable t;
    t.separator = detect_separator(header);
    t.header_text = header;

    csv_parser p;
    if (csv_init(&p, CSV_STRICT | CSV_STRICT_FINI | CSV_APPEND_NULL) != 0) throw Failure("out of memory");
    csv_set_delim(&p, static_cast<unsigned char>(t.separator));
    csv_set_space_func(&p, is_blank);
    Collect got;
    // Quotes seen since libcsv last stood between records: odd while a quoted
    // field is open (a doubled quote counts two, and a stray one is an error).
    std::size_t quotes = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto nl = text.find('\n', pos);
        const std::size_t len = (nl == std::string::npos ? text.size() : nl + 1) - pos;
        ++got.current_line;
        const std::string_view line(text.data() + pos, len);
        if (quotes % 2 == 0 && plain_line(line)) {
            // Between records, a line without quotes is split here, as libcsv would
            // split it, without its call per byte and per field.
            split_plain(line, t.separator, got);
            pos += len;
            continue;
        }
        quotes += static_cast<std::size_t>(std::count(line.begin(), line.end(), '"'));
        if (csv_parse(&p, text.data() + pos, len, on_field, on_row, &got) != len) {
            const std::string msg = csv_strerror(csv_error(&p));
            csv_free(&p);
            throw UsageError(where(source, got.current_line) + ": " + msg + " (a stray quote?)");
        }
        pos += len;
    }
    if (csv_fini(&p, on_field, on_row, &got) != 0) {
        const std::string msg = csv_strerror(csv_error(&p));
        csv_free(&p);
        throw UsageError(where(source, got.current_line) + ": " + msg + " (a quote left open?)");
    }
    csv_free(&p);
    bool have_header = false;
    for (CsvRecord &r : got.records) {
        if (blank_record(r)) continue;
        if (!have_header) {
            t.header = std::move(r);
            have_header = true;
        } else {
            t.rows.push_back(std::move(r));
        }
    }
    if (!have_header) throw UsageError(source + ": empty; expected a header line, then records");
    return t;
}

std::string separator_hint(const CsvTable &t) {
    const char *name = t.separator == '\t' ? "tab" : t.separator == ';' ? "';'" : "','";
    return std::string("separator ") + name + "; with decimal commas separate the columns by ';' or a tab";
}

void append_csv_field(std::string &out, std::string_view text) {
    // One pass over the text (find_first_of would search the set once per character).
    bool plain = text.empty() || (text.front() != ' ' && text.back() != ' ');
    for (std::size_t k = 0; k < text.size() && plain; ++k) {
        const char c = text[k];
        plain = c != ',' && c != '"' && c != '\r' && c != '\n';
    }
    if (plain) {
        out += text;
        return;
    }
    out += '"';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

std::string csv_field(const std::string &text) {
    std::string out;
    append_csv_field(out, text);
    return out;
}

std::string csv_record(const std::vector<std::string> &fields) {
    std::string out;
    for (std::size_t k = 0; k < fields.size(); ++k) {
        if (k) out += ',';
        append_csv_field(out, fields[k]);
    }
    return out + '\n';
}

}  // namespace cli
