/*
 * Turns the facts a scan gathered into the one French line shown for a file. summary_line picks
 * the wording by what the file holds and puts the name in front; the helpers build the parts and
 * leave out those that are empty. Sizes and dates go through size_text and build_date_text, which
 * other code can call too. Nothing is kept between calls, and an empty line means there is nothing
 * to show.
 */
#include "flasher/files/image_text.hpp"

#include "flasher/flash_error.hpp"
#include "flasher/files/images.hpp"
#include "flasher/run/progress.hpp"

#include <array>
#include <cstdio>
#include <sstream>
#include <vector>

namespace esprom {
namespace {

constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t MIB = 1024 * 1024;

constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// `bytes` in `unit`, to a tenth, with a decimal comma: "1,2", "24".
std::string tenths(std::uint64_t bytes, std::uint64_t unit) {
    // Half a unit is added before dividing, so the tenth is rounded, not cut: 1536 bytes in KiB
    // give (15360 + 512) / 1024 = 15, written "1,5"; 24576 give 240, written "24" without a
    // decimal.
    const std::uint64_t value = (bytes * 10 + unit / 2) / unit;
    std::string text = group_digits(value / 10);
    if (value % 10 != 0) {
        text += ',';
        text += static_cast<char>('0' + value % 10);
    }
    return text;
}

// Empty text is refused, as std::stoi would throw on it.
bool all_digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

std::string application_line(const AppDescription& app) {
    std::string line = app.project.empty() ? "application" : in_quotes(app.project);
    if (!app.version.empty()) line += " version " + app.version;
    if (!app.date.empty()) line += ", compilé le " + build_date_text(app.date, app.time);
    if (!app.sdk.empty()) line += " (SDK " + app.sdk + ")";
    return line;
}

std::string bootloader_line(const ImageFacts& image) {
    std::string line = "bootloader";
    if (image.bootloader_sdk && !image.bootloader_sdk->empty()) line += " (SDK " + *image.bootloader_sdk + ")";
    if (image.followed_by_table && image.followed_by_app) {
        line += ", suivi de la table des partitions (" + hex_address(TABLE_OFFSET) + ") et d'une application (" + hex_address(FIRST_APP_OFFSET) + ")";
    } else if (image.followed_by_table) {
        line += ", suivi de la table des partitions (" + hex_address(TABLE_OFFSET) + ")";
    } else if (image.followed_by_app) {
        line += ", suivi d'une application (" + hex_address(FIRST_APP_OFFSET) + ")";
    }
    // The bare word says nothing new, so it is dropped, unless a description was found with an
    // empty SDK.
    return line == "bootloader" && !image.bootloader_sdk ? "" : line;
}

std::string table_line(const PartitionTable& table) {
    std::string line;
    for (const Partition& partition : table.partitions) {
        if (!line.empty()) line += " ; ";
        line += partition.label + " (" + type_text(partition) + ") à " + hex_address(partition.offset) + ", " +
                size_text(partition.size);
    }
    return line;
}

}  // namespace

std::string size_text(std::uint64_t bytes) {
    if (bytes < KIB) return group_digits(bytes) + " octets";
    if (bytes < MIB) return tenths(bytes, KIB) + " Kio";
    return tenths(bytes, MIB) + " Mio";
}

std::string build_date_text(const std::string& date, const std::string& time) {
    std::istringstream words(date);
    std::string month, day, year, extra;
    words >> month >> day >> year;
    // The stream is tested before the fourth word is tried, because that failed read, the good
    // case, puts the stream in error.
    const bool read_whole = static_cast<bool>(words) && !(words >> extra);
    std::size_t number = 0;
    while (number < MONTHS.size() && month != MONTHS[number]) ++number;
    // These limits keep std::stoi in range and the result, ten characters, inside the 16-byte
    // buffer.
    if (!read_whole || number == MONTHS.size() || !all_digits(day) || day.size() > 2 || !all_digits(year) || year.size() != 4) {
        return time.empty() ? date : date + " " + time;
    }
    std::array<char, 16> text{};
    // "Dec 2 2026" stops the search at index 11 and gives "02/12/2026".
    std::snprintf(text.data(), text.size(), "%02d/%02zu/%s", std::stoi(day), number + 1, year.c_str());
    std::string when = text.data();
    // The length test must come first: the substr calls and time[2] rely on it. Seconds are
    // dropped; a time of another form is added as it stands.
    const bool clock = time.size() >= 5 && all_digits(time.substr(0, 2)) && time[2] == ':' && all_digits(time.substr(3, 2));
    if (clock) when += " à " + time.substr(0, 5);
    else if (!time.empty()) when += " " + time;
    return when;
}

std::string summary_line(const std::string& name, const FileFacts& facts) {
    std::string line;
    if (facts.image && facts.kind == FileKind::application && facts.image->app) line = application_line(*facts.image->app);
    if (facts.image && facts.kind == FileKind::bootloader) line = bootloader_line(*facts.image);
    // A table with a fault gets no line.
    if (facts.table && facts.table->fault.empty()) line = table_line(*facts.table);
    return line.empty() ? "" : name + " : " + line;
}

}  // namespace esprom
