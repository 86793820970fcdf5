/*
 * Drives an ESP32's ROM loader over a serial line, from reset to restart. The Session steps run in
 * a fixed order: connect gets the loader to answer, identify refuses other chips, change_baud sets
 * the speed, attach_flash passes the flash settings, then the images are written one by one and
 * the chip is restarted. Before writing, the chip's own MD5 of each stretch is compared with the
 * file's, so only differing stretches are erased and sent; afterwards the whole image is checked
 * the same way. Failures leave as exceptions, so a failed step ends the session before the
 * restart.
 */
#include "flasher/session.hpp"

#include "flasher/flash_error.hpp"
#include "flasher/rom_loader.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <thread>

namespace esprom {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Connection.
constexpr auto CONNECT_TIMEOUT = 10s;
constexpr auto SYNC_TIMEOUT = 100ms;
constexpr int SYNCS_PER_ROUND = 5;
constexpr auto RESET_HOLD = 100ms;
// Alternated from round to round. GPIO0 must still be low when the chip leaves reset, so the
// longer hold serves boards where EN rises slowly.
constexpr std::array<std::chrono::milliseconds, 2> BOOT_PIN_HOLDS = {50ms, 500ms};
constexpr auto BAUD_SETTLE = 50ms;
constexpr auto BAUD_PROBE_TIMEOUT = 300ms;
constexpr auto HARD_RESET_HOLD = 100ms;

// Commands.
constexpr auto COMMAND_TIMEOUT = 3s;
constexpr int ATTEMPTS = 3;
// A data block's reply comes a few milliseconds after the block is through;
// a lost one is noticed after this much more.
constexpr auto DATA_REPLY_MARGIN = 300ms;
constexpr double ERASE_SECONDS_PER_MB = 30.0;
constexpr double MD5_SECONDS_PER_MB = 8.0;
constexpr int MD5_ASKS = 3;
// Counts all reads of the detect register, the first one included.
constexpr int IDENTIFY_ASKS = 4;

// The chip.
constexpr std::uint32_t CHIP_DETECT_REGISTER = 0x40001000;
constexpr std::uint32_t ESP32_MAGIC = 0x00F01D83;
constexpr std::uint32_t MAC_WORD1_REGISTER = 0x3FF5A004;
constexpr std::uint32_t MAC_WORD2_REGISTER = 0x3FF5A008;
constexpr std::uint32_t BLOCK_SIZE = 0x400;
// The four 32-bit words that write_run places before each block.
constexpr std::uint32_t DATA_HEADER = 16;
constexpr std::uint32_t SMALLEST_FLASH = 4 * 1024 * 1024;
constexpr std::uint32_t FLASH_BLOCK = 0x10000;
constexpr std::uint32_t FLASH_PAGE = 0x100;
constexpr std::uint32_t STATUS_MASK = 0xFFFF;
constexpr std::size_t MD5_HEX_LENGTH = 32;

struct OtherChip {
    std::uint32_t magic;
    const char* name;
};

constexpr std::array<OtherChip, 6> OTHER_CHIPS = {{
    {0xFFF0C101, "ESP8266"},
    {0x000007C6, "ESP32-S2"},
    {0x00000009, "ESP32-S3"},
    {0x6921506F, "ESP32-C3"},
    {0x1B31506F, "ESP32-C3"},
    {0x6F51306F, "ESP32-C2"},
}};

const std::string HOLD_BOOT_ADVICE =
    "Maintenez le bouton BOOT de la carte, appuyez brièvement sur EN/RESET, relâchez BOOT, puis recommencez.";

// Grows with the size but never drops below 3 s, and counts a megabyte as 1e6 bytes. At 30 s per
// MB, 1 MiB gives about 31.5 s, while 64 KiB would give 1.97 s and is raised to 3 s.
std::chrono::microseconds scaled_timeout(double seconds_per_mb, std::uint64_t bytes) {
    const double seconds = std::max(3.0, seconds_per_mb * static_cast<double>(bytes) / 1e6);
    return std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6));
}

