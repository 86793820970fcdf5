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

// "Vérification de « x »" as it reads inside a sentence.
std::string lower_first(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

}  // namespace

// The hash takes the chip about 8 s a MB: its reply is waited for once, with
// a sign of life, as an erase's is. A chip that then still answers a register
// read lost the reply, and is asked once more; one that does not has gone.
std::string Session::chip_md5(std::uint32_t address, std::uint32_t size, const std::string& what) {
    const auto timeout = std::max(settings_.least_md5_timeout,
                                  std::chrono::microseconds(static_cast<std::int64_t>(settings_.md5_seconds_per_mb * size)));
    const std::vector<std::uint8_t> data = words({address, size, 0, 0});
    std::string last_problem = "la carte ne répond pas";
    bool line_to_blame = true;
    bool reply_lost_once = false;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        if (attempt > 0) trace_.event("retry SPI_FLASH_MD5, attempt " + std::to_string(attempt + 1));
        loader_.send(opcode::SPI_FLASH_MD5, data);
        const Received received = await_slow_reply(opcode::SPI_FLASH_MD5, timeout, what);
        if (received.outcome == Outcome::timeout) {
            trace_.event("time-out SPI_FLASH_MD5 after " +
                         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(2 * timeout).count()) + " ms");
            if (reply_lost_once || !answers_now()) {
                throw FlashError(chip_stopped("la " + lower_first(what) + " à " + hex_address(address)));
            }
            reply_lost_once = true;
            loader_.drain();
            continue;
        }
        if (received.outcome == Outcome::garbled) {
            last_problem = "réponse de la carte illisible";
        } else if (received.reply->status() != 0) {
            const std::uint8_t code = received.reply->error();
            last_problem = "la carte signale une erreur : " + rom_error_text(code);
            line_to_blame = line_to_blame && code == ROM_BAD_CHECKSUM;
        } else if (!is_digest(received.reply->output())) {
            last_problem = "réponse de la carte illisible";
        } else {
            std::string digest(received.reply->output().begin(), received.reply->output().end());
            std::transform(digest.begin(), digest.end(), digest.begin(), [](unsigned char c) { return std::tolower(c); });
            return digest;
        }
        loader_.drain();
    }
    const std::string message = what + " : " + last_problem + ".";
    if (line_to_blame) throw LinkError(message);
    throw FlashError(message);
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
