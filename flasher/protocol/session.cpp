#include "flasher/protocol/session.hpp"

#include "flasher/flash_error.hpp"
#include "flasher/protocol/rom_loader.hpp"

#include <algorithm>
#include <array>
#include <optional>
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
constexpr std::array<std::chrono::milliseconds, 2> BOOT_PIN_HOLDS = {50ms, 500ms};
constexpr auto BAUD_SETTLE = 50ms;
constexpr auto BAUD_PROBE_TIMEOUT = 300ms;
constexpr int BAUD_PROBES = 3;
// Where the requested speed does not hold, these are tried in turn.
constexpr std::array<unsigned, 2> SLOWER_BAUDS = {230400, ROM_BAUD};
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
constexpr int IDENTIFY_ASKS = 4;
// A register read's reply that comes this much later than the line needs
// has been held by the USB adapter (an FTDI latency timer, 16 ms by default).
constexpr auto HELD_REPLY = 10ms;
// A register read and its reply on the wire: C0, 8-byte header, one word, C0; each way.
constexpr std::size_t REGISTER_READ_WIRE_BYTES = 2 * (2 + HEADER_LENGTH + 4);

// The chip.
constexpr std::uint32_t CHIP_DETECT_REGISTER = 0x40001000;
constexpr std::uint32_t ESP32_MAGIC = 0x00F01D83;
constexpr std::uint32_t MAC_WORD1_REGISTER = 0x3FF5A004;
constexpr std::uint32_t MAC_WORD2_REGISTER = 0x3FF5A008;
constexpr std::uint32_t BLOCK_SIZE = 0x400;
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
    "Maintenez le bouton BOOT de la carte, appuyez brièvement sur EN/RESET, relâchez BOOT, puis relancez le programme.";
const std::string ONLY_ESP32 = "ce programme ne flashe que l'ESP32 d'origine.";
const std::string PRESS_RESET_ADVICE = "Appuyez sur le bouton EN/RESET de la carte pour la redémarrer.";
const std::string MEMORY_UNTOUCHED = "La mémoire de la carte n'a pas été modifiée.";
const std::string MEMORY_PARTLY_REWRITTEN =
    "La mémoire de la carte a été réécrite en partie : relancez le téléversement avant d'utiliser la carte.";

std::chrono::microseconds scaled_timeout(double seconds_per_mb, std::uint64_t bytes) {
    const double seconds = std::max(3.0, seconds_per_mb * static_cast<double>(bytes) / 1e6);
    return std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6));
}

CommandRules rules(std::chrono::microseconds timeout, bool slow_work = false) {
    return CommandRules{.timeout = timeout, .attempts = ATTEMPTS, .slow_work = slow_work};
}

// The next speed to try below `baud`, if any.
std::optional<unsigned> slower_than(unsigned baud) {
    for (const unsigned slower : SLOWER_BAUDS) {
        if (slower < baud) return slower;
    }
    return std::nullopt;
}

std::chrono::microseconds wire_time(std::size_t bytes, unsigned baud) {
    return std::chrono::microseconds(static_cast<std::int64_t>(bytes) * 10 * 1'000'000 / baud);
}

std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> values) {
    std::vector<std::uint8_t> data;
    append_words(data, values);
    return data;
}

// "Maintenez..." as it reads inside a sentence: "maintenez...".
std::string lower_first(const std::string& sentence) {
    std::string lowered = sentence;
    if (!lowered.empty() && lowered[0] >= 'A' && lowered[0] <= 'Z') lowered[0] = static_cast<char>(lowered[0] - 'A' + 'a');
    return lowered;
}

std::string kib(std::uint64_t bytes) { return group_digits((bytes + 1023) / 1024) + " Kio"; }

// The boot messages of a chip that started its firmware instead of the loader.
bool looks_like_normal_boot(const std::string& text) {
    if (text.find("SPI_FAST_FLASH_BOOT") != std::string::npos) return true;
    const auto at = text.find("boot:0x");
    if (at == std::string::npos) return false;
    const unsigned strap = static_cast<unsigned>(std::strtoul(text.c_str() + at + 7, nullptr, 16));
    return (strap & 0x10) != 0;
}

