// Images written to files, and the flasher's request that writes them: for
// tests that flash the simulated chip and compare its whole flash.
#pragma once

#include "support/process.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct Region {
    std::uint32_t offset;
    std::vector<std::uint8_t> bytes;
};

class FlashJob {
public:
    explicit FlashJob(std::vector<Region> regions);

    // The request for `port` at 460800 bauds, `options` before write-flash.
    std::vector<std::string> args(const std::string& port, const std::vector<std::string>& options = {}) const;

    // The flash as it must be after a good write over `before`: every image
    // in place; the rest of each image's last sector erased; nothing else changed.
    std::vector<std::uint8_t> expected_flash(const std::vector<std::uint8_t>& before) const;

    const std::vector<std::string>& paths() const { return paths_; }
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    std::vector<Region> regions_;
    std::vector<std::string> paths_;
};

}  // namespace testsupport