// Each byte takes 10 bits on the line: start, 8 data bits, stop. 1024 bytes at 115200 bauds take
// 88888 µs. The widening to 64 bits comes first because the product overflows 32 bits; baud must
// not be 0.
std::chrono::microseconds wire_time(std::size_t bytes, unsigned baud) {
    return std::chrono::microseconds(static_cast<std::int64_t>(bytes) * 10 * 1'000'000 / baud);
}

std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> values) {
    std::vector<std::uint8_t> data;
    append_words(data, values);
    return data;
}

// Rounds up, so a single byte still shows as 1 Kio.
std::string kib(std::uint64_t bytes) { return group_digits((bytes + 1023) / 1024) + " Kio"; }

// The boot messages of a chip that started its firmware instead of the loader.
bool looks_like_normal_boot(const std::string& text) {
    if (text.find("SPI_FAST_FLASH_BOOT") != std::string::npos) return true;
    const auto at = text.find("boot:0x");
    if (at == std::string::npos) return false;
    // The 7 skips "boot:0x", and strtoul stops at the first character that is not a hex digit.
    // "boot:0x13" has bit 0x10 set and means a normal start; "boot:0x3" does not.
    const unsigned strap = static_cast<unsigned>(std::strtoul(text.c_str() + at + 7, nullptr, 16));
    return (strap & 0x10) != 0;
}

// The line and the progress display are held by reference and must outlive the session. loader_
// and line_ share one serial line: the first carries commands, the second modem signals and speed
// changes.
class Session {
public:
    Session(SerialLine& line, const std::string& port, Progress& progress)
        : loader_(line), line_(line), port_(port), progress_(progress) {}

    void connect() {
        progress_.step("Connexion à la carte sur " + port_ + "...");
        // The result decides whether this session can reset the board itself. If not, connect just
        // keeps sending syncs, which leaves the user time to enter the loader with the buttons.
        modem_lines_ = line_.set_modem_lines(false, false);
        const auto give_up = Clock::now() + CONNECT_TIMEOUT;
        for (std::size_t round = 0; Clock::now() < give_up; ++round) {
            if (modem_lines_) reset_into_loader(BOOT_PIN_HOLDS[round % BOOT_PIN_HOLDS.size()]);
            for (int attempt = 0; attempt < SYNCS_PER_ROUND && Clock::now() < give_up; ++attempt) {
                if (sync()) return;
            }
        }
        // Only the wording of the failure depends on this: boot text received meanwhile shows that
        // the board is alive but started its firmware.
        if (looks_like_normal_boot(loader_.text_outside_frames())) {
            throw FlashError("La carte a démarré son programme au lieu de passer en mode téléchargement. " +
                             HOLD_BOOT_ADVICE);
        }
        throw FlashError("La carte ne répond pas sur " + port_ + ". " + HOLD_BOOT_ADVICE);
    }

    void identify() {
        const std::string what = "Identification de la puce";
        std::uint32_t magic = read_register(CHIP_DETECT_REGISTER, what);
        // A damaged reply can carry a wrong value: another chip is only taken
        // for one when it gives the same answer twice in a row.
        for (int ask = 1; magic != ESP32_MAGIC; ++ask) {
            // Reads of A, B, B stop at the repeated B, which is then reported as another chip.
            // Four reads without such a repeat give up here, and the ESP32 value ends the loop as
            // soon as it is seen.
            if (ask == IDENTIFY_ASKS) throw FlashError(what + " : réponse de la carte illisible.");
            const std::uint32_t again = read_register(CHIP_DETECT_REGISTER, what);
            if (again == magic) break;
            magic = again;
        }
        if (magic != ESP32_MAGIC) throw FlashError(wrong_chip_message(magic));
        const std::uint32_t word1 = read_register(MAC_WORD1_REGISTER, "Lecture de l'adresse MAC");
        const std::uint32_t word2 = read_register(MAC_WORD2_REGISTER, "Lecture de l'adresse MAC");
        std::array<char, 32> mac{};
        // The second word holds the first two bytes of the address: 0x1122 and 0x33445566 print as
        // 11:22:33:44:55:66.
        std::snprintf(mac.data(), mac.size(), "%02x:%02x:%02x:%02x:%02x:%02x", (word2 >> 8) & 0xFF, word2 & 0xFF,
                      word1 >> 24, (word1 >> 16) & 0xFF, (word1 >> 8) & 0xFF, word1 & 0xFF);
        progress_.step(std::string("Puce détectée : ESP32 (adresse MAC ") + mac.data() + ")");
    }

