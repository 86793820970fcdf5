// What users run into with a real board, played with the simulated chip: a
// port they may not open, a port name that is no port, ports and files named
// as people name them, a flashing started again after it was cut short, and a
// line so bad that the chip's answers arrive damaged.
#include "simulator/simulated_chip.hpp"
#include "flasher/flash_error.hpp"
#include "flasher/flasher.hpp"
#include "flasher/files/images.hpp"
#include "flasher/files/md5.hpp"
#include "flasher/run/progress.hpp"
#include "flasher/protocol/rom_loader.hpp"
#include "flasher/protocol/session.hpp"
#include "flasher/protocol/slip.hpp"
#include "support/image_builder.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <pwd.h>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testsupport::ProcessOptions;
using testsupport::TempDir;

namespace {

// The seed fixes the content: mt19937 gives the same sequence on each run, and the low 8 bits of
// each draw make a byte.
Bytes random_bytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
}

std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// A small application, as a firmware.bin would be.
std::string small_firmware() {
    const std::string words = "firmware";
    return text_of(imagebuilder::application(Bytes(words.begin(), words.end())));
}

// esp32-rom-flash copied into a folder that every user may enter, with
// `firmware` beside it as firmware.bin.
struct Program {
    // Declared first because members are initialised in the order of declaration, and both paths
    // below are built from it.
    TempDir dir;
    fs::path program = dir.path() / "esp32-rom-flash";
    fs::path firmware = dir.path() / "firmware.bin";

    explicit Program(const std::string& firmware_bytes = small_firmware()) {
        // Set outright, since the directory was created under the caller's umask: a flasher run as
        // another user must be able to pass through it to be started.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        fs::copy_file(ESP32_ROM_FLASH, program);
        fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
        testsupport::write_file(firmware, firmware_bytes);
    }

    // Returns options the caller may still change before run_process(), as the permission test
    // does with `user`.
    ProcessOptions write_flash(const std::string& port, const fs::path& image) const {
        ProcessOptions options;
        options.argv = {program.string(), "--chip", "esp32", "--port", port, "--baud", "460800", "--no-stub",
                        "write-flash", "0x10000", image.string()};
        options.cwd = dir.path();
        return options;
    }
};

// A chip that answers every command at once, and gives the chip-detect
// register's values from a list, as a bad line would deliver them. Its flash
// holds the image already (every MD5 it is asked for is the image's).
class ScriptedChip final : public esprom::SerialLine {
public:
    ScriptedChip(std::deque<std::uint32_t> detect_answers, std::string digest)
        : detect_answers_(std::move(detect_answers)), digest_(std::move(digest)) {}

    // The decoder keeps a partial frame between calls, so a command may come in pieces, or several
    // in one call. Each whole frame is answered before write() returns, so its reply is already
    // queued at the next read.
    void write(std::span<const std::uint8_t> bytes) override {
        for (const std::uint8_t byte : bytes) {
            if (const auto frame = decoder_.feed(byte)) answer(*frame);
        }
    }

    // Hands over what fits in the buffer and keeps the rest for the next call. An empty queue
    // gives 0 at once, without waiting out the timeout: only a write() adds replies.
    std::size_t read(std::span<std::uint8_t> buffer, std::chrono::microseconds) override {
        const std::size_t count = std::min(buffer.size(), to_host_.size());
        std::copy_n(to_host_.begin(), count, buffer.begin());
        to_host_.erase(to_host_.begin(), to_host_.begin() + static_cast<std::ptrdiff_t>(count));
        return count;
    }

    void set_baud(unsigned) override {}
    bool set_modem_lines(bool, bool) override { return false; }
    void discard_input() override { to_host_.clear(); }
    bool is_usb_adapter() const override { return true; }