class Session {
public:
    Session(SerialLine& line, const std::string& port, Progress& progress, Trace& trace)
        : loader_(line, trace), line_(line), port_(port), progress_(progress), trace_(trace) {}

    void connect() {
        progress_.begin_wait("Connexion à la carte sur " + in_quotes(port_) + "...");
        modem_lines_ = set_lines(false, false);
        if (!modem_lines_) trace_.event("no modem lines: no reset, sync only");
        if (!sync_within(CONNECT_TIMEOUT)) {
            progress_.end_wait();
            throw FlashError(no_answer_message());
        }
        connected_ = true;
        progress_.end_wait();
    }

    void identify() {
        const std::string what = "Identification de la puce";
        std::uint32_t magic = read_register(CHIP_DETECT_REGISTER, what);
        // A damaged reply can carry a wrong value: another chip is only taken
        // for one when it gives the same answer twice in a row.
        for (int ask = 1; magic != ESP32_MAGIC; ++ask) {
            if (ask == IDENTIFY_ASKS) throw FlashError(what + " : réponse de la carte illisible.");
            const std::uint32_t again = read_register(CHIP_DETECT_REGISTER, what);
            if (again == magic) break;
            magic = again;
        }
        if (magic != ESP32_MAGIC) throw FlashError(wrong_chip_message(magic));
        const std::uint32_t word1 = read_register(MAC_WORD1_REGISTER, "Lecture de l'adresse MAC");
        const std::uint32_t word2 = read_register(MAC_WORD2_REGISTER, "Lecture de l'adresse MAC");
        std::array<char, 32> mac{};
        std::snprintf(mac.data(), mac.size(), "%02x:%02x:%02x:%02x:%02x:%02x", (word2 >> 8) & 0xFF, word2 & 0xFF,
                      word1 >> 24, (word1 >> 16) & 0xFF, (word1 >> 8) & 0xFF, word1 & 0xFF);
        progress_.identified(mac.data());
        progress_.step(std::string("Puce détectée : ESP32 (adresse MAC ") + mac.data() + ")");
    }

    // Switches both ends to `baud` and checks that the chip answers there.
    // Throws LinkError when it does not.
    void change_baud(unsigned baud) {
        if (baud != ROM_BAUD) {
            for (int attempt = 0;; ++attempt) {
                loader_.send(opcode::CHANGE_BAUDRATE, words({baud, 0}));
                const Received received = loader_.receive(opcode::CHANGE_BAUDRATE, COMMAND_TIMEOUT);
                const bool confirmed = received.outcome == Outcome::reply && received.reply->status() == 0;
                switch_host(baud);
                if (answers_now()) break;
                // The chip took the new speed, but nothing gets through at it.
                if (confirmed) throw LinkError(speed_failure(baud));
                // Without a readable answer the chip may still be at the old speed.
                switch_host(ROM_BAUD);
                if (attempt + 1 == ATTEMPTS) throw LinkError(speed_failure(baud));
            }
        }
        baud_ = baud;
        progress_.step("Vitesse : " + std::to_string(baud) + " bauds");
    }

    // After a failure at a high speed: the chip reset into its loader again,
    // both ends back at the loader's speed. False without modem lines.
    bool reconnect_at_rom_speed() {
        if (!modem_lines_) return false;
        switch_host(ROM_BAUD);
        baud_ = ROM_BAUD;
        progress_.begin_wait("Nouvelle connexion à la carte...");
        const bool answered = sync_within(CONNECT_TIMEOUT);
        progress_.end_wait();
        return answered;
    }