    // The request and its answer travel at the old speed, so the host switches only after waiting
    // for the answer. It switches even without a confirmation, since the chip may have changed
    // speed and only its answer been lost. If the probe at the new speed fails too, the host goes
    // back to ROM_BAUD and asks again.
    void change_baud(unsigned baud) {
        if (baud != ROM_BAUD) {
            for (int attempt = 0;; ++attempt) {
                loader_.send(opcode::CHANGE_BAUDRATE, words({baud, 0}));
                const Received received = loader_.receive(opcode::CHANGE_BAUDRATE, COMMAND_TIMEOUT);
                const bool confirmed = received.outcome == Outcome::reply && received.reply->status() == 0;
                switch_host(baud);
                // Without a readable answer, ask the chip at the new speed whether it switched.
                if (confirmed || answers_now()) break;
                switch_host(ROM_BAUD);
                if (attempt + 1 == ATTEMPTS) {
                    throw FlashError("Passage à " + std::to_string(baud) +
                                     " bauds impossible : la carte ne répond plus. Essayez une vitesse plus basse.");
                }
            }
        }
        // Set only once the new speed works, because write_run computes its timeouts from it.
        baud_ = baud;
        progress_.step("Vitesse : " + std::to_string(baud) + " bauds");
    }

    void attach_flash(const std::vector<Image>& images) {
        loader_.command(opcode::SPI_ATTACH, words({0, 0}), 0, COMMAND_TIMEOUT, ATTEMPTS, "Accès à la mémoire flash");
        // The size is derived from the images, not read from the chip: it doubles from 4 MiB until
        // every image fits, so an image ending at 0x500000 gives 8 MiB.
        std::uint64_t flash_size = SMALLEST_FLASH;
        for (const Image& image : images) {
            while (flash_size < image.end()) flash_size *= 2;
        }
        loader_.command(opcode::SPI_SET_PARAMS,
                        words({0, static_cast<std::uint32_t>(flash_size), FLASH_BLOCK, SECTOR_SIZE, FLASH_PAGE, STATUS_MASK}),
                        0, COMMAND_TIMEOUT, ATTEMPTS, "Réglage de la mémoire flash");
    }

    // Compares first, then opens the file only if something differs. `done` is carried through all
    // runs so that the bar advances over their total instead of restarting with each one.
    void write(const Image& image) {
        progress_.step(image.name + " à l'adresse " + hex_address(image.offset) + " (" + group_digits(image.size) + " octets)");
        if (!image.summary.empty()) progress_.step("  " + image.summary);
        const std::vector<Run> runs = runs_to_write(image);
        std::uint64_t to_write = 0;
        for (const Run& run : runs) to_write += run.size;
        if (to_write == 0) {
            progress_.step("  Déjà à jour : rien à effacer ni à écrire.");
        } else {
            if (to_write < image.size) {
                progress_.step("  Déjà à jour : " + kib(image.size - to_write) + " sur " + kib(image.size) + ".");
            }
            progress_.step("  Effacement et écriture de " + kib(to_write) + "...");
            ImageFile file(image);
            progress_.start_bar(to_write);
            std::uint64_t done = 0;
            for (const Run& run : runs) write_run(image, file, run, done);
            progress_.finish_bar();
        }
        // Runs even when nothing was written, and covers the whole image, including the stretches
        // that were skipped.
        verify(image);
    }

    void restart() {
        if (!modem_lines_) {
            progress_.step("Appuyez sur le bouton EN/RESET de la carte pour lancer le nouveau programme.");
            return;
        }
        progress_.step("Redémarrage de la carte...");
        // EN is pulled low with GPIO0 left released, so the chip starts from flash rather than
        // returning to the loader.
        line_.set_modem_lines(false, true);
        std::this_thread::sleep_for(HARD_RESET_HOLD);
        line_.set_modem_lines(false, false);
    }

private:
    struct Run {
        std::uint32_t address;
        std::uint32_t size;
    };

