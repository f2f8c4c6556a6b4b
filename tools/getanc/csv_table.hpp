// CSV as the command reads and writes it. Reading (points for sample and map,
// observations for matchup): a UTF-8 byte-order mark is dropped, the separator
// (comma, semicolon or tab) is taken from the header line, fields may be quoted
// (separators, doubled quotes and line breaks inside), lines may end in CRLF,
// blank lines are left out and every record keeps its line number. Writing: one
// field is quoted when it holds a comma, a quote, a line break or blanks at an end.
#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

struct CsvRecord {
    long line = 0;  // the line on which the record ends, from 1
    std::vector<std::string> fields;
};

struct CsvTable {
    char separator = ',';
    CsvRecord header;              // the first line with anything on it
    std::string header_text;       // that line as written (for messages)
    std::vector<CsvRecord> rows;   // the records after it, blank lines left out
};

// Reads a whole CSV text; `source` names it in messages. Throws UsageError
// "SOURCE:LINE: ..." for a quote left open or stray, or "SOURCE: empty ..." when
// the text holds no line.
CsvTable read_csv_table(std::istream &in, const std::string &source);

// "separator ','; with decimal commas separate the columns by ';' or a tab": the
// hint for a record with more fields than the header.
std::string separator_hint(const CsvTable &t);

// A field as written: quoted when it holds a comma, a quote, a line break or
// blanks at either end.
std::string csv_field(const std::string &text);
// The same, appended to out (for writers that build many records in one buffer).
void append_csv_field(std::string &out, std::string_view text);

// A record as written: the fields, each by csv_field, between commas, and a
// line end.
std::string csv_record(const std::vector<std::string> &fields);

}  // namespace cli
