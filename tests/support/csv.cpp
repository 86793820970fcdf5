/*
 * Parses CSV text in one pass with a single inside-quotes flag, and builds the unquoted joined
 * text from those same rows, so both results follow the same quoting rules.
 */
#include "support/csv.hpp"

namespace testsupport {

namespace {

constexpr char SEPARATOR = ';';
constexpr char QUOTE = '"';
constexpr std::string_view LINE_END = "\r\n";

}  // namespace

std::vector<std::vector<std::string>> csv_rows(std::string_view text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (quoted) {
            if (c != QUOTE) {
                field += c;
            } else if (at + 1 < text.size() && text[at + 1] == QUOTE) {
                // A doubled quote inside quotes is one literal quote; the second is skipped so
                // that it does not end the quoted part: "a""b" gives a"b.
                field += QUOTE;
                ++at;
            } else {
                quoted = false;
            }
        } else if (c == QUOTE) {
            quoted = true;
        } else if (c == SEPARATOR) {
            row.push_back(std::move(field));
            // A moved-from string has an unspecified value, so it is emptied before reuse.
            field.clear();
        } else if (text.substr(at).starts_with(LINE_END)) {
            row.push_back(std::move(field));
            field.clear();
            rows.push_back(std::move(row));
            row.clear();
            ++at;
        } else {
            field += c;
        }
    }
    // Text that ends in CR LF has left both empty here, so no extra row appears; an unfinished
    // last line is still kept.
    if (!field.empty() || !row.empty()) {
        row.push_back(std::move(field));
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string csv_unquoted(std::string_view text) {
    std::string joined;
    for (const std::vector<std::string>& row : csv_rows(text)) {
        for (std::size_t field = 0; field < row.size(); ++field) {
            if (field > 0) joined += SEPARATOR;
            joined += row[field];
        }
        joined += LINE_END;
    }
    return joined;
}

}  // namespace testsupport