    // The classic auto-reset: EN low, then GPIO0 low while EN rises, then GPIO0 released.
    void reset_into_loader(std::chrono::milliseconds boot_pin_hold) {
        line_.set_modem_lines(false, true);
        std::this_thread::sleep_for(RESET_HOLD);
        line_.set_modem_lines(true, false);
        std::this_thread::sleep_for(boot_pin_hold);
        line_.set_modem_lines(false, false);
    }

    // Sends one sync frame, four fixed bytes and 32 times 0x55, then reads until a reply with
    // status 0 arrives. The deadline is shared by all the reads, so a stream of damaged or failed
    // replies cannot prolong the wait.
    bool sync() {
        std::vector<std::uint8_t> payload = {0x07, 0x07, 0x12, 0x20};
        payload.resize(36, 0x55);
        loader_.send(opcode::SYNC, payload);
        const auto until = Clock::now() + SYNC_TIMEOUT;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
            if (left.count() <= 0) return false;
            const Received received = loader_.receive(opcode::SYNC, left);
            if (received.outcome == Outcome::timeout) return false;
            if (received.outcome == Outcome::reply && received.reply->status() == 0) return true;
        }
    }

    std::uint32_t read_register(std::uint32_t address, const std::string& what) {
        return loader_.command(opcode::READ_REG, words({address}), 0, COMMAND_TIMEOUT, ATTEMPTS, what).value;
    }

    // The table only improves the message: a value not listed there is refused as well, and shown
    // in hexadecimal.
    static std::string wrong_chip_message(std::uint32_t magic) {
        const auto known = std::find_if(OTHER_CHIPS.begin(), OTHER_CHIPS.end(),
                                        [&](const OtherChip& chip) { return chip.magic == magic; });
        if (known != OTHER_CHIPS.end()) {
            return std::string("Cette carte n'est pas un ESP32 : ") + known->name +
                   " détecté. Ce programme ne flashe que l'ESP32 d'origine.";
        }
        return "Cette carte n'est pas un ESP32 (identifiant de puce " + hex_address(magic) + ").";
    }

    void switch_host(unsigned baud) {
        line_.set_baud(baud);
        std::this_thread::sleep_for(BAUD_SETTLE);
        // Dropped after the pause, so that bytes garbled during the speed change are not taken for
        // the start of a reply.
        loader_.reset_input();
    }

    // Sent once with a short timeout, without the retries of command, because silence is an
    // expected result here.
    bool answers_now() {
        loader_.send(opcode::READ_REG, words({CHIP_DETECT_REGISTER}));
        const Received received = loader_.receive(opcode::READ_REG, BAUD_PROBE_TIMEOUT);
        return received.outcome == Outcome::reply && received.reply->status() == 0;
    }

    // Has the chip hash its own flash, which avoids reading the content back over the line. Only a
    // reply of exactly 32 hex digits is accepted, and it is put in lower case because callers
    // compare it as text with the file's digest.
    std::string chip_md5(std::uint32_t address, std::uint32_t size, const std::string& what) {
        const Reply reply = loader_.command(
            opcode::SPI_FLASH_MD5, words({address, size, 0, 0}), 0, scaled_timeout(MD5_SECONDS_PER_MB, size), ATTEMPTS,
            what, [](const Reply& candidate) {
                const auto digest = candidate.output();
                return digest.size() == MD5_HEX_LENGTH &&
                       std::all_of(digest.begin(), digest.end(), [](std::uint8_t c) { return std::isxdigit(c) != 0; });
            });
        std::string digest(reply.output().begin(), reply.output().end());
        std::transform(digest.begin(), digest.end(), digest.begin(), [](unsigned char c) { return std::tolower(c); });
        return digest;
    }

    // The stretches whose content differs from the file, joined where they touch.
    std::vector<Run> runs_to_write(const Image& image) {
        std::vector<Run> runs;
        for (const Stretch& stretch : image.stretches) {
            if (chip_md5(stretch.address, stretch.size, "Comparaison de " + image.name) == stretch.md5) continue;
            // Only the last run is looked at, so stretches join when they come in ascending order:
            // 0x10000 and 0x11000, each 0x1000 long, become one run of 0x2000 with a single erase.
            if (!runs.empty() && runs.back().address + runs.back().size == stretch.address) {
                runs.back().size += stretch.size;
            } else {
                runs.push_back({stretch.address, stretch.size});
            }
        }
        return runs;
    }

    void write_run(const Image& image, ImageFile& file, const Run& run, std::uint64_t& done) {
        // Rounds up: a run of 2500 bytes takes 3 blocks.
        const std::uint32_t blocks = (run.size + BLOCK_SIZE - 1) / BLOCK_SIZE;
        loader_.command(opcode::FLASH_BEGIN, words({run.size, blocks, BLOCK_SIZE, run.address}), 0,
                        scaled_timeout(ERASE_SECONDS_PER_MB, run.size), ATTEMPTS,
                        "Effacement de " + image.name + " à " + hex_address(run.address));
        std::vector<std::uint8_t> data(DATA_HEADER + BLOCK_SIZE);
        // A view into `data`, filled in place behind the header; `data` must not be resized while
        // it is in use.
        const auto block = std::span(data).subspan(DATA_HEADER);
        // Doubled for the worst case, since SLIP framing sends an escaped byte as two; the 2
        // stands for the frame's end marks.
        const auto timeout = wire_time(2 * (data.size() + HEADER_LENGTH + 2), baud_) + DATA_REPLY_MARGIN;
        for (std::uint32_t sequence = 0; sequence < blocks; ++sequence) {
            const std::uint32_t address = run.address + sequence * BLOCK_SIZE;
            std::vector<std::uint8_t> header;
            // Sequence numbers start again at 0 for each run, as each has its own FLASH_BEGIN.
            append_words(header, {BLOCK_SIZE, sequence, 0, 0});
            std::copy(header.begin(), header.end(), data.begin());
            // The file is addressed from the image's start, not from the flash address.
            file.read(address - image.offset, block);
            // Bytes past the end of the run belong to stretches that are already right.
            const std::uint32_t in_run = std::min(BLOCK_SIZE, run.address + run.size - address);
            // In a run of 2500 bytes the third block keeps 452 bytes and pads 572. Programming
            // 0xFF clears no bits in NOR flash, so the padding leaves the content there unchanged.
            std::fill(block.begin() + in_run, block.end(), 0xFF);
            // The checksum covers the block alone, not the 16 header bytes.
            loader_.command(opcode::FLASH_DATA, data, block_checksum(block), timeout, ATTEMPTS,
                            "Écriture de " + image.name + " à " + hex_address(address));
            done += in_run;
            progress_.advance_bar(done);
        }
    }

    void verify(const Image& image) {
        std::string digest;
        // A digest damaged on the way can still look well formed, so a mismatch is asked again
        // before it counts as a failure.
        for (int ask = 0; ask < MD5_ASKS; ++ask) {
            digest = chip_md5(image.offset, image.size, "Vérification de " + image.name);
            if (digest == image.md5) {
                progress_.step("  Vérification : contenu identique au fichier.");
                return;
            }
        }
        throw FlashError("La vérification de " + image.name + " a échoué : la mémoire flash à " +
                         hex_address(image.offset) + " ne contient pas le fichier (MD5 lu " + digest + ", attendu " +
                         image.md5 + ").");
    }

    RomLoader loader_;
    SerialLine& line_;
    std::string port_;
    Progress& progress_;
    // Set by connect and read again by restart, which asks the user to press the button when it is
    // false.
    bool modem_lines_ = false;
    unsigned baud_ = ROM_BAUD;
};

}  // namespace

void run_session(SerialLine& line, const std::string& port, unsigned baud, const std::vector<Image>& images,
                 Progress& progress) {
    Session session(line, port, progress);
    session.connect();
    session.identify();
    session.change_baud(baud);
    session.attach_flash(images);
    for (const Image& image : images) session.write(image);
    session.restart();
}

}  // namespace esprom