    // Once, when every register read's reply came late: what it costs and
    // what the user can do about it. The flashing goes on.
    void tell_held_replies() {
        if (!least_reply_delay_ || *least_reply_delay_ < HELD_REPLY || told_held_replies_) return;
        told_held_replies_ = true;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*least_reply_delay_).count();
        trace_.event("replies held " + std::to_string(ms) + " ms");
        progress_.step("Les réponses de la carte arrivent avec " + group_digits(static_cast<std::uint64_t>(ms)) +
                       " ms de retard : l'adaptateur USB les retient, ce qui rallonge l'écriture. " +
                       latency_advice(port_));
    }

    bool has_modem_lines() const { return modem_lines_; }
    bool connected() const { return connected_; }
    bool erased() const { return erased_; }

    // A failed session leaves the board running: restarted where the modem
    // lines allow it. Never throws.
    void restart_after_failure() noexcept {
        if (!modem_lines_) return;
        try {
            hard_reset();
        } catch (...) {
            // The port may be gone; there is nothing left to restart.
        }
    }

    void attach_flash(const std::vector<Image>& images) {
        loader_.command(opcode::SPI_ATTACH, words({0, 0}), rules(COMMAND_TIMEOUT), "Accès à la mémoire flash");
        std::uint64_t flash_size = SMALLEST_FLASH;
        for (const Image& image : images) {
            while (flash_size < image.end()) flash_size *= 2;
        }
        loader_.command(opcode::SPI_SET_PARAMS,
                        words({0, static_cast<std::uint32_t>(flash_size), FLASH_BLOCK, SECTOR_SIZE, FLASH_PAGE, STATUS_MASK}),
                        rules(COMMAND_TIMEOUT), "Réglage de la mémoire flash");
    }

    void write(const Image& image) {
        progress_.image(image.name);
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
        verify(image);
    }

    void restart() {
        if (!modem_lines_) {
            progress_.step("Appuyez sur le bouton EN/RESET de la carte pour lancer le nouveau programme.");
            return;
        }
        progress_.step("Redémarrage de la carte...");
        hard_reset();
    }

