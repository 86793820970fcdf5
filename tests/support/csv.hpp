// Reading the station's journal back as a spreadsheet would: separator ";",
// fields in double quotes the CSV way, lines ended by CR LF.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The rows of a CSV text, each split into its fields, quotes taken off. A
// byte order mark at the start stays at the front of the first field.
std::vector<std::vector<std::string>> csv_rows(std::string_view text);

// The same text with every field unquoted and the fields joined by ";" again,
// a row a line ended by CR LF: what a test searches for a run of fields.
std::string csv_unquoted(std::string_view text);

}  // namespace testsupport
