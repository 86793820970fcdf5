// The reply to a command whose work takes the chip a while (an erase, a
// hash): waited for once, with as long again for margin, a sign of life on
// the screen after the first second.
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

std::string stage::chip_stopped(const std::string& during) {
    return "La carte ne répond plus : elle s'est arrêtée pendant " + during +
           ". Vérifiez son alimentation et son câble USB, et qu'elle n'a pas été redémarrée (bouton EN/RESET).";
}

}  // namespace esprom
