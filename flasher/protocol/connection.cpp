// The connection: the board reset into its loader, sync, the speed switch,
// and the restart at the end.
#include "flasher/protocol/stages.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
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

// The ROM's boot text ("rst:0x1 (POWERON_RESET),boot:0x3 (...)"): the chip
// has just been reset, whatever it started then.
bool shows_a_reset(const std::string& text) {
    const auto reset = text.find("rst:0x");
    return reset != std::string::npos && text.find("boot:0x", reset) != std::string::npos;
}

// The strapping pins the boot text gives ("boot:0x13"), bit 0x10 being GPIO0.
std::optional<unsigned> boot_strap(const std::string& text) {
    const auto at = text.find("boot:0x");
    if (at == std::string::npos) return std::nullopt;
    return static_cast<unsigned>(std::strtoul(text.c_str() + at + 7, nullptr, 16));
}

constexpr unsigned GPIO0_HIGH = 0x10;

// The boot messages of a chip that started its firmware instead of the loader.
bool looks_like_normal_boot(const std::string& text) {
    if (text.find("SPI_FAST_FLASH_BOOT") != std::string::npos) return true;
    const auto strap = boot_strap(text);
    return strap && (*strap & GPIO0_HIGH) != 0;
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
    answered_before_reset_ = modem_lines_ && sync(Clock::now() + CONNECT_TIMEOUT);
    if (!sync_within(CONNECT_TIMEOUT)) {
        progress_.end_wait();
        throw FlashError(no_answer_message());
    }
    // Not judged yet (a first answer late after a pulse): once more, now
    // that the chip answers, a pulse with a sync while EN is held low.
    if (modem_lines_ && !reset_seen_ && !lines_reach_nothing_ && !sync_within(CONNECT_TIMEOUT)) {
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
        for (int lost = 0;; ++lost) {
            loader_.send(opcode::CHANGE_BAUDRATE, words({baud, 0}));
            const Received received = loader_.receive(opcode::CHANGE_BAUDRATE, COMMAND_TIMEOUT);
            const bool confirmed = received.outcome == Outcome::reply && received.reply->status() == 0;
            switch_host(baud);
            if (answers_now()) break;
            // The chip took the new speed, but nothing gets through at it.
            if (confirmed) throw LinkError(speed_failure(baud));
            // Without a readable answer the chip may still be at the old
            // speed: asked there, and told again when it answers.
            switch_host(baud_);
            if (!answers_now() || lost == RESENDS) throw LinkError(speed_failure(baud));
            trace_.event("the chip still answers at " + std::to_string(baud_) + ": CHANGE_BAUDRATE sent again");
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
        progress_.restarted(RestartOutcome::not_restarted);
        return;
    }
    progress_.step("Redémarrage de la carte...");
    // The chip's boot text comes at the loader's first speed.
    if (host_baud_ != ROM_BAUD) switch_host(ROM_BAUD);
    baud_ = ROM_BAUD;
    hard_reset();
    RestartOutcome outcome = restart_seen();
    // A board that prints nothing when it starts (GPIO15 low) was seen reset
    // by these lines when it was put into its loader.
    if (outcome == RestartOutcome::not_restarted && reset_seen_) {
        trace_.event("restart not seen, the lines proven: restarted");
        outcome = RestartOutcome::restarted;
    }
    switch (outcome) {
    case RestartOutcome::restarted: progress_.step("La carte a redémarré."); break;
    case RestartOutcome::in_loader:
        trace_.event("restarted into the loader: GPIO0 held low");
        progress_.step(BOOT_STILL_HELD);
        break;
    case RestartOutcome::not_restarted:
        trace_.event("restart not seen");
        progress_.step("La carte n'a pas redémarré d'elle-même. " + PRESS_RESET_TO_START);
        break;
    }
    progress_.restarted(outcome);
}

// Resets the board into its loader (where the port has modem lines) and
// syncs, round after round, until the chip answers or the time is up. What
// the lines do is judged on the way (judge_reset).
bool Session::sync_within(std::chrono::milliseconds limit) {
    const auto give_up = Clock::now() + limit;
    for (std::size_t round = 0; Clock::now() < give_up; ++round) {
        const bool answered_while_held = modem_lines_ && reset_into_loader(BOOT_PIN_HOLDS[round % BOOT_PIN_HOLDS.size()]);
        // At least one sync after each pulse.
        for (int attempt = 0; attempt < SYNCS_PER_ROUND && (attempt == 0 || Clock::now() < give_up); ++attempt) {
            progress_.still_waiting();
            if (!sync(give_up)) continue;
            if (modem_lines_) judge_reset(answered_while_held, attempt == 0);
            answered_before_reset_ = true;
            return true;
        }
        answered_before_reset_ = false;
    }
    return false;
}

// A chip held in reset cannot answer: one that answers while EN is held low
// is not reached by the lines. One silent then and answering after was reset
// by them, when it answered just before the pulse too, or at once after it;
// a first answer that comes later may be the user's buttons: not judged.
void Session::judge_reset(bool answered_while_held, bool first_sync_after_pulse) {
    if (reset_seen_ || lines_reach_nothing_) return;
    if (answered_while_held) {
        lines_reach_nothing_ = true;
        trace_.event("answered while EN was held low: the modem lines do not reach EN, no reset from now on");
        return;
    }
    if (answered_before_reset_ || first_sync_after_pulse) {
        reset_seen_ = true;
        line_.lines_reset_board();
        trace_.event("reset seen");
    }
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

// What the chip printed within a short time of the restart pulse: its
// loader's boot text (GPIO0 low), any other text (its program's, or a 26 MHz
// board's boot text at 74880 bauds, unreadable here), or nothing.
RestartOutcome Session::restart_seen() {
    const auto give_up = Clock::now() + RESTART_WATCH;
    while (!shows_a_reset(loader_.text_outside_frames()) && Clock::now() < give_up) {
        // Frames (none are expected) are dropped; only the text matters.
        static_cast<void>(loader_.receive(opcode::SYNC, RESTART_READ));
    }
    const std::string& text = loader_.text_outside_frames();
    if (text.empty()) return RestartOutcome::not_restarted;
    const auto strap = boot_strap(text);
    if (shows_a_reset(text) && strap && (*strap & GPIO0_HIGH) == 0) return RestartOutcome::in_loader;
    return RestartOutcome::restarted;
}

bool Session::set_lines(bool dtr, bool rts) {
    trace_.event(std::string("lines DTR=") + (dtr ? "1" : "0") + " RTS=" + (rts ? "1" : "0"));
    return line_.set_modem_lines(dtr, rts);
}

// The classic auto-reset: EN low, then GPIO0 low while EN rises, then GPIO0
// released. While EN is held low, one sync: true when the chip answered it,
// which a chip held in reset cannot do. What the chip printed before is
// forgotten while it is held in reset, so that the text read after the pulse
// is its answer to it.
bool Session::reset_into_loader(std::chrono::milliseconds boot_pin_hold) {
    set_lines(false, true);
    const auto release = Clock::now() + RESET_HOLD;
    loader_.reset_input();
    const bool answered = sync(release);
    std::this_thread::sleep_until(release);
    loader_.reset_input();
    set_lines(true, false);
    std::this_thread::sleep_for(boot_pin_hold);
    set_lines(false, false);
    return answered;
}

bool Session::sync(Clock::time_point give_up) {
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
            if (short_reply && short_reply->opcode == opcode::SYNC && short_reply->status == 0) {
                return refuse_esp8266_if_so(give_up);
            }
        }
    }
}

