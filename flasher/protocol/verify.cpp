// What the flash holds, from the chip's own MD5: before writing (what is
// already right) and after (the verification).
#include "flasher/protocol/stages.hpp"

#include <algorithm>
#include <cctype>

namespace esprom {
namespace {

using namespace stage;

constexpr int MD5_ASKS = 3;
constexpr std::size_t MD5_HEX_LENGTH = 32;

bool is_digest(std::span<const std::uint8_t> output) {
    return output.size() == MD5_HEX_LENGTH &&
           std::all_of(output.begin(), output.end(), [](std::uint8_t c) { return std::isxdigit(c) != 0; });
}

}  // namespace

// The hash takes the chip about 8 s a MB: its reply is waited for as an
// erase's is, and the command sent again after a reply lost while the chip
// still answers.
std::string Session::chip_md5(std::uint32_t address, std::uint32_t size, const std::string& what) {
    const SlowCommand command{
        .op = opcode::SPI_FLASH_MD5,
        .data = words({address, size, 0, 0}),
        .timeout = std::max(settings_.least_md5_timeout, per_mb(settings_.md5_seconds_per_mb, size)),
        .what = what,
        .during = "la " + lower_first(what) + " à " + hex_address(address),
        .acceptable = [](const Reply& reply) { return is_digest(reply.output()); }};
    const Reply reply = slow_command(command);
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