    int detect_reads = 0;

private:
    // Builds the reply to one decoded command: 0x01, the opcode echoed, the data's size in two
    // bytes, the value word, then the data. An opcode without a case here gets the value 0 and a
    // plain success. The command must hold at least its opcode, and a READ_REG its whole address.
    void answer(const Bytes& command) {
        const std::uint8_t op = command[1];
        std::uint32_t value = 0;
        Bytes data;
        if (op == esprom::opcode::SYNC) value = 0x20120707;
        // The command's data starts at byte 8 with the address, lowest byte first: 00 10 .. 40 is
        // 0x40001000, byte 10 not being compared. Reads of other registers get 0 and leave the
        // list alone.
        if (op == esprom::opcode::READ_REG && command[8] == 0x00 && command[9] == 0x10 && command[11] == 0x40) {
            ++detect_reads;
            // Stands when the list has run out: further reads find an ESP32.
            value = simchip::ESP32_MAGIC;
            if (!detect_answers_.empty()) {
                value = detect_answers_.front();
                detect_answers_.pop_front();
            }
        }
        if (op == esprom::opcode::SPI_FLASH_MD5) data.assign(digest_.begin(), digest_.end());
        // Four zero status bytes end the data and mean success. The size counts them: 4 for a
        // plain reply, 32 + 4 = 36 with an MD5 in hex digits, so its high byte can stay 0.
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

// How every failure before the board was reached ends.
const std::string UNTOUCHED = "\nLa mémoire de la carte n'a pas été modifiée.\n";
// Must stay below UNTOUCHED, which it copies: within one source file such objects are initialised
// in the order they are defined.
const std::string DIALOUT_ADVICE =
    ". Ajoutez votre compte au groupe dialout (sudo usermod -aG dialout $USER), puis fermez la session et "
    "reconnectez-vous." + UNTOUCHED;

}  // namespace

TEST(UserSituations, APortWithoutPermissionGetsTheDialoutAdvice) {
    simchip::SimulatedChip chip;
    const Program flasher;
    ProcessOptions options = flasher.write_flash(chip.device(), flasher.firmware);
    if (::geteuid() == 0) {
        // Root opens any port: the flasher runs as an ordinary user, the port is root's alone.
        if (::getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody to run the flasher as";
        ASSERT_EQ(::chown(chip.device().c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(chip.device().c_str(), 0600), 0);
        options.user = "nobody";
    } else {
        // Mode 0 shuts out even the owner, the user running the test. Root would not be stopped by
        // it, hence the other branch.
        ASSERT_EQ(::chmod(chip.device().c_str(), 0), 0);
    }
    const auto result = testsupport::run_process(options);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Accès refusé au port série « " + chip.device() + " »" + DIALOUT_ADVICE);
    EXPECT_EQ(chip.stats().sessions, 0u);
}

TEST(UserSituations, APortNameThatIsNoPortIsSaidInFrench) {
    const Program flasher;
    const fs::path loop = flasher.dir.path() / "ttyUSB-loop";
    // The target is the link's own file name, looked up in the link's folder, so following it
    // leads back to it and opening fails with ELOOP.
    fs::create_symlink(loop.filename(), loop);
    const std::string folder = flasher.dir.path().string();
    struct Case {
        const char* name;
        std::string port;
        std::string says;
    };
    const auto missing = [](const std::string& port) {
        return "Le port série « " + port + " » n'existe pas : la carte est-elle bien branchée ?" + UNTOUCHED;
    };
    // The paths fail in different ways: /dev/null and the folder exist but are no terminals, while
    // the path through /dev/null fails with ENOTDIR and the looping link with ELOOP. Those last
    // two are reported like a port that is missing.
    const std::vector<Case> cases = {
        {"a device that is no terminal", "/dev/null", "« /dev/null » n'est pas un port série." + UNTOUCHED},
        {"a folder", folder, "« " + folder + " » n'est pas un port série." + UNTOUCHED},
        {"a file taken for a folder", "/dev/null/ttyUSB0", missing("/dev/null/ttyUSB0")},
        {"a link that leads to itself", loop.string(), missing(loop.string())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = testsupport::run_process(flasher.write_flash(c.port, flasher.firmware));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.says);
    }
}

TEST(UserSituations, PortsAndFilesNamedAsPeopleNameThem) {
    // A link like those of /dev/serial/by-id, and a file in a folder with accents and spaces.
    simchip::SimulatedChip chip;
    const Program flasher;
    const fs::path by_id = flasher.dir.path() / "usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_0001-if00-port0";
    fs::create_symlink(chip.device(), by_id);
    const fs::path folder = flasher.dir.path() / "Mes téléchargements" / "Projet Hélène";
    fs::create_directories(folder);
    const Bytes image = imagebuilder::application_of_size(5000, 11);
    const fs::path file = folder / "micrologiciel été 2.bin";
    testsupport::write_file(file, text_of(image));

    const auto result = testsupport::run_process(flasher.write_flash(by_id.string(), file));
    EXPECT_EQ(result.status, 0) << result.err;
    // The port is named as the user gave it, not as the device the link leads to.
    EXPECT_NE(result.out.find("Connexion à la carte sur « " + by_id.string() + " »..."), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("micrologiciel été 2.bin à l'adresse 0x10000 (5 000 octets)"), std::string::npos)
        << result.out;
    const Bytes flash = chip.flash();
    // The messages alone would not prove the write, so the 5000 bytes are compared in the flash
    // itself.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + 0x10000));
}

TEST(UserSituations, FlashingAgainAfterAnInterruptionFinishesTheJob) {
    // The first image whole (6 blocks of 4 KiB), the second cut after its first 19 (76 KiB).
    constexpr long CUT_AFTER_BLOCKS = 6 + 19;
    struct Case {
        const char* name;
        simchip::Faults faults;
        std::string first_says;
    };
    simchip::Faults stops;
    stops.stop_answering_after_blocks = CUT_AFTER_BLOCKS;
    simchip::Faults unplugged;
    unplugged.vanish_after_blocks = CUT_AFTER_BLOCKS;
    const std::vector<Case> cases = {
        {"the board stopped answering", stops, "ne répond plus"},
        {"the cable was pulled out", unplugged, "a disparu"},
    };

    TempDir dir;
    const Bytes bootloader = imagebuilder::bootloader_of_size(24 * 1024, 1);
    // 300 KiB is 75 blocks of 4 KiB. The cut after 19 of them leaves one full 64 KiB stretch (16
    // blocks) and 3 blocks of the next.
    const Bytes firmware = imagebuilder::application_of_size(300 * 1024, 2);
    testsupport::write_file(dir.path() / "bootloader.bin", text_of(bootloader));
    testsupport::write_file(dir.path() / "firmware.bin", text_of(firmware));
    const auto request = [&](const std::string& port) {
        return std::vector<std::string>{"--chip", "esp32", "--port", port, "--baud", "460800", "--no-stub",
                                        "write-flash", "0x1000", (dir.path() / "bootloader.bin").string(),
                                        "0x10000", (dir.path() / "firmware.bin").string()};
    };
    // The board's earlier content, so that what is skipped or kept shows.
    const Bytes before = random_bytes(simchip::FLASH_SIZE, 3);
    // The whole flash is compared with this, so bytes outside the images must keep their earlier
    // content. Both image sizes are multiples of the 4 KiB sector, so erasing them need not touch
    // their neighbours.
    Bytes expected = before;
    std::copy(bootloader.begin(), bootloader.end(), expected.begin() + 0x1000);
    std::copy(firmware.begin(), firmware.end(), expected.begin() + 0x10000);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simchip::Config first_config;
        first_config.initial_flash = before;
        first_config.faults = c.faults;
        // Outlives the block below: the first chip is gone before the second is made, and its
        // flash is all that carries over.
        Bytes left_behind;
        {
            simchip::SimulatedChip chip(first_config);
            std::ostringstream progress;
            try {
                esprom::flash(request(chip.device()), progress);
                ADD_FAILURE() << "the first flashing succeeded";
            } catch (const esprom::FlashError& error) {
                EXPECT_NE(std::string(error.what()).find(c.first_says), std::string::npos) << error.what();
            }
            left_behind = chip.flash();
        }

        // The user restarts the board and flashes again.
        simchip::Config second_config;
        second_config.initial_flash = left_behind;
        simchip::SimulatedChip chip(second_config);
        std::ostringstream progress;
        ASSERT_NO_THROW(esprom::flash(request(chip.device()), progress)) << progress.str();
        EXPECT_TRUE(chip.flash() == expected);
        // What the first flashing finished is not written again: the bootloader
        // and the firmware's first stretch.
        EXPECT_NE(progress.str().find("  Déjà à jour : rien à effacer ni à écrire."), std::string::npos) << progress.str();
        EXPECT_NE(progress.str().find("  Déjà à jour : 64 Kio sur 300 Kio."), std::string::npos) << progress.str();
        // (300 - 64) / 4 = 59 blocks. The 12 KiB that went through after the first stretch are
        // sent again; a bootloader sent again would add 6 blocks and fail the check.
        EXPECT_EQ(chip.stats().flash_data_blocks, (300u - 64u) / 4u) << "the firmware but its first 64 KiB, in 4 KiB blocks";
    }
}

TEST(UserSituations, DamagedAnswersAreNotTakenForAnotherChip) {
    // The chip-detect register as it arrives: the ESP32's 0x00F01D83, or damaged.
    constexpr std::uint32_t ESP32 = simchip::ESP32_MAGIC;
    // This scripted line has no modem lines: the board waits in its loader.
    const std::string AFTER = "\nAppuyez sur le bouton EN/RESET de la carte pour la redémarrer.\n"
                              "La mémoire de la carte n'a pas été modifiée.";
    struct Case {
        const char* name;
        std::deque<std::uint32_t> arrives;
        std::string says;  // empty: the flashing succeeds
        int reads;
    };
    // The expected counts pin down how an answer is judged: the ESP32's value is accepted the
    // first time, another value only once it has come a second time, and four differing values end
    // the attempt. So {1, 2, 3, 4, ESP32} stops at 4 reads and the right value, fifth in the list,
    // is not asked for. The damaged values differ from the ESP32's in the top byte alone: 0x2A or
    // 0x28 instead of 0x00.
    const std::vector<Case> cases = {
        {"right at once", {ESP32}, "", 1},
        {"damaged once", {0x2AF01D83, ESP32}, "", 2},
        {"damaged twice, differently", {0x2AF01D83, 0x28F01D83, ESP32}, "", 3},
        {"another chip", {simchip::ESP32S3_MAGIC, simchip::ESP32S3_MAGIC},
         "La puce de cette carte est un ESP32-S3 : ce programme ne flashe que l'ESP32 d'origine." + AFTER, 2},
        {"an unknown chip after a damaged answer", {0x2AF01D83, 0x12345678, 0x12345678},
         "La puce de cette carte n'est pas un ESP32 (identifiant de puce 0x12345678) : ce programme ne flashe que l'ESP32 d'origine." + AFTER, 3},
        {"never the same answer twice", {1, 2, 3, 4, ESP32},
         "Identification de la puce : réponse de la carte illisible." + AFTER, 4},
    };
    TempDir dir;
    const Bytes image = imagebuilder::application_of_size(3000, 5);
    testsupport::write_file(dir.path() / "firmware.bin", text_of(image));
    const std::vector<esprom::ImageRequest> request = {{0x10000, (dir.path() / "firmware.bin").string()}};
    const std::vector<esprom::Image> images = esprom::prepare_images(request);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new chip for each case, with its count at 0. The digest is that of the requested
        // image, so the flash looks up to date and a session that identifies the chip has nothing
        // to write.
        ScriptedChip chip(c.arrives, esprom::md5_hex(image));
        std::ostringstream out;
        esprom::TextProgress progress(out, false);
        // Stays empty when the session does not throw, which is what an empty `says` expects: one
        // comparison covers success and failure.
        std::string said;
        try {
            esprom::run_session(chip, "/dev/ttyUSB0", esprom::ROM_BAUD, images, progress);
        } catch (const esprom::FlashError& error) {
            said = error.what();
        }
        EXPECT_EQ(said, c.says) << out.str();
        // Catches what the message cannot show, such as a right verdict given after too few or too
        // many reads.
        EXPECT_EQ(chip.detect_reads, c.reads);
    }
}
