/*
 * Builds the French messages for serial port failures as exception objects. Each function returns
 * its exception and leaves the throw to the caller, as the POSIX line does with "throw
 * port_gone(port_)". A missing, busy or lost port gets its own exception type, so a handler can
 * tell it from the failures returned as FlashError. The functions keep no state between calls.
 */
#include "flasher/line/port_errors.hpp"

#include "flasher/run/progress.hpp"

namespace esprom {
namespace {

// The holders named in a message; the others are counted.
constexpr std::size_t NAMED_HOLDERS = 3;

}  // namespace

PortMissingError port_missing(const std::string& port) {
    return PortMissingError("Le port série " + in_quotes(port) + " n'existe pas : la carte est-elle bien branchée ?");
}

// The POSIX opening gives this on EACCES or EPERM, after retrying for about two seconds if the
// port has only just appeared.
FlashError port_forbidden(const std::string& port) {
    return FlashError("Accès refusé au port série " + in_quotes(port) +
                      ". Ajoutez votre compte au groupe dialout (sudo usermod -aG dialout $USER), "
                      "puis fermez la session et reconnectez-vous.");
}

// For a lock or an open refused as busy, when the holder is not known; port_held serves when the
// processes were found.
PortBusyError port_busy(const std::string& port) {
    return PortBusyError("Le port série " + in_quotes(port) +
                      " est occupé par un autre programme (moniteur série, autre flasheur...). Fermez-le, puis réessayez.");
}

// Needs at least one holder, since an empty list would leave the sentence without a program; the
// POSIX line checks this before calling. Names are taken from the front of the list, so its order
// decides who is named.
PortBusyError port_held(const std::string& port, const std::vector<PortHolder>& holders) {
    // A port held by thousands of processes (a loop gone wrong) still gives a
    // message that fits on a screen and in a spreadsheet's cell.
    const std::size_t named = holders.size() > NAMED_HOLDERS ? NAMED_HOLDERS : holders.size();
    const std::size_t others = holders.size() - named;
    std::string programs;
    for (std::size_t i = 0; i < named; ++i) {
        if (i > 0) programs += i + 1 == named && others == 0 ? " et " : ", ";
        programs += in_quotes(holders[i].name) + " (processus " + std::to_string(holders[i].pid) + ")";
    }
    if (others > 0) programs += " et " + group_digits(others) + " autres processus";
    const std::string close = holders.size() > 1 ? "fermez ces programmes" : "fermez ce programme";
    return PortBusyError("Le port " + in_quotes(port) + " est déjà utilisé par " + programs + " : " + close +
                         ", puis relancez.");
}

FlashError not_a_port(const std::string& port) { return FlashError(in_quotes(port) + " n'est pas un port série."); }

// The message promises that nothing was sent, so this must be thrown before any write to the port,
// as the POSIX constructor does.
FlashError own_terminal(const std::string& port) {
    return FlashError(in_quotes(port) + " est le terminal où tourne ce programme, pas le port série d'une carte : rien "
                      "n'y a été envoyé. Indiquez le port de la carte.");
}

PortGoneError port_gone(const std::string& port) {
    return PortGoneError("La liaison avec la carte est perdue : le port série " + in_quotes(port) +
                      " a disparu (câble débranché ?).");
}

FlashError port_blocked(const std::string& port) {
    return FlashError("L'envoi vers la carte sur " + in_quotes(port) + " ne se termine pas : le port est bloqué.");
}

FlashError port_no_resources(const std::string& port) {
    return FlashError("Impossible d'ouvrir le port série " + in_quotes(port) +
                      " : le système n'a plus de quoi l'ouvrir (trop de fichiers ouverts, ou plus assez de mémoire). "
                      "Fermez d'autres programmes, puis relancez le programme.");
}

FlashError port_open_timed_out(const std::string& port) {
    return FlashError("Le port série " + in_quotes(port) +
                      " ne répond pas à l'ouverture : c'est souvent un port Bluetooth ou virtuel, pas la carte. "
                      "Vérifiez le câble USB de la carte, puis relancez le programme.");
}

FlashError port_device_failed(const std::string& port) {
    return FlashError("Le périphérique du port série " + in_quotes(port) +
                      " ne fonctionne pas : débranchez la carte, rebranchez-la, puis relancez le programme.");
}

// The detail is placed before the closing full stop, so it should not bring its own.
FlashError port_cannot_open(const std::string& port, const std::string& detail) {
    return FlashError("Impossible d'ouvrir le port série " + in_quotes(port) + " : " + detail + ".");
}

FlashError port_error(const std::string& port, const std::string& detail) {
    return FlashError("Erreur sur le port série " + in_quotes(port) + " : " + detail + ".");
}

FlashError speed_unsupported(unsigned baud) {
    return FlashError("Vitesse non prise en charge : " + std::to_string(baud) + " bauds.");
}

FlashError speed_refused(const std::string& port, unsigned baud) {
    return FlashError("Le port série " + in_quotes(port) + " refuse la vitesse de " + std::to_string(baud) + " bauds.");
}

FlashError speed_changed(const std::string& port, unsigned asked, unsigned got) {
    // Zero means the driver's speed matches no entry in the caller's table, so the message says
    // "une autre" instead of printing 0 bauds.
    const std::string chosen = got == 0 ? "une autre" : std::to_string(got) + " bauds";
    return FlashError("Le port série " + in_quotes(port) + " ne tient pas la vitesse de " + std::to_string(asked) +
                      " bauds : son pilote a choisi " + chosen + ".");
}

}  // namespace esprom
