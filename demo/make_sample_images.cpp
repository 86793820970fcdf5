// Writes small sample images into a folder, for the demo: a bootloader, a
// partition table and a firmware that start like real ones. Existing files are
// left alone, so a user's own images win.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <vector>

namespace {

constexpr std::size_t BOOTLOADER_SIZE = 24 * 1024;
constexpr std::size_t PARTITIONS_SIZE = 3 * 1024;
constexpr std::size_t FIRMWARE_SIZE = 200 * 1024 + 123;  // not a whole number of blocks
constexpr std::uint8_t IMAGE_MAGIC = 0xE9;

std::vector<std::uint8_t> sample(std::size_t size, std::uint32_t seed, bool app_image) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    if (app_image) {
        bytes[0] = IMAGE_MAGIC;
        bytes[1] = 3;     // segments
        bytes[2] = 2;     // DIO
        bytes[3] = 0x20;  // 4 MB, 40 MHz
    } else {
        // A partition table: 32-byte entries starting AA 50, then erased flash.
        std::fill(bytes.begin() + 96, bytes.end(), 0xFF);
        for (std::size_t entry = 0; entry < 96; entry += 32) {
            bytes[entry] = 0xAA;
            bytes[entry + 1] = 0x50;
        }
    }
    return bytes;
}

void write_if_absent(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    if (std::filesystem::exists(path)) return;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make-sample-images FOLDER\n";
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    write_if_absent(folder / "bootloader.bin", sample(BOOTLOADER_SIZE, 1, true));
    write_if_absent(folder / "partitions.bin", sample(PARTITIONS_SIZE, 2, false));
    write_if_absent(folder / "firmware.bin", sample(FIRMWARE_SIZE, 3, true));
    return 0;
}
