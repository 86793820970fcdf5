// Writes the demo's sample images into a folder, in the form the SDK builds
// them: a bootloader with its description, the default single-app partition
// table, and an application « demo-blink » 1.0.0 of about 200 KiB, their code
// made of bytes that compress as a real firmware's do, so that the demo shows
// what compressed writes save. Existing files are left alone, so a user's own
// images win.
#include "support/image_builder.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

namespace {

namespace ib = imagebuilder;

constexpr std::size_t BOOTLOADER_PAYLOAD = 24 * 1024;
constexpr std::size_t FIRMWARE_PAYLOAD = 200 * 1024 + 123;  // not a whole number of blocks
constexpr const char* SDK = "v5.1.2";

ib::Bytes firmware() {
    ib::AppDescription description;
    description.project = "demo-blink";
    description.version = "1.0.0";
    description.date = "Dec 12 2026";
    description.time = "10:11:12";
    description.sdk = SDK;
    return ib::application(ib::code_like(FIRMWARE_PAYLOAD, 3), description);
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
    write_if_absent(folder / "bootloader.bin", ib::bootloader(ib::code_like(BOOTLOADER_PAYLOAD, 1), SDK));
    write_if_absent(folder / "partitions.bin", ib::partition_table(ib::single_app_partitions()));
    write_if_absent(folder / "firmware.bin", firmware());
    return 0;
}
