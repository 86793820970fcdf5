// What the real-ROM tests share: the skip when the machine is missing, the
// images they write and how the flash is compared.
#pragma once

#include "rom_machine/rom_machine.hpp"
#include "support/flash_job.hpp"
#include "support/image_builder.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace rommachine {

// Skips the test, saying why, when the machine's folder is not there.
class RealRom : public ::testing::Test {
protected:
    void SetUp() override {
        if (!machine_folder()) {
            GTEST_SKIP() << "No emulated ESP32 in " << ROM_MACHINE_DIR
                         << " (qemu-system-xtensa and its ROM images): the real-ROM tests are skipped. "
                            "Configure with -DROM_MACHINE_DIR=<folder> to run them.";
        }
    }
};

// Bytes that compress to about a sixth: eight random bytes in every 64, so
// that a compressed write takes several pieces, each expanding to some KiB.
inline Bytes compressible_bytes(std::size_t size, std::uint32_t seed) {
    const Bytes noise = imagebuilder::random_bytes(size / 8 + 8, seed);
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        const std::size_t row = i / 64, column = i % 64;
        bytes[i] = column < 8 ? noise[row * 8 + column] : static_cast<std::uint8_t>(row + column);
    }
    return bytes;
}

// Where two flash contents first differ, for the failure message.
inline std::string first_difference(const Bytes& got, const Bytes& expected) {
    if (got.size() != expected.size()) {
        return "flash of " + std::to_string(got.size()) + " bytes, expected " + std::to_string(expected.size());
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] != expected[i]) {
            char text[96];
            std::snprintf(text, sizeof text, "first difference at 0x%zx: 0x%02x instead of 0x%02x", i, got[i], expected[i]);
            return text;
        }
    }
    return "same";
}

// Whether `flash` holds `image` at `offset`: "same", or where it first differs.
inline std::string image_difference(const Bytes& flash, std::size_t offset, const Bytes& image) {
    if (flash.size() < offset + image.size()) return "the flash ends before the image";
    const auto at = static_cast<std::ptrdiff_t>(offset);
    return first_difference(Bytes(flash.begin() + at, flash.begin() + at + static_cast<std::ptrdiff_t>(image.size())), image);
}

// esp32-rom-flash on `port` with the job's images; `options` before write-flash.
inline testsupport::ProcessResult write_with_rom_flash(const testsupport::FlashJob& job, const std::string& port,
                                                       const std::vector<std::string>& options = {}) {
    testsupport::ProcessOptions process;
    process.argv = {ESP32_ROM_FLASH};
    const auto args = job.args(port, options);
    process.argv.insert(process.argv.end(), args.begin(), args.end());
    process.timeout = std::chrono::seconds(120);
    return testsupport::run_process(process);
}

}  // namespace rommachine
