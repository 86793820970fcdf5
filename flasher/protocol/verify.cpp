// What the flash holds, from the chip's own MD5: before writing (what is
// already right) and after (the verification).
#include "flasher/protocol/stages.hpp"

#include <algorithm>
#include <cctype>

namespace esprom {
namespace {

using namespace stage;

constexpr double MD5_SECONDS_PER_MB = 8.0;
constexpr int MD5_ASKS = 3;
constexpr std::size_t MD5_HEX_LENGTH = 32;

}  // namespace

std::string Session::chip_md5(std::uint32_t address, std::uint32_t size, const std::string& what) {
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

void Session::verify(const Image& image) {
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

}  // namespace esprom
