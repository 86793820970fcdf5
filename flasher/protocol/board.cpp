// What the board is: its chip, its MAC address, its flash; checked against
// the files before anything is erased.
#include "flasher/protocol/stages.hpp"

#include "flasher/files/board_check.hpp"
#include "flasher/protocol/registers.hpp"

#include <algorithm>

namespace esprom {
namespace {

using namespace stage;

constexpr int IDENTIFY_ASKS = 4;
constexpr std::uint32_t ALL_BITS = 0xFFFFFFFF;
constexpr int AGREEING_PASSES_LIMIT = 4;
// What the chip is: eFuse BLOCK0 w0..w6, then the revision register.
constexpr std::array<std::uint32_t, 8> CHIP_WORDS = {reg::efuse_word(0), reg::efuse_word(1), reg::efuse_word(2),
                                                     reg::efuse_word(3), reg::efuse_word(4), reg::efuse_word(5),
                                                     reg::efuse_word(6), reg::APB_CTRL_DATE};
const std::string READING_CHIP = "Lecture des eFuses de la puce";
constexpr std::uint32_t SMALLEST_FLASH = 4 * 1024 * 1024;
constexpr std::uint32_t FLASH_BLOCK = 0x10000;
constexpr std::uint32_t FLASH_PAGE = 0x100;
constexpr std::uint32_t STATUS_MASK = 0xFFFF;
// A register read and its reply on the wire: C0, 8-byte header, one word, C0; each way.
constexpr std::size_t REGISTER_READ_WIRE_BYTES = 2 * (2 + HEADER_LENGTH + 4);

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

const std::string ONLY_ESP32 = "ce programme ne flashe que l'ESP32 d'origine.";

std::string wrong_chip_message(std::uint32_t magic) {
    const auto known = std::find_if(OTHER_CHIPS.begin(), OTHER_CHIPS.end(),
                                    [&](const OtherChip& chip) { return chip.magic == magic; });
    if (known != OTHER_CHIPS.end()) {
        return std::string("La puce de cette carte est un ") + known->name + " : " + ONLY_ESP32;
    }
    return "La puce de cette carte n'est pas un ESP32 (identifiant de puce " + hex_address(magic) + ") : " +
           ONLY_ESP32;
}

}  // namespace

void Session::identify() {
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
    // Read once here; read again before they refuse anything.
    std::vector<std::uint32_t> words;
    for (const std::uint32_t address : CHIP_WORDS) words.push_back(read_register(address, READING_CHIP));
    read_chip(std::move(words));
    progress_.identified(chip_->mac);
    progress_.step(chip_line(*chip_));
    // One step a line: a station shows each step on one line.
    const std::string notes = chip_notes(*chip_);
    for (std::size_t at = 0; at < notes.size();) {
        const std::size_t end = std::min(notes.find('\n', at), notes.size());
        progress_.step(std::string_view(notes).substr(at, end - at));
        at = end + 1;
    }
}

void Session::read_chip(std::vector<std::uint32_t> words) {
    EfuseWords efuse{};
    std::copy_n(words.begin(), efuse.size(), efuse.begin());
    chip_ = decode_chip(efuse, words.back());
    chip_words_ = std::move(words);
    progress_.described({.model = chip_->model, .revision = chip_->revision.text(), .flash_size = {}, .flash_maker = {}});
}

void Session::attach_flash(const std::vector<Image>& images) {
    if (!flash_) {
        // In-package flash is reached through the pins its eFuses give; when
        // those give no id, the default pins are tried; an in-package flash
        // without pin eFuses, on the pins such parts use.
        std::vector<std::uint32_t> pins;
        if (chip_->flash_pins) pins.push_back(*chip_->flash_pins);
        pins.push_back(0);
        if (!chip_->flash_pins && chip_->flash_in_package) pins.push_back(IN_PACKAGE_FLASH_PINS);
        FlashFacts flash;
        for (const std::uint32_t word : pins) {
            attach(word);
            flash = decode_flash_id(read_flash_id());
            if (flash.answered) break;
        }
        // Nothing answered: written on the pins the eFuses give, where the
        // ROM itself would look for the flash, else on the default ones.
        const std::uint32_t written_on = chip_->flash_pins.value_or(0);
        if (!flash.answered && attach_pins_ != written_on) attach(written_on);
        std::uint64_t assumed = SMALLEST_FLASH;
        for (const Image& image : images) {
            while (assumed < image.end()) assumed *= 2;
        }
        progress_.step(flash_line(flash, *chip_, assumed));
        const std::string note = unchecked_flash_size_note(images, *chip_, flash);
        if (!note.empty()) progress_.step(note);
        const auto describe = [&] {
            const auto package_flash = known_flash_size(flash, *chip_);
            progress_.described({.model = chip_->model,
                                 .revision = chip_->revision.text(),
                                 .flash_size = flash.answered && flash.capacity ? flash_size_text(*flash.capacity)
                                               : package_flash                 ? flash_size_text(*package_flash)
                                                                               : "",
                                 .flash_maker = flash.answered ? flash.maker : ""});
        };
        describe();
        try {
            check_against_board(images, *chip_, flash);
        } catch (const FlashError&) {
            // A damaged reply can carry a wrong value: the chip's words
            // refuse nothing before they have read the same twice.
            if (chip_words_confirmed_) throw;
            const std::vector<std::uint32_t> first = chip_words_;
            read_chip(read_registers_agreed(CHIP_WORDS, READING_CHIP, first));
            describe();
            chip_words_confirmed_ = true;
            if (chip_words_ == first) throw;
            trace_.event("chip words read differently: read again");
            progress_.step(chip_line(*chip_));
            check_against_board(images, *chip_, flash);
        }
        flash_ = flash;
        flash_size_ = board_flash_size(flash, *chip_, assumed);
    } else {
        attach(attach_pins_);
    }
    loader_.command(opcode::SPI_SET_PARAMS,
                    words({0, static_cast<std::uint32_t>(flash_size_), FLASH_BLOCK, SECTOR_SIZE, FLASH_PAGE, STATUS_MASK}),
                    rules(COMMAND_TIMEOUT), "Réglage de la mémoire flash");
}

void Session::attach(std::uint32_t pins) {
    loader_.command(opcode::SPI_ATTACH, words({pins, 0}), rules(COMMAND_TIMEOUT), "Accès à la mémoire flash");
    attach_pins_ = pins;
}

void Session::write_register(std::uint32_t address, std::uint32_t value, const std::string& what) {
    register_command(opcode::WRITE_REG, words({address, value, ALL_BITS, 0}), what);
}

// A damaged reply can carry a wrong value; what decides a refusal, or is
// written back into the chip, is read until it reads the same twice.
std::vector<std::uint32_t> Session::read_registers_agreed(std::span<const std::uint32_t> addresses, const std::string& what,
                                                          std::vector<std::uint32_t> first) {
    std::vector<std::uint32_t> last = std::move(first);
    for (int pass = 0; pass < AGREEING_PASSES_LIMIT; ++pass) {
        std::vector<std::uint32_t> values;
        for (const std::uint32_t address : addresses) values.push_back(read_register(address, what));
        if (values == last) return values;
        last = std::move(values);
    }
    throw LinkError(what + " : réponse de la carte illisible.");
}

// Reads a register; the time its reply took beyond the line's own tells
// whether the adapter holds replies back.
std::uint32_t Session::read_register(std::uint32_t address, const std::string& what) {
    return register_command(opcode::READ_REG, words({address}), what).value;
}

// A register read or write, sent again after a reply lost or damaged as often
// as a data block is. Its reply is waited for as long as the line's own time
// and a margin over how late the replies came lately, twice as long at each
// send after a time-out, up to the fixed time of a command.
Reply Session::register_command(std::uint8_t op, const std::vector<std::uint8_t>& data, const std::string& what) {
    // The command and its reply on the wire: C0, header, data or value and status, C0.
    const auto wire = wire_time(2 * (2 + HEADER_LENGTH) + data.size() + STATUS_LENGTH, baud_);
    CommandRules register_rules = rules(wire + command_delays_.margin(LEAST_COMMAND_MARGIN, COMMAND_TIMEOUT));
    register_rules.attempts = 1 + RESENDS;
    register_rules.longest = COMMAND_TIMEOUT;
    const auto sent = Clock::now();
    Reply reply = loader_.command(op, data, register_rules, what);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent);
    // Only a reply to the first send shows how late the line gives them.
    if (took > register_rules.timeout) return reply;
    const auto late = took - wire;
    command_delays_.seen(late);
    if (op == opcode::READ_REG) {
        const auto read_late = took - wire_time(REGISTER_READ_WIRE_BYTES, baud_);
        if (!least_reply_delay_ || read_late < *least_reply_delay_) least_reply_delay_ = read_late;
    }
    return reply;
}

}  // namespace esprom
