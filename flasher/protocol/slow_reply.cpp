// A command whose work takes the chip a while (an erase, a hash): its reply
// waited for once, with as long again for margin, a sign of life on the
// screen after the first second; sent again after a reply lost as long as
// the chip answers, as a data block is.
#include "flasher/protocol/stages.hpp"

namespace esprom {
namespace {

using namespace stage;

constexpr auto SIGN_OF_LIFE = 1s;

}  // namespace

Received Session::await_slow_reply(std::uint8_t op, std::chrono::microseconds timeout, const std::string& what) {
    const auto deadline = Clock::now() + 2 * timeout;
    bool told = false;
    Received received;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        received = loader_.receive(op, std::min<std::chrono::microseconds>(left, SIGN_OF_LIFE));
        if (received.outcome != Outcome::timeout) break;
        if (!told) progress_.begin_wait("  " + what + " en cours");
        told = true;
        progress_.still_waiting();
    }
    if (told) progress_.end_wait();
    return received;
}

Reply Session::slow_command(const SlowCommand& command) {
    std::string last_problem = "la carte ne répond pas";
    bool line_to_blame = true;
    int lost = 0;
    int failed = 0;
    int returned_errors = 0;
    for (int send = 0;; ++send) {
        if (send > 0) trace_.event("retry " + command_name(command.op) + ", send " + std::to_string(send + 1));
        loader_.send(command.op, command.data);
        const Received received = await_slow_reply(command.op, command.timeout, command.what);
        if (received.outcome == Outcome::timeout) {
            trace_.event("time-out " + command_name(command.op) + " after " + milliseconds_text(2 * command.timeout));
            // A chip still in its loader lost the reply: asked again. One
            // that does not answer at all has gone (power, cable, reset).
            if (!answers_now()) throw FlashError(chip_stopped(command.during));
            if (++lost > RESENDS) {
                throw LinkError(command.what + " : réponses de la carte perdues, même après " + std::to_string(RESENDS) +
                                " nouveaux envois.");
            }
            loader_.drain();
            continue;
        }
        if (received.outcome == Outcome::garbled) {
            last_problem = "réponse de la carte illisible";
        } else if (received.reply->status() != 0) {
            const std::uint8_t code = received.reply->error();
            if (command.returned_error == code && ++returned_errors == 2) return *received.reply;
            last_problem = "la carte signale une erreur : " + rom_error_text(code);
            line_to_blame = line_to_blame && (code == ROM_BAD_CHECKSUM || command.returned_error == code);
        } else if (command.acceptable && !command.acceptable(*received.reply)) {
            last_problem = "réponse de la carte illisible";
        } else {
            return *received.reply;
        }
        if (++failed == ATTEMPTS) break;
        loader_.drain();
    }
    const std::string message = command.what + " : " + last_problem + ".";
    if (line_to_blame) throw LinkError(message);
    throw FlashError(message);
}

std::string stage::chip_stopped(const std::string& during) {
    return "La carte ne répond plus : elle s'est arrêtée pendant " + during +
           ". Vérifiez son alimentation et son câble USB, et qu'elle n'a pas été redémarrée (bouton EN/RESET).";
}

}  // namespace esprom
