// The connection: the board reset into its loader, sync, the speed switch,
// and the restart at the end.
#include "flasher/protocol/stages.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace esprom {
namespace {

using namespace stage;

constexpr auto CONNECT_TIMEOUT = 10s;
constexpr auto SYNC_TIMEOUT = 100ms;
// The loader hears nothing for about 0.6 s after a reset: a round's syncs
// outlast that.
constexpr int SYNCS_PER_ROUND = 8;
constexpr auto RESET_HOLD = 100ms;
constexpr std::array<std::chrono::milliseconds, 2> BOOT_PIN_HOLDS = {50ms, 500ms};
constexpr auto BAUD_SETTLE = 50ms;
constexpr auto BAUD_PROBE_TIMEOUT = 300ms;
constexpr int BAUD_PROBES = 3;
constexpr auto HARD_RESET_HOLD = 100ms;
// After the restart pulse, the ROM prints its boot text within milliseconds
// (EN's capacitor adds a few): this long without it, the pulse did nothing.
constexpr auto RESTART_WATCH = 500ms;
constexpr auto RESTART_READ = 20ms;
// A register read's reply that comes this much later than the line needs
// has been held by the USB adapter (an FTDI latency timer, 16 ms by default).
constexpr auto HELD_REPLY = 10ms;
constexpr std::uint32_t ESP8266_MAGIC = 0xFFF0C101;
constexpr int MAGIC_ASKS = 3;

// "Maintenez..." as it reads inside a sentence: "maintenez...".
std::string lower_first(const std::string& sentence) {
    std::string lowered = sentence;
    if (!lowered.empty() && lowered[0] >= 'A' && lowered[0] <= 'Z') lowered[0] = static_cast<char>(lowered[0] - 'A' + 'a');
    return lowered;
}

// The ROM's boot text ("rst:0x1 (POWERON_RESET),boot:0x3 (...)"): the chip
// has just been reset, whatever it started then.
bool shows_a_reset(const std::string& text) {
    const auto reset = text.find("rst:0x");
    return reset != std::string::npos && text.find("boot:0x", reset) != std::string::npos;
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
    // A chip that answers before any pulse is in its loader already: that it
    // answers after one then proves nothing of the lines.
    answered_before_reset_ = modem_lines_ && sync();
    if (!sync_within(CONNECT_TIMEOUT)) {
        progress_.end_wait();
        throw FlashError(no_answer_message());
    }
    connected_ = true;
    progress_.end_wait();
    if (modem_lines_ && !reset_seen_) trace_.event("reset not seen: the modem lines reach nothing, no reset from now on");
}

void Session::change_baud(unsigned baud) {
    if (baud != baud_) {
        check_host_speed(baud);
        for (int attempt = 0;; ++attempt) {
            loader_.send(opcode::CHANGE_BAUDRATE, words({baud, 0}));
            const Received received = loader_.receive(opcode::CHANGE_BAUDRATE, COMMAND_TIMEOUT);
            const bool confirmed = received.outcome == Outcome::reply && received.reply->status() == 0;
            switch_host(baud);
            if (answers_now()) break;
            // The chip took the new speed, but nothing gets through at it.
            if (confirmed) throw LinkError(speed_failure(baud));
            // Without a readable answer the chip may still be at the old speed.
            switch_host(baud_);
            if (attempt + 1 == ATTEMPTS) throw LinkError(speed_failure(baud));
        }
    }
    baud_ = baud;
    progress_.step("Vitesse : " + std::to_string(baud) + " bauds");
}

// The host's driver is asked for the speed before the chip is: a speed it
// refuses, or sets otherwise, is one the chip must not be sent to.
void Session::check_host_speed(unsigned baud) {
    try {
        line_.set_baud(baud);
    } catch (const PortGoneError&) {
        throw;
    } catch (const FlashError& refused) {
        trace_.event("speed " + std::to_string(baud) + " refused by the host's driver");
        line_.set_baud(host_baud_);
        throw HostSpeedRefused(refused.what());
    }
    line_.set_baud(host_baud_);
}

bool Session::switch_down_to(unsigned slower) {
    std::vector<unsigned> tried;
    for (const unsigned at : {host_baud_, baud_, ROM_BAUD}) {
        if (std::find(tried.begin(), tried.end(), at) != tried.end()) continue;
        tried.push_back(at);
        try {
            switch_host(at);
            if (at != slower) {
                loader_.send(opcode::CHANGE_BAUDRATE, words({slower, 0}));
                static_cast<void>(loader_.receive(opcode::CHANGE_BAUDRATE, BAUD_PROBE_TIMEOUT));
                switch_host(slower);
            }
            if (answers_now()) {
                baud_ = slower;
                return true;
            }
        } catch (const PortGoneError&) {
            throw;
        } catch (const FlashError&) {
            // The host's driver refused one of these speeds: the next one, then.
        }
    }
    return false;
}

bool Session::reconnect_at_rom_speed() {
    if (!reset_seen_) return false;
    if (host_baud_ != ROM_BAUD) switch_host(ROM_BAUD);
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
        progress_.step(PRESS_RESET_TO_START);
        return;
    }
    progress_.step("Redémarrage de la carte...");
    // The chip's boot text comes at the loader's first speed.
    if (host_baud_ != ROM_BAUD) switch_host(ROM_BAUD);
    baud_ = ROM_BAUD;
    hard_reset();
    if (restart_seen()) {
        progress_.step("La carte a redémarré.");
        return;
    }
    trace_.event("restart not seen");
    progress_.step("La carte n'a pas redémarré d'elle-même. " + PRESS_RESET_TO_START);
}

