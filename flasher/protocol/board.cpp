// What the board is: its chip, its MAC address, its flash.
#include "flasher/protocol/stages.hpp"

#include <algorithm>
#include <cstdio>

namespace esprom {
namespace {

using namespace stage;

constexpr int IDENTIFY_ASKS = 4;
constexpr std::uint32_t MAC_WORD1_REGISTER = 0x3FF5A004;
constexpr std::uint32_t MAC_WORD2_REGISTER = 0x3FF5A008;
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
    const std::uint32_t word1 = read_register(MAC_WORD1_REGISTER, "Lecture de l'adresse MAC");
    const std::uint32_t word2 = read_register(MAC_WORD2_REGISTER, "Lecture de l'adresse MAC");
    std::array<char, 32> mac{};
    std::snprintf(mac.data(), mac.size(), "%02x:%02x:%02x:%02x:%02x:%02x", (word2 >> 8) & 0xFF, word2 & 0xFF,
                  word1 >> 24, (word1 >> 16) & 0xFF, (word1 >> 8) & 0xFF, word1 & 0xFF);
    progress_.identified(mac.data());
    progress_.step(std::string("Puce détectée : ESP32 (adresse MAC ") + mac.data() + ")");
}

void Session::attach_flash(const std::vector<Image>& images) {
    loader_.command(opcode::SPI_ATTACH, words({0, 0}), rules(COMMAND_TIMEOUT), "Accès à la mémoire flash");
    std::uint64_t flash_size = SMALLEST_FLASH;
    for (const Image& image : images) {
        while (flash_size < image.end()) flash_size *= 2;
    }
    loader_.command(opcode::SPI_SET_PARAMS,
                    words({0, static_cast<std::uint32_t>(flash_size), FLASH_BLOCK, SECTOR_SIZE, FLASH_PAGE, STATUS_MASK}),
                    rules(COMMAND_TIMEOUT), "Réglage de la mémoire flash");
}

// Reads a register; the time its reply took beyond the line's own tells
// whether the adapter holds replies back.
std::uint32_t Session::read_register(std::uint32_t address, const std::string& what) {
    const auto sent = Clock::now();
    const std::uint32_t value = loader_.command(opcode::READ_REG, words({address}), rules(COMMAND_TIMEOUT), what).value;
    const auto late = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent) -
                      wire_time(REGISTER_READ_WIRE_BYTES, baud_);
    if (!least_reply_delay_ || late < *least_reply_delay_) least_reply_delay_ = late;
    return value;
}

}  // namespace esprom
