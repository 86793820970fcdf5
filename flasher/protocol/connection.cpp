// The connection: the board reset into its loader, sync, the speed switch,
// and the restart at the end.
#include "flasher/protocol/stages.hpp"

#include <cstdlib>
#include <thread>

namespace esprom {
namespace {

using namespace stage;

constexpr auto CONNECT_TIMEOUT = 10s;
constexpr auto SYNC_TIMEOUT = 100ms;
constexpr int SYNCS_PER_ROUND = 5;
constexpr auto RESET_HOLD = 100ms;
constexpr std::array<std::chrono::milliseconds, 2> BOOT_PIN_HOLDS = {50ms, 500ms};
constexpr auto BAUD_SETTLE = 50ms;
constexpr auto BAUD_PROBE_TIMEOUT = 300ms;
constexpr int BAUD_PROBES = 3;
constexpr auto HARD_RESET_HOLD = 100ms;
// A register read's reply that comes this much later than the line needs
// has been held by the USB adapter (an FTDI latency timer, 16 ms by default).
constexpr auto HELD_REPLY = 10ms;

// "Maintenez..." as it reads inside a sentence: "maintenez...".
std::string lower_first(const std::string& sentence) {
    std::string lowered = sentence;
    if (!lowered.empty() && lowered[0] >= 'A' && lowered[0] <= 'Z') lowered[0] = static_cast<char>(lowered[0] - 'A' + 'a');
    return lowered;
}

// The boot messages of a chip that started its firmware instead of the loader.
bool looks_like_normal_boot(const std::string& text) {
    if (text.find("SPI_FAST_FLASH_BOOT") != std::string::npos) return true;
    const auto at = text.find("boot:0x");
    if (at == std::string::npos) return false;
    const unsigned strap = static_cast<unsigned>(std::strtoul(text.c_str() + at + 7, nullptr, 16));
    return (strap & 0x10) != 0;
}

std::string speed_failure(unsigned baud) {
    return "Passage à " + std::to_string(baud) + " bauds impossible : la carte ne répond plus à cette vitesse.";
}

}  // namespace

void Session::connect() {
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

void Session::change_baud(unsigned baud) {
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

bool Session::reconnect_at_rom_speed() {
    if (!modem_lines_) return false;
    switch_host(ROM_BAUD);
    baud_ = ROM_BAUD;
    progress_.begin_wait("Nouvelle connexion à la carte...");
    const bool answered = sync_within(CONNECT_TIMEOUT);
    progress_.end_wait();
    return answered;
}

void Session::tell_held_replies() {
    if (!least_reply_delay_ || *least_reply_delay_ < HELD_REPLY || told_held_replies_) return;
    told_held_replies_ = true;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*least_reply_delay_).count();
    trace_.event("replies held " + std::to_string(ms) + " ms");
    progress_.step("Les réponses de la carte arrivent avec " + group_digits(static_cast<std::uint64_t>(ms)) +
                   " ms de retard : l'adaptateur USB les retient, ce qui rallonge l'écriture. " +
                   latency_advice(port_));
}

void Session::restart_after_failure() noexcept {
    if (!modem_lines_) return;
    try {
        hard_reset();
    } catch (...) {
        // The port may be gone; there is nothing left to restart.
    }
}

void Session::restart() {
    if (!modem_lines_) {
        progress_.step("Appuyez sur le bouton EN/RESET de la carte pour lancer le nouveau programme.");
        return;
    }
    progress_.step("Redémarrage de la carte...");
    hard_reset();
}

// Resets the board into its loader (where the port has modem lines) and
// syncs, round after round, until the chip answers or the time is up.
bool Session::sync_within(std::chrono::milliseconds limit) {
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

std::string Session::no_answer_message() const {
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
void Session::hard_reset() {
    set_lines(false, true);
    std::this_thread::sleep_for(HARD_RESET_HOLD);
    set_lines(false, false);
}

bool Session::set_lines(bool dtr, bool rts) {
    trace_.event(std::string("lines DTR=") + (dtr ? "1" : "0") + " RTS=" + (rts ? "1" : "0"));
    return line_.set_modem_lines(dtr, rts);
}

// The classic auto-reset: EN low, then GPIO0 low while EN rises, then GPIO0 released.
void Session::reset_into_loader(std::chrono::milliseconds boot_pin_hold) {
    set_lines(false, true);
    std::this_thread::sleep_for(RESET_HOLD);
    set_lines(true, false);
    std::this_thread::sleep_for(boot_pin_hold);
    set_lines(false, false);
}

bool Session::sync() {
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

void Session::switch_host(unsigned baud) {
    trace_.event("speed " + std::to_string(baud));
    line_.set_baud(baud);
    std::this_thread::sleep_for(BAUD_SETTLE);
    loader_.reset_input();
}

bool Session::answers_now() {
    for (int probe = 0; probe < BAUD_PROBES; ++probe) {
        loader_.send(opcode::READ_REG, words({CHIP_DETECT_REGISTER}));
        const Received received = loader_.receive(opcode::READ_REG, BAUD_PROBE_TIMEOUT);
        if (received.outcome == Outcome::reply && received.reply->status() == 0) return true;
    }
    return false;
}

}  // namespace esprom
