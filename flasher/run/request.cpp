/*
 * Turns the argument vector into a FlashPlan in one left-to-right pass, or throws RequestError at
 * the first problem it meets. A single index runs through three phases: the options up to
 * write-flash, the checks that chip, port and command were given, then the address and file pairs
 * with writing options between them. Small lambdas share that index and the option variables, so a
 * repeated writing option is caught on whichever side of the command it stands. The help text is
 * separate and has to be kept in step with the parser by hand.
 */
#include "flasher/run/request.hpp"

#include "flasher/flash_error.hpp"
#include "flasher/line/serial_line.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

namespace esprom {

// The default speed and the 0x1000 multiple are typed into the text, so a change to DEFAULT_BAUD
// or SECTOR_SIZE has to be repeated here.
std::string usage(std::string_view example_port) {
    return "Utilisation : esp32-rom-flash --chip esp32 --port PORT [--baud VITESSE] [--no-stub] [--force] "
           "[--no-compress] [--trace FICHIER] write-flash [--force] [--no-compress] ADRESSE FICHIER [ADRESSE FICHIER]...\n"
           "  --baud VITESSE : vitesse de l'écriture, en bauds (460800 par défaut ; 115200, 230400, 460800, 921600...) ; "
           "la connexion se fait à 115200 bauds, puis passe à cette vitesse, ou plus bas si elle ne tient pas\n"
           "  --no-stub : parle directement au chargeur en ROM de la puce, sans y charger de programme d'aide ; "
           "ce programme fait toujours ainsi, l'option est acceptée pour les commandes qui la donnent\n"
           "  --force : écrit aussi un fichier qui ne semble pas à sa place (jamais un fichier abîmé ou fait pour une "
           "autre puce)\n"
           "  --no-compress (-u) : envoie les données telles quelles ; par défaut (--compress, -z), elles sont "
           "compressées, plus rapides à transmettre\n"
           "  --force, --no-compress, --compress : avant ou après write-flash\n"
           "  --trace FICHIER : note dans FICHIER tout ce qui passe entre l'ordinateur et la carte, pour le support\n"
           "  ADRESSE : en hexadécimal (0x...), multiple de 0x1000 ; exemple : esp32-rom-flash --chip esp32 --port " +
           std::string(example_port) + " --baud 460800 --no-stub write-flash 0x10000 firmware.bin";
}

namespace {

constexpr std::string_view WRITE_FLASH = "write-flash";
// The options of the connection and the session, taken only before write-flash.
constexpr std::array<std::string_view, 5> OPTIONS_BEFORE_COMMAND = {"--chip", "--port", "--baud", "--trace", "--no-stub"};

[[noreturn]] void reject(const std::string& message) { throw RequestError(message); }

// Accepts only a text that is a number from its first character to its last. from_chars stops at
// the first character that is not a digit, so "12ab" leaves end short of the text and gives
// nullopt, as do an empty text, a sign and a value too large for the type. It does not skip "0x"
// in base 16, so parse_offset removes that first.
std::optional<unsigned long long> parse_unsigned(std::string_view text, int base) {
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

unsigned parse_baud(std::string_view text) {
    const auto value = parse_unsigned(text, 10);
    // The range test has to come before the cast: 4295082496 would shrink to 115200 in 32 bits and
    // pass for a supported speed.
    if (!value || *value == 0 || *value > 0xFFFFFFFFull || !is_supported_baud(static_cast<unsigned>(*value))) {
        reject("Vitesse invalide : " + in_quotes(text) +
               ". Indiquez un nombre de bauds standard, par exemple 115200, 230400, 460800 ou 921600.");
    }
    return static_cast<unsigned>(*value);
}

std::uint32_t parse_offset(std::string_view text) {
    // The length must exceed 2 so that a bare "0x" is refused. Without the prefix the value stays
    // empty, so "10000" is refused rather than read in a base the user may not have meant.
    const bool has_prefix = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const auto value = has_prefix ? parse_unsigned(text.substr(2), 16) : std::nullopt;
    if (!value || *value > 0xFFFFFFFFull) {
        reject("Adresse invalide : " + in_quotes(text) + ". Une adresse s'écrit en hexadécimal, par exemple 0x10000.");
    }
    // 0x10000 leaves 0 and passes; 0x10010 leaves 0x10 and is refused. Flash is erased by whole
    // sectors, so a start inside one would also touch the bytes before it.
    if (*value % SECTOR_SIZE != 0) {
        reject("Adresse invalide : " + in_quotes(text) +
               ". Une adresse doit être un multiple de 4 Kio (0x1000), le secteur de la mémoire flash.");
    }
    return static_cast<std::uint32_t>(*value);
}

}  // namespace

FlashPlan parse_request(std::span<const std::string> args) {
    FlashPlan plan;
    std::optional<std::string> chip;
    std::optional<std::string> port;
    std::optional<unsigned> baud;
    std::optional<std::string> trace;
    bool no_stub = false;
    bool force = false;
    // Empty until a compression option is seen, which tells "not given" from an explicit choice;
    // the default is filled in at the end.
    std::optional<bool> compress;
    std::size_t i = 0;

    // Moves the shared index onto the value, so that the loop's own ++i then steps past it. The
    // result refers into args and is not a copy.
    auto value_of = [&](std::string_view option) -> const std::string& {
        // "--trace write-flash ..." lacks the trace's name: the command is not one.
        const bool missing = i + 1 >= args.size() || args[i + 1].empty() || args[i + 1].starts_with("--") ||
                             args[i + 1] == WRITE_FLASH;
        if (missing) {
            reject("L'option " + std::string(option) + " attend une valeur.");
        }
        return args[++i];
    };
    auto once = [](bool seen, std::string_view option) {
        if (seen) reject("L'option " + std::string(option) + " est donnée deux fois.");
    };
    // The options of the writing itself, taken before write-flash and after it
    // alike; false for any other argument.
    auto writing_option = [&](const std::string& option) {
        if (option == "--force") {
            once(force, option);
            force = true;
        } else if (option == "--compress" || option == "-z" || option == "--no-compress" || option == "-u") {
            // Even the same choice given twice is refused, so no rule of precedence is needed.
            if (compress) reject("L'option " + option + " ne peut pas suivre une autre option de compression.");
            compress = option == "--compress" || option == "-z";
        } else {
            return false;
        }
        return true;
    };

    // Ends with i on write-flash, or at args.size() when the command is absent.
    for (; i < args.size() && args[i] != WRITE_FLASH; ++i) {
        const std::string& option = args[i];
        if (option == "--chip") {
            once(chip.has_value(), option);
            chip = value_of(option);
        } else if (option == "--port") {
            once(port.has_value(), option);
            port = value_of(option);
        } else if (option == "--baud") {
            once(baud.has_value(), option);
            baud = parse_baud(value_of(option));
        } else if (option == "--trace") {
            once(trace.has_value(), option);
            trace = value_of(option);
        } else if (option == "--no-stub") {
            once(no_stub, option);
            no_stub = true;
        } else if (writing_option(option)) {
        } else if (option.starts_with("-")) {
            reject("Option inconnue : " + in_quotes(option) + ".");
        } else {
            reject("Commande inconnue : " + in_quotes(option) + ". Seule la commande write-flash est prise en charge.");
        }
    }
    // Checked after the loop so that the options can come in any order.
    if (!chip) reject("Le type de puce n'est pas indiqué (--chip esp32).");
    if (*chip != SUPPORTED_CHIP) {
        reject("Puce non prise en charge : " + in_quotes(*chip) + ". Ce programme ne flashe que l'ESP32 (--chip esp32).");
    }
    if (!port || port->empty()) reject("Le port série n'est pas indiqué (--port).");
    if (i == args.size()) reject("La commande write-flash manque après les options.");
    ++i;
    while (i < args.size() && writing_option(args[i])) ++i;
    if (i == args.size()) reject("Aucune image à écrire : write-flash attend des paires ADRESSE FICHIER.");
    // Each turn takes one pair and the step of 2 passes over it. With `0x1000 a.bin --force
    // 0x10000 b.bin`, the second turn first skips --force, then reads the pair at 0x10000.
    for (; i < args.size(); i += 2) {
        while (i < args.size() && writing_option(args[i])) ++i;
        // Options after the last pair used up the arguments. This is a normal end: the check
        // before the loop ensured that the first turn had a pair to read.
        if (i == args.size()) break;
        if (std::ranges::find(OPTIONS_BEFORE_COMMAND, args[i]) != OPTIONS_BEFORE_COMMAND.end()) {
            reject("L'option " + args[i] + " se place avant write-flash ; après write-flash ne viennent que --force, "
                   "--no-compress, --compress et les paires ADRESSE FICHIER.");
        }
        if (args[i].starts_with("-")) reject("Option inconnue : " + in_quotes(args[i]) + ".");
        const std::uint32_t offset = parse_offset(args[i]);
        if (i + 1 == args.size() || args[i + 1].empty()) {
            reject("L'adresse " + args[i] + " n'a pas de fichier : write-flash attend des paires ADRESSE FICHIER.");
        }
        plan.images.push_back({offset, args[i + 1]});
    }
    plan.port = *port;
    plan.baud = baud.value_or(DEFAULT_BAUD);
    plan.force = force;
    plan.compress = compress.value_or(true);
    plan.trace_path = trace.value_or(std::string{});
    return plan;
}

}  // namespace esprom