private:
    struct Run {
        std::uint32_t address;
        std::uint32_t size;
    };

    // Resets the board into its loader (where the port has modem lines) and
    // syncs, round after round, until the chip answers or the time is up.
    bool sync_within(std::chrono::milliseconds limit) {
        const auto give_up = Clock::now() + limit;
        for (std::size_t round = 0; Clock::now() < give_up; ++round) {
            if (modem_lines_) reset_into_loader(BOOT_PIN_HOLDS[round % BOOT_PIN_HOLDS.size()]);
            for (int attempt = 0; attempt < SYNCS_PER_ROUND && Clock::now() < give_up; ++attempt) {
                progress_.still_waiting();
                if (sync()) return true;
            }
        }
        return false;
    }

    std::string no_answer_message() const {
        if (looks_like_normal_boot(loader_.text_outside_frames())) {
            return "La carte a démarré son programme au lieu de passer en mode téléchargement. " + HOLD_BOOT_ADVICE;
        }
        if (!line_.is_usb_adapter()) {
            return "Le port " + in_quotes(port_) +
                   " n'est pas un adaptateur USB : la carte n'est sans doute pas branchée, ou pas reconnue (câble qui "
                   "ne fait que l'alimentation, pilote de l'adaptateur manquant). Si elle est bien reliée à ce port : " +
                   lower_first(HOLD_BOOT_ADVICE);
        }
        return "La carte ne répond pas sur " + in_quotes(port_) + ". " + HOLD_BOOT_ADVICE;
    }

    // EN held low, then released with IO0 high: the chip starts its application.
    void hard_reset() {
        set_lines(false, true);
        std::this_thread::sleep_for(HARD_RESET_HOLD);
        set_lines(false, false);
    }

    bool set_lines(bool dtr, bool rts) {
        trace_.event(std::string("lines DTR=") + (dtr ? "1" : "0") + " RTS=" + (rts ? "1" : "0"));
        return line_.set_modem_lines(dtr, rts);
    }

    // The classic auto-reset: EN low, then GPIO0 low while EN rises, then GPIO0 released.
    void reset_into_loader(std::chrono::milliseconds boot_pin_hold) {
        set_lines(false, true);
        std::this_thread::sleep_for(RESET_HOLD);
        set_lines(true, false);
        std::this_thread::sleep_for(boot_pin_hold);
        set_lines(false, false);
    }

    bool sync() {
        std::vector<std::uint8_t> payload = {0x07, 0x07, 0x12, 0x20};
        payload.resize(36, 0x55);
        loader_.send(opcode::SYNC, payload);
        const auto until = Clock::now() + SYNC_TIMEOUT;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
            if (left.count() <= 0) return false;
            const Received received = loader_.receive(opcode::SYNC, left);
            if (received.outcome == Outcome::timeout) {
                trace_.event("time-out SYNC");
                return false;
            }
            if (received.outcome == Outcome::reply && received.reply->status() == 0) return true;
        }
    }

    // Reads a register; the time its reply took beyond the line's own tells
    // whether the adapter holds replies back.
    std::uint32_t read_register(std::uint32_t address, const std::string& what) {
        const auto sent = Clock::now();
        const std::uint32_t value = loader_.command(opcode::READ_REG, words({address}), rules(COMMAND_TIMEOUT), what).value;
        const auto late = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent) -
                          wire_time(REGISTER_READ_WIRE_BYTES, baud_);
        if (!least_reply_delay_ || late < *least_reply_delay_) least_reply_delay_ = late;
        return value;
    }

    static std::string wrong_chip_message(std::uint32_t magic) {
        const auto known = std::find_if(OTHER_CHIPS.begin(), OTHER_CHIPS.end(),
                                        [&](const OtherChip& chip) { return chip.magic == magic; });
        if (known != OTHER_CHIPS.end()) {
            return std::string("La puce de cette carte est un ") + known->name + " : " + ONLY_ESP32;
        }
        return "La puce de cette carte n'est pas un ESP32 (identifiant de puce " + hex_address(magic) + ") : " +
               ONLY_ESP32;
    }

    static std::string speed_failure(unsigned baud) {
        return "Passage à " + std::to_string(baud) + " bauds impossible : la carte ne répond plus à cette vitesse.";
    }

    void switch_host(unsigned baud) {
        trace_.event("speed " + std::to_string(baud));
        line_.set_baud(baud);
        std::this_thread::sleep_for(BAUD_SETTLE);
        loader_.reset_input();
    }

    bool answers_now() {
        for (int probe = 0; probe < BAUD_PROBES; ++probe) {
            loader_.send(opcode::READ_REG, words({CHIP_DETECT_REGISTER}));
            const Received received = loader_.receive(opcode::READ_REG, BAUD_PROBE_TIMEOUT);
            if (received.outcome == Outcome::reply && received.reply->status() == 0) return true;
        }
        return false;
    }

    std::string chip_md5(std::uint32_t address, std::uint32_t size, const std::string& what) {
        CommandRules md5_rules = rules(scaled_timeout(MD5_SECONDS_PER_MB, size), true);
        md5_rules.acceptable = [](const Reply& candidate) {
            const auto digest = candidate.output();
            return digest.size() == MD5_HEX_LENGTH &&
                   std::all_of(digest.begin(), digest.end(), [](std::uint8_t c) { return std::isxdigit(c) != 0; });
        };
        const Reply reply = loader_.command(opcode::SPI_FLASH_MD5, words({address, size, 0, 0}), md5_rules, what);
        std::string digest(reply.output().begin(), reply.output().end());
        std::transform(digest.begin(), digest.end(), digest.begin(), [](unsigned char c) { return std::tolower(c); });
        return digest;
    }

    // The stretches whose content differs from the file, joined where they touch.
    std::vector<Run> runs_to_write(const Image& image) {
        std::vector<Run> runs;
        for (const Stretch& stretch : image.stretches) {
            if (chip_md5(stretch.address, stretch.size, "Comparaison de " + in_quotes(image.name)) == stretch.md5) continue;
            if (!runs.empty() && runs.back().address + runs.back().size == stretch.address) {
                runs.back().size += stretch.size;
            } else {
                runs.push_back({stretch.address, stretch.size});
            }
        }
        return runs;
    }

    void write_run(const Image& image, ImageFile& file, const Run& run, std::uint64_t& done) {
        const std::uint32_t blocks = (run.size + BLOCK_SIZE - 1) / BLOCK_SIZE;
        // From here on the board's memory is no longer what it was, whatever the reply.
        erased_ = true;
        loader_.command(opcode::FLASH_BEGIN, words({run.size, blocks, BLOCK_SIZE, run.address}),
                        rules(scaled_timeout(ERASE_SECONDS_PER_MB, run.size), true),
                        "Effacement de " + in_quotes(image.name) + " à " + hex_address(run.address));
        std::vector<std::uint8_t> data(DATA_HEADER + BLOCK_SIZE);
        const auto block = std::span(data).subspan(DATA_HEADER);
        const CommandRules data_rules = rules(wire_time(2 * (data.size() + HEADER_LENGTH + 2), baud_) + DATA_REPLY_MARGIN);
        for (std::uint32_t sequence = 0; sequence < blocks; ++sequence) {
            const std::uint32_t address = run.address + sequence * BLOCK_SIZE;
            std::vector<std::uint8_t> header;
            append_words(header, {BLOCK_SIZE, sequence, 0, 0});
            std::copy(header.begin(), header.end(), data.begin());
            file.read(address - image.offset, block);
            // Bytes past the end of the run belong to stretches that are already right.
            const std::uint32_t in_run = std::min(BLOCK_SIZE, run.address + run.size - address);
            std::fill(block.begin() + in_run, block.end(), 0xFF);
            loader_.command(opcode::FLASH_DATA, data, data_rules, "Écriture de " + in_quotes(image.name) + " à " + hex_address(address),
                            block_checksum(block));
            done += in_run;
            progress_.advance_bar(done);
        }
    }

    void verify(const Image& image) {
        std::string digest;
        for (int ask = 0; ask < MD5_ASKS; ++ask) {
            digest = chip_md5(image.offset, image.size, "Vérification de " + in_quotes(image.name));
            if (digest == image.md5) {
                progress_.step("  Vérification : contenu identique au fichier.");
                return;
            }
        }
        throw FlashError("La vérification de " + in_quotes(image.name) + " a échoué : la mémoire flash à " +
                         hex_address(image.offset) + " ne contient pas le fichier (MD5 lu " + digest + ", attendu " +
                         image.md5 + ").");
    }

    RomLoader loader_;
    SerialLine& line_;
    std::string port_;
    Progress& progress_;
    Trace& trace_;
    std::optional<std::chrono::microseconds> least_reply_delay_;
    bool told_held_replies_ = false;
    bool modem_lines_ = false;
    bool connected_ = false;
    bool erased_ = false;
    unsigned baud_ = ROM_BAUD;
};

