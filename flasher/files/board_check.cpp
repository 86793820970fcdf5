/*
 * Compares each image with what was read from the board and throws a FlashError at the first thing
 * that would keep it from starting. One image goes through security, flash size and revision
 * before the next is looked at, so that order decides which message the user sees. What a file
 * needs comes from image.start, which check_images() fills beforehand; a file without it is judged
 * only by its place, its end and the board's encryption. unchecked_flash_size_note() covers the
 * case where the flash size is unknown and the size check is left out.
 */
#include "flasher/files/board_check.hpp"

#include "flasher/flash_error.hpp"
#include "flasher/files/next_steps.hpp"
#include "flasher/files/partition_table.hpp"
#include "flasher/files/image_text.hpp"
#include "flasher/run/progress.hpp"

#include <array>

namespace esprom {
namespace {

constexpr std::uint64_t MIB = 1024 * 1024;
// The flash size an image header gives, by its code (ESP32: 0 to 4).
constexpr std::array<std::uint64_t, 5> HEADER_FLASH_MIB = {1, 2, 4, 8, 16};
constexpr std::uint16_t NO_LIMIT = 0xFFFF;

// Full revisions count 100 per major: 301 becomes major 3, minor 1.
std::string revision_text(unsigned full) { return Revision{.major = full / 100, .minor = full % 100, .known = true}.text(); }

std::string board_text(const ChipFacts& chip) {
    return "cette carte a un " + chip.model + " de révision " + chip.revision.text();
}

// The lowest revision the file starts on: the full field, or the legacy
// major in images from before it.
unsigned minimum_of(const StartNeeds& needs) {
    // One non-zero full field shows that the image has them, so a full minimum of 0 beside a
    // maximum of 399 stays 0 instead of giving way to the legacy major. With both at 0, a legacy
    // major of 3 becomes 300, on the same scale.
    if (needs.min_revision_full != 0 || needs.max_revision_full != 0) return needs.min_revision_full;
    return needs.min_revision * 100u;
}

std::string what_file(const Image& image) {
    if (!image.start) return "Le fichier " + in_quotes(image.name);
    return std::string(image.start->bootloader ? "Le bootloader " : "L'application ") + in_quotes(image.name);
}

void check_flash_size(const Image& image, std::uint64_t size) {
    const std::string flash = size_text(size);
    // A file may end exactly at the flash's size. With 4 MiB (0x400000), an end of 0x400000 passes
    // and the last usable address shown in the message is 0x3FFFFF.
    if (image.end() > size) {
        throw FlashError("Le fichier " + in_quotes(image.name) + " (" + group_digits(image.size) + " octets à " +
                         hex_address(image.offset) + ") dépasse la fin de la mémoire flash de cette carte, qui a " + flash +
                         " (jusqu'à " + hex_address(size - 1) + "). Demandez à la personne qui vous a fourni les fichiers "
                         "des fichiers faits pour une mémoire flash de " + flash + ".");
    }
    // Only a bootloader's size setting counts here. Codes from 5 up have no entry in
    // HEADER_FLASH_MIB, so they must leave before it is indexed.
    if (!image.start || !image.start->bootloader || image.start->flash_size_code >= HEADER_FLASH_MIB.size()) return;
    const std::uint64_t header_size = HEADER_FLASH_MIB[image.start->flash_size_code] * MIB;
    if (header_size > size) {
        throw FlashError("Le bootloader " + in_quotes(image.name) + " est fait pour une mémoire flash de " +
                         size_text(header_size) + " (taille inscrite dans son en-tête), mais cette carte n'en a que " + flash +
                         " : l'application s'arrêterait dès son démarrage. Demandez à la personne qui vous a fourni les "
                         "fichiers des fichiers faits pour une mémoire flash de " + flash + ".");
    }
}

void check_revision(const Image& image, const ChipFacts& chip) {
    // An unknown revision refuses nothing: there would be no number to compare with.
    if (!image.start || !chip.revision.known) return;
    const unsigned revision = chip.revision.full();
    const unsigned minimum = minimum_of(*image.start);
    if (minimum > revision) {
        throw FlashError(what_file(image) + " demande une puce de révision " + revision_text(minimum) + " ou plus, mais " +
                         board_text(chip) + " : " + (image.start->bootloader ? "il ne démarrerait pas" : "le bootloader refuserait de la démarrer") +
                         ". Demandez à la personne qui vous a fourni les fichiers des fichiers faits pour la révision " +
                         chip.revision.text() + ".");
    }
    // The bootloader checks only its own minimum; applications have a maximum too.
    const std::uint16_t maximum = image.start->max_revision_full;
    // Both 0 and 0xFFFF stand for no maximum; taken as a number, 0 would refuse chips it does not
    // concern. With a maximum of 199, a chip at 300 is refused and one at 199 passes.
    if (!image.start->bootloader && maximum != 0 && maximum != NO_LIMIT && maximum < revision) {
        throw FlashError(what_file(image) + " n'accepte les puces que jusqu'à la révision " + revision_text(maximum) + ", mais " +
                         board_text(chip) + " : le bootloader refuserait de la démarrer. Demandez à la personne qui vous "
                                            "a fourni les fichiers une version du firmware faite pour la révision " +
                         chip.revision.text() + ".");
    }
}

void check_security(const Image& image, const ChipFacts& chip) {
    if (chip.encrypted) {
        throw FlashError("La mémoire de cette carte est chiffrée (chiffrement de la mémoire flash activé) : ce programme ne "
                         "peut pas y écrire, la carte ne pourrait pas lire " + in_quotes(image.name) + " et ne démarrerait plus. " +
                         std::string(ASK_WHOEVER_PREPARED));
    }
    if (!chip.secure_boot_v1 && !chip.secure_boot_v2) return;
    const std::string secure_boot = std::string("le démarrage sécurisé (secure boot ") + (chip.secure_boot_v2 ? "V2" : "V1") +
                                    ") est activé sur cette carte";
    // Decided by the address and not by the content: under secure boot, whatever goes below the
    // partition table is refused, image or not.
    if (image.offset < TABLE_OFFSET) {
        throw FlashError("Le fichier " + in_quotes(image.name) + " remplacerait le bootloader (à l'adresse " +
                         hex_address(image.offset) + "), mais " + secure_boot +
                         " : la puce refuserait de démarrer un autre bootloader. N'écrivez que le firmware (plan 1, "
                         "« Seulement le firmware »), signé pour cette carte : demandez-le à la personne qui l'a préparée.");
    }
    // The partition table and data files carry no signature to look for, so they pass.
    if (!image.start || image.start->bootloader) return;
    // When both versions are reported, V2 decides, as it does in the message above.
    const bool signed_for_it = chip.secure_boot_v2 ? image.start->signature_v2 : image.start->signature_v1;
    if (!signed_for_it) {
        throw FlashError("L'application " + in_quotes(image.name) + " n'est pas signée, mais " + secure_boot +
                         " : le bootloader refuserait de la démarrer. Demandez à la personne qui a préparé cette carte "
                         "le firmware signé pour elle.");
    }
}

}  // namespace

void check_against_board(std::span<const Image> images, const ChipFacts& chip, const FlashFacts& flash) {
    const std::optional<std::uint64_t> size = known_flash_size(flash, chip);
    for (const Image& image : images) {
        check_security(image, chip);
        // Without a known size this check is skipped rather than guessed, and
        // unchecked_flash_size_note() is what tells the user.
        if (size) check_flash_size(image, *size);
        check_revision(image, chip);
    }
}

std::string unchecked_flash_size_note(std::span<const Image> images, const ChipFacts& chip, const FlashFacts& flash) {
    if (known_flash_size(flash, chip)) return {};
    for (const Image& image : images) {
        // The same filter as in check_flash_size(), so the note speaks only of a setting that
        // would have been compared; the first such bootloader is enough.
        if (!image.start || !image.start->bootloader || image.start->flash_size_code >= HEADER_FLASH_MIB.size()) continue;
        return "Attention : la taille de la mémoire de la carte n'ayant pas pu être lue, le réglage de taille du bootloader " +
               in_quotes(image.name) + " (" + size_text(HEADER_FLASH_MIB[image.start->flash_size_code] * MIB) +
               ") n'a pas été vérifié : s'il dépasse la mémoire de la carte, l'application s'arrêtera dès son démarrage.";
    }
    return {};
}

}  // namespace esprom
