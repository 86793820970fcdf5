// What users run into with a real board: a line so bad that the chip's
// answers arrive damaged.
#include "chip/simulated_chip.hpp"
#include "flasher/flash_error.hpp"
#include "flasher/images.hpp"
#include "flasher/md5.hpp"
#include "flasher/progress.hpp"
#include "flasher/rom_loader.hpp"
#include "flasher/session.hpp"
#include "flasher/slip.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <sstream>

using Bytes = std::vector<std::uint8_t>;
using testsupport::TempDir;

namespace {

Bytes random_bytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
}

std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// A chip that answers every command at once, and gives the chip-detect
// register's values from a list, as a bad line would deliver them. Its flash
// holds the image already (every MD5 it is asked for is the image's).
class ScriptedChip final : public esprom::SerialLine {
public:
    ScriptedChip(std::deque<std::uint32_t> detect_answers, std::string digest)
        : detect_answers_(std::move(detect_answers)), digest_(std::move(digest)) {}

    void write(std::span<const std::uint8_t> bytes) override {
        for (const std::uint8_t byte : bytes) {
            if (const auto frame = decoder_.feed(byte)) answer(*frame);
        }
    }

    std::size_t read(std::span<std::uint8_t> buffer, std::chrono::microseconds) override {
        const std::size_t count = std::min(buffer.size(), to_host_.size());
        std::copy_n(to_host_.begin(), count, buffer.begin());
        to_host_.erase(to_host_.begin(), to_host_.begin() + static_cast<std::ptrdiff_t>(count));
        return count;
    }

    void set_baud(unsigned) override {}
    bool set_modem_lines(bool, bool) override { return false; }
    void discard_input() override { to_host_.clear(); }

    int detect_reads = 0;

private:
    void answer(const Bytes& command) {
        const std::uint8_t op = command[1];
        std::uint32_t value = 0;
        Bytes data;
        if (op == esprom::opcode::SYNC) value = 0x20120707;
        if (op == esprom::opcode::READ_REG && command[8] == 0x00 && command[9] == 0x10 && command[11] == 0x40) {
            ++detect_reads;
            value = simchip::ESP32_MAGIC;
            if (!detect_answers_.empty()) {
                value = detect_answers_.front();
                detect_answers_.pop_front();
            }
        }
        if (op == esprom::opcode::SPI_FLASH_MD5) data.assign(digest_.begin(), digest_.end());
        data.insert(data.end(), {0, 0, 0, 0});
        Bytes reply = {0x01, op, static_cast<std::uint8_t>(data.size()), 0};
        esprom::append_words(reply, {value});
        reply.insert(reply.end(), data.begin(), data.end());
        const Bytes wire = esprom::slip_encode(reply);
        to_host_.insert(to_host_.end(), wire.begin(), wire.end());
    }

    std::deque<std::uint32_t> detect_answers_;
    std::string digest_;
    esprom::SlipDecoder decoder_;
    std::deque<std::uint8_t> to_host_;
};

}  // namespace

TEST(UserSituations, DamagedAnswersAreNotTakenForAnotherChip) {
    // The chip-detect register as it arrives: the ESP32's 0x00F01D83, or damaged.
    constexpr std::uint32_t ESP32 = simchip::ESP32_MAGIC;
    struct Case {
        const char* name;
        std::deque<std::uint32_t> arrives;
        std::string says;  // empty: the flashing succeeds
        int reads;
    };
    const std::vector<Case> cases = {
        {"right at once", {ESP32}, "", 1},
        {"damaged once", {0x2AF01D83, ESP32}, "", 2},
        {"damaged twice, differently", {0x2AF01D83, 0x28F01D83, ESP32}, "", 3},
        {"another chip", {simchip::ESP32S3_MAGIC, simchip::ESP32S3_MAGIC},
         "Cette carte n'est pas un ESP32 : ESP32-S3 détecté. Ce programme ne flashe que l'ESP32 d'origine.", 2},
        {"an unknown chip after a damaged answer", {0x2AF01D83, 0x12345678, 0x12345678},
         "Cette carte n'est pas un ESP32 (identifiant de puce 0x12345678).", 3},
        {"never the same answer twice", {1, 2, 3, 4, ESP32}, "Identification de la puce : réponse de la carte illisible.", 4},
    };
    TempDir dir;
    const Bytes image = random_bytes(3000, 5);
    testsupport::write_file(dir.path() / "firmware.bin", text_of(image));
    const std::vector<esprom::ImageRequest> request = {{0x10000, (dir.path() / "firmware.bin").string()}};
    const std::vector<esprom::Image> images = esprom::prepare_images(request);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedChip chip(c.arrives, esprom::md5_hex(image));
        std::ostringstream out;
        esprom::Progress progress(out, false);
        std::string said;
        try {
            esprom::run_session(chip, "/dev/ttyUSB0", esprom::ROM_BAUD, images, progress);
        } catch (const esprom::FlashError& error) {
            said = error.what();
        }
        EXPECT_EQ(said, c.says) << out.str();
        EXPECT_EQ(chip.detect_reads, c.reads);
    }
}