// The failure's message, then what the user needs to know of the board.
FlashError failure_told(const FlashError& error, const Session& session) {
    std::string message = error.what();
    // A board left in its loader looks dead until it is restarted; an
    // unplugged one starts afresh when plugged in again.
    const bool unplugged = dynamic_cast<const PortGoneError*>(&error) != nullptr;
    if (session.connected() && !session.has_modem_lines() && !unplugged) message += "\n" + PRESS_RESET_ADVICE;
    message += "\n" + (session.erased() ? MEMORY_PARTLY_REWRITTEN : MEMORY_UNTOUCHED);
    return FlashError(message);
}

}  // namespace

void run_session(SerialLine& line, const std::string& port, unsigned baud, const std::vector<Image>& images,
                 Progress& progress, Trace& trace) {
    Session session(line, port, progress, trace);
    try {
        session.connect();
        session.identify();
        std::size_t verified = 0;
        for (unsigned speed = baud;;) {
            try {
                session.change_baud(speed);
                session.attach_flash(images);
                session.tell_held_replies();
                for (; verified < images.size(); ++verified) session.write(images[verified]);
                break;
            } catch (const LinkError& error) {
                // Written and verified images stay as they are; of the image
                // under way, the stretches already right are skipped.
                const auto slower = slower_than(speed);
                if (speed == ROM_BAUD || !slower) throw;
                if (!session.has_modem_lines()) {
                    throw FlashError(std::string(error.what()) + " La liaison ne tient pas " + std::to_string(speed) +
                                     " bauds. " + HOLD_BOOT_ADVICE);
                }
                progress.step("La liaison ne tient pas " + std::to_string(speed) + " bauds : écriture à " +
                              std::to_string(*slower) + " bauds, plus lente.");
                if (!session.reconnect_at_rom_speed()) throw;
                speed = *slower;
            }
        }
        session.restart();
        trace.event("done");
    } catch (const FlashError& error) {
        trace.event(std::string("failed: ") + error.what());
        session.restart_after_failure();
        throw failure_told(error, session);
    }
}

FlashError board_untouched(const FlashError& error) {
    return FlashError(std::string(error.what()) + "\n" + MEMORY_UNTOUCHED);
}

}  // namespace esprom
