// The order of a flashing: connect, identify, switch speed, write what
// differs, verify every region, restart the chip. Each stage has its file.
#include "flasher/protocol/session.hpp"

#include "flasher/protocol/stages.hpp"

namespace esprom {

namespace stage {

std::chrono::microseconds per_mb(double seconds_per_mb, std::uint64_t bytes) {
    return std::chrono::microseconds(static_cast<std::int64_t>(seconds_per_mb * static_cast<double>(bytes)));
}

std::string milliseconds_text(std::chrono::microseconds time) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(time).count()) + " ms";
}

std::string lower_first(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

CommandRules rules(std::chrono::microseconds timeout) {
    return CommandRules{.timeout = timeout, .attempts = ATTEMPTS};
}

std::chrono::microseconds wire_time(std::size_t bytes, unsigned baud) {
    return std::chrono::microseconds(static_cast<std::int64_t>(bytes) * 10 * 1'000'000 / baud);
}

std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> values) {
    std::vector<std::uint8_t> data;
    append_words(data, values);
    return data;
}

}  // namespace stage

namespace {

using namespace stage;

// Where the requested speed does not hold, these are tried in turn.
constexpr std::array<unsigned, 2> SLOWER_BAUDS = {230400, ROM_BAUD};

// The next speed to try below `baud`, if any.
std::optional<unsigned> slower_than(unsigned baud) {
    for (const unsigned slower : SLOWER_BAUDS) {
        if (slower < baud) return slower;
    }
    return std::nullopt;
}

// The failure's message, then what the user needs to know of the board.
FlashError failure_told(const FlashError& error, const Session& session) {
    std::string message = error.what();
    // A board left in its loader looks dead until it is restarted; an
    // unplugged one starts afresh when plugged in again.
    const bool unplugged = dynamic_cast<const PortGoneError*>(&error) != nullptr;
    if (session.connected() && !session.resets_board() && !unplugged) message += "\n" + PRESS_RESET_ADVICE;
    message += "\n" + (session.erased() ? MEMORY_PARTLY_REWRITTEN : MEMORY_UNTOUCHED);
    return FlashError(message);
}

}  // namespace

void run_session(SerialLine& line, const std::string& port, unsigned baud, const std::vector<Image>& images,
                 Progress& progress, Trace& trace, const WriteSettings& settings) {
    for (const std::uint32_t size : {settings.block_size, settings.piece_size}) {
        if (size == 0 || size > MAX_BLOCK_SIZE || size % 4 != 0) {
            throw FlashError("Erreur du programme : blocs de " + std::to_string(size) +
                             " octets, alors que le chargeur de la carte en prend au plus " +
                             std::to_string(MAX_BLOCK_SIZE) + ", par multiples de 4.\n" + MEMORY_UNTOUCHED);
        }
    }
    Session session(line, port, progress, trace);
    session.set_write_settings(settings);
    try {
        session.connect();
        session.identify();
        std::size_t verified = 0;
        for (unsigned speed = baud;;) {
            try {
                session.change_baud(speed);
                session.attach_flash(images);
                session.watch_outside(images);
                session.tell_held_replies();
                for (; verified < images.size(); ++verified) session.write(images[verified]);
                break;
            } catch (const LinkError& error) {
                // Written and verified images stay as they are; of the image
                // under way, the stretches already right are skipped.
                const auto slower = slower_than(speed);
                if (speed == ROM_BAUD || !slower) throw;
                const std::string slower_text = std::to_string(*slower) + " bauds, plus lente.";
                const std::string told = dynamic_cast<const HostSpeedRefused*>(&error) != nullptr
                                             ? std::string(error.what()) + " Écriture à " + slower_text
                                             : "La liaison ne tient pas " + std::to_string(speed) +
                                                   " bauds : écriture à " + slower_text;
                // A chip still in its loader is told the new speed where it
                // is; a reset, only when it no longer answers.
                if (session.switch_down_to(*slower)) {
                    progress.step(told);
                } else if (session.resets_board()) {
                    progress.step(told);
                    if (!session.reconnect_at_rom_speed()) throw;
                } else {
                    throw FlashError(std::string(error.what()) + " La liaison ne tient pas " + std::to_string(speed) +
                                     " bauds. " + HOLD_BOOT_ADVICE);
                }
                speed = *slower;
            }
        }
        session.tell_outside_changes();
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