// Only an ESP8266's ROM answers with two status bytes: its chip-detect
// register confirms it, and the user is told which chip the board has. A
// chip whose register read comes back with the ESP32's four status bytes and
// the ESP32's id is an ESP32 after all, and it has answered: true. Every
// read is waited for a fixed time however much noise comes meanwhile, and
// never past the connection's own limit (`give_up`); false when the register
// came back as another chip's with four status bytes, or past that limit.
bool Session::refuse_esp8266_if_so(Clock::time_point give_up) {
    trace_.event("SYNC answered with two status bytes");
    const std::string not_flashed = " : ce programme ne flashe que l'ESP32 d'origine.";
    for (int ask = 0; ask < MAGIC_ASKS && Clock::now() < give_up; ++ask) {
        loader_.send(opcode::READ_REG, words({CHIP_DETECT_REGISTER}));
        const auto until = std::min(Clock::now() + BAUD_PROBE_TIMEOUT, give_up);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
            if (left.count() <= 0) break;
            const Received received = loader_.receive(opcode::READ_REG, left);
            if (received.outcome == Outcome::timeout) break;
            if (received.outcome == Outcome::reply) {
                if (received.reply->status() == 0 && received.reply->value == ESP32_MAGIC) return true;
                if (received.reply->status() == 0) return false;
                continue;
            }
            const auto short_reply = loader_.take_two_status_reply();
            if (!short_reply || short_reply->opcode != opcode::READ_REG || short_reply->status != 0) continue;
            if (short_reply->value == ESP8266_MAGIC) throw FlashError("La puce de cette carte est un ESP8266" + not_flashed);
            throw FlashError("La puce de cette carte n'est pas un ESP32 (identifiant de puce " +
                             hex_address(short_reply->value) + ")" + not_flashed);
        }
    }
    if (Clock::now() >= give_up) return false;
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
