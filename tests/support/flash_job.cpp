/*
 * Writes each image to its own numbered file in a temporary directory, then derives from the same
 * regions both the flasher's arguments and the flash contents to expect, pairing regions_ and
 * paths_ by index.
 */
#include "support/flash_job.hpp"

#include <algorithm>
#include <sstream>

namespace testsupport {
namespace {

constexpr std::uint32_t SECTOR = 0x1000;

}  // namespace

FlashJob::FlashJob(std::vector<Region> regions) : regions_(std::move(regions)) {
    for (std::size_t i = 0; i < regions_.size(); ++i) {
        const auto path = dir_.path() / ("image" + std::to_string(i) + ".bin");
        write_file(path, std::string(regions_[i].bytes.begin(), regions_[i].bytes.end()));
        paths_.push_back(path.string());
    }
}

std::vector<std::string> FlashJob::args(const std::string& port, const std::vector<std::string>& options) const {
    std::vector<std::string> args = {"--chip", "esp32", "--port", port, "--baud", "460800", "--no-stub"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("write-flash");
    for (std::size_t i = 0; i < regions_.size(); ++i) {
        std::ostringstream offset;
        offset << "0x" << std::hex << regions_[i].offset;
        args.push_back(offset.str());
        args.push_back(paths_[i]);
    }
    return args;
}

std::vector<std::uint8_t> FlashJob::expected_flash(const std::vector<std::uint8_t>& before) const {
    // `before` must reach the end of the last sector touched, since the copies and fills below do
    // not grow it.
    std::vector<std::uint8_t> flash = before;
    for (const Region& region : regions_) {
        const std::uint32_t end = region.offset + static_cast<std::uint32_t>(region.bytes.size());
        // Rounds up to a sector boundary; an end already on one stays. An image of 0x1001 bytes at
        // 0x1000 ends at 0x2001, so sector_end is 0x3000 and 0x2001 to 0x2FFF become 0xFF.
        const std::uint32_t sector_end = (end + SECTOR - 1) / SECTOR * SECTOR;
        std::copy(region.bytes.begin(), region.bytes.end(), flash.begin() + region.offset);
        std::fill(flash.begin() + end, flash.begin() + sector_end, 0xFF);
    }
    return flash;
}

}  // namespace testsupport