// Resets the board into its loader (where the port has modem lines) and
// syncs, round after round, until the chip answers or the time is up. The
// reset is taken as done only when the chip shows it: its boot text after
// the pulse, or a first answer from a chip that did not answer before.
bool Session::sync_within(std::chrono::milliseconds limit) {
    const auto give_up = Clock::now() + limit;
    for (std::size_t round = 0; Clock::now() < give_up; ++round) {
        if (modem_lines_) reset_into_loader(BOOT_PIN_HOLDS[round % BOOT_PIN_HOLDS.size()]);
        // At least one sync after each pulse: it also reads what the chip printed.
        for (int attempt = 0; attempt < SYNCS_PER_ROUND && (attempt == 0 || Clock::now() < give_up); ++attempt) {
            progress_.still_waiting();
            if (!sync()) continue;
            if (modem_lines_ && !reset_seen_) {
                reset_seen_ = shows_a_reset(loader_.text_outside_frames()) || !answered_before_reset_;
                if (reset_seen_) trace_.event("reset seen");
            }
            return true;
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
    loader_.reset_input();
    set_lines(false, false);
}

// The boot text read within a short time of the restart pulse.
bool Session::restart_seen() {
    const auto give_up = Clock::now() + RESTART_WATCH;
    while (!shows_a_reset(loader_.text_outside_frames()) && Clock::now() < give_up) {
        // Frames (none are expected) are dropped; only the text matters.
        static_cast<void>(loader_.receive(opcode::SYNC, RESTART_READ));
    }
    return shows_a_reset(loader_.text_outside_frames());
}

bool Session::set_lines(bool dtr, bool rts) {
    trace_.event(std::string("lines DTR=") + (dtr ? "1" : "0") + " RTS=" + (rts ? "1" : "0"));
    return line_.set_modem_lines(dtr, rts);
}

// The classic auto-reset: EN low, then GPIO0 low while EN rises, then GPIO0
// released. What the chip printed before is forgotten while it is held in
// reset, so that the text read after the pulse is its answer to it.
void Session::reset_into_loader(std::chrono::milliseconds boot_pin_hold) {
    set_lines(false, true);
    std::this_thread::sleep_for(RESET_HOLD);
    loader_.reset_input();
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
        if (received.outcome == Outcome::garbled) {
            const auto short_reply = loader_.take_two_status_reply();
            if (short_reply && short_reply->opcode == opcode::SYNC && short_reply->status == 0) refuse_esp8266_if_so();
        }
    }
}

// Only an ESP8266's ROM answers with two status bytes: its chip-detect
// register confirms it, and the user is told which chip the board has. A
// chip whose register read comes back with the ESP32's four status bytes
// is an ESP32 after all: the sync goes on.
void Session::refuse_esp8266_if_so() {
    trace_.event("SYNC answered with two status bytes");
    const std::string not_flashed = " : ce programme ne flashe que l'ESP32 d'origine.";
    for (int ask = 0; ask < MAGIC_ASKS; ++ask) {
        loader_.send(opcode::READ_REG, words({CHIP_DETECT_REGISTER}));
        for (;;) {
            const Received received = loader_.receive(opcode::READ_REG, BAUD_PROBE_TIMEOUT);
            if (received.outcome == Outcome::reply) return;
            if (received.outcome == Outcome::timeout) break;
            const auto short_reply = loader_.take_two_status_reply();
            if (!short_reply || short_reply->opcode != opcode::READ_REG || short_reply->status != 0) continue;
            if (short_reply->value == ESP8266_MAGIC) throw FlashError("La puce de cette carte est un ESP8266" + not_flashed);
            throw FlashError("La puce de cette carte n'est pas un ESP32 (identifiant de puce " +
                             hex_address(short_reply->value) + ")" + not_flashed);
        }
    }
    // Unread, the register: the status length alone says ESP8266.
    throw FlashError("La puce de cette carte est un ESP8266" + not_flashed);
}

void Session::switch_host(unsigned baud) {
    trace_.event("speed " + std::to_string(baud));
    line_.set_baud(baud);
    host_baud_ = baud;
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
