/*
 * Decides whether each file suits the address it is written to, then records in its Image what
 * later steps show or check. check_images() first finds the partition table that the request
 * itself writes; if it is sound, its application partitions add to the fixed addresses that
 * slot_of() knows. Damaged images and a faulty table always throw. Misplaced files and
 * disagreements between files go through PlaceJudge, which throws or keeps a warning, depending on
 * the rules. images, facts, slots and notes run in parallel: index i means the same file in each.
 */
#include "flasher/files/image_check.hpp"

#include "flasher/flash_error.hpp"
#include "flasher/files/next_steps.hpp"
#include "flasher/files/image_text.hpp"
#include "flasher/run/progress.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

namespace esprom {
namespace {

constexpr std::uint8_t TYPE_DATA = 0x01;
constexpr std::uint8_t SUBTYPE_OTA_DATA = 0x00;
// The same number as SUBTYPE_OTA_DATA: a subtype has a meaning only beside its type, so it is
// compared on application partitions alone.
constexpr std::uint8_t SUBTYPE_FACTORY = 0x00;
// The flash size an image header gives, by its code, in MiB.
constexpr std::array<std::uint64_t, 8> FLASH_SIZE_MIB = {1, 2, 4, 8, 16, 32, 64, 128};
constexpr std::uint64_t MIB = 1024 * 1024;

const std::string SKIPPED = "Attention (--force) : ";

// With anything, the address makes no demand and a file of whatever kind may go there.
enum class Expects { anything, bootloader, application };

// What the board expects where a file goes, and the words that say it.
struct Slot {
    Expects expects = Expects::anything;
    std::string says;
};

// Matches the exact start of a partition: an address inside one is not found. The pointer goes
// into the table passed in, and a null table gives null.
const Partition* app_partition_at(const PartitionTable* table, std::uint32_t offset) {
    if (table == nullptr) return nullptr;
    const auto found = std::find_if(table->partitions.begin(), table->partitions.end(),
                                    [&](const Partition& p) { return p.is_app() && p.offset == offset; });
    return found == table->partitions.end() ? nullptr : &*found;
}

// The bootloader's address comes first, then the table's partitions, then the usual first
// application address. That last rule holds even when the table has no application there, so a
// file at 0x10000 is still expected to be an application and cross_check() reports the
// disagreement.
Slot slot_of(const Image& image, const PartitionTable* table) {
    const std::string at = "à l'adresse " + hex_address(image.offset);
    if (image.offset == BOOTLOADER_OFFSET) return {Expects::bootloader, at + ", la carte attend son bootloader"};
    if (const Partition* partition = app_partition_at(table, image.offset)) {
        return {Expects::application, at + ", la partition " + in_quotes(partition->label) + " attend une application"};
    }
    if (image.offset == FIRST_APP_OFFSET) return {Expects::application, at + ", la carte attend l'application"};
    return {};
}

// An image header alone is not enough at an address that expects nothing: a data file may happen
// to begin like an image, and must not be refused for it. There, claims_form has to be true as
// well.
bool judged_as_image(const FileFacts& facts, const Slot& slot) {
    return facts.image && (slot.expects != Expects::anything || facts.image->claims_form);
}

std::string first_bytes_text(const FileFacts& facts) {
    std::string text;
    for (const std::uint8_t byte : facts.first_bytes) {
        // The longest piece, a space and "0x1F", takes five characters and the final zero, so
        // eight are enough.
        std::array<char, 8> hex{};
        std::snprintf(hex.data(), hex.size(), "%s0x%02X", text.empty() ? "" : " ", byte);
        text += hex.data();
    }
    return text;
}

// "Le fichier « x » n'est pas une application : c'est un bootloader, qui s'écrit
// à l'adresse 0x1000 (à l'adresse 0x10000, la carte attend l'application)."
std::string misplaced(const Image& image, const FileFacts& facts, const Slot& slot) {
    // Slots that expect anything never come here: the sentence would have no expected kind to name
    // and slot.says would be empty.
    const bool wants_bootloader = slot.expects == Expects::bootloader;
    const std::string expected = wants_bootloader ? "un bootloader" : "une application";
    std::string what;
    std::string detail;
    std::string_view step = PUT_RIGHT_FILES;
    switch (facts.kind) {
    case FileKind::application:
        what = "c'est une application, qui s'écrit à l'adresse " + hex_address(FIRST_APP_OFFSET);
        break;
    case FileKind::bootloader:
        // Reads facts.image without a test, so a file of kind bootloader must come with its image
        // facts.
        what = facts.image->followed_by_table || facts.image->followed_by_app
                   ? "c'est un bootloader suivi de la table des partitions et de l'application, qui s'écrit seul à l'adresse " +
                         hex_address(BOOTLOADER_OFFSET)
                   : "c'est un bootloader, qui s'écrit à l'adresse " + hex_address(BOOTLOADER_OFFSET);
        break;
    case FileKind::partition_table:
        what = "c'est une table des partitions, qui s'écrit à l'adresse " + hex_address(TABLE_OFFSET);
        break;
    case FileKind::whole_flash:
        what = "c'est une image complète de la mémoire flash, qui s'écrit seule à l'adresse 0x0";
        detail = "elle commence par 4 Kio d'octets 0xFF ; ";
        step = ASK_SEPARATE_FILES;
        break;
    case FileKind::elf:
        what = "c'est le fichier .elf de la compilation au lieu du .bin";
        step = ASK_BIN_FILES;
        break;
    case FileKind::zip:
        what = "c'est une archive ZIP, dont il faut d'abord extraire les fichiers .bin";
        step = EXTRACT_ZIP;
        break;
    case FileKind::intel_hex:
        what = "c'est un fichier texte Intel HEX au lieu d'une image binaire .bin";
        step = ASK_BIN_FILES;
        break;
    case FileKind::uf2:
        what = "c'est un fichier UF2 au lieu d'une image binaire .bin";
        step = ASK_BIN_FILES;
        break;
    case FileKind::erased:
        what = "il ne contient que des octets 0xFF, comme une mémoire vide";
        step = ASK_NEW_FILE;
        break;
    case FileKind::text:
        return "Le fichier " + in_quotes(image.name) + " est un fichier texte, pas une image ESP32 (" + slot.says + "). " +
               std::string(PUT_RIGHT_FILES);
    case FileKind::unknown:
        // No kind was recognised, so there is no right address to suggest; the first bytes are
        // quoted instead, to help tell what the file is.
        return "Le fichier " + in_quotes(image.name) + " n'est pas " + expected + " ESP32 : il n'en a pas la forme (" +
               slot.says + " ; ce fichier commence par " + first_bytes_text(facts) + " au lieu de 0xE9). " +
               std::string(PUT_RIGHT_FILES);
    }
    return "Le fichier " + in_quotes(image.name) + " n'est pas " + expected + " : " + what + " (" + detail + slot.says + "). " +
           std::string(step);
}

std::string app_partitions_text(const PartitionTable& table) {
    std::string text;
    for (const Partition& partition : table.partitions) {
        if (!partition.is_app()) continue;
        if (!text.empty()) text += ", ";
        text += in_quotes(partition.label) + " à " + hex_address(partition.offset);
    }
    return text;
}

// Refusals that the rules may skip: thrown, or kept as warnings of the file.
class PlaceJudge {
public:
    PlaceJudge(PlaceRules rules, std::size_t files) : rules_(rules), skipped_(files) {}

    void refuse(std::size_t file, const std::string& message) {
        // With the rules enforced, the first refusal ends the whole check. Otherwise the call
        // returns, and one file can gather several warnings.
        if (rules_ == PlaceRules::enforced) throw FlashError(message);
        // The message goes on after a colon: its first word in lower case.
        std::string rest = message;
        // Only an ASCII capital is lowered, "Le fichier" becoming "le fichier"; a first letter
        // outside A to Z is left as it is, since its UTF-8 form takes more than one byte.
        if (!rest.empty() && rest[0] >= 'A' && rest[0] <= 'Z') rest[0] = static_cast<char>(rest[0] - 'A' + 'a');
        skipped_[file].push_back(SKIPPED + rest);
    }
    const std::vector<std::string>& skipped(std::size_t file) const { return skipped_[file]; }

private:
    PlaceRules rules_;
    std::vector<std::vector<std::string>> skipped_;
};

// Compares the applications and the bootloader with the table of the same request.
// facts[table_at].table must hold a table without fault, which the caller makes sure of; without
// one, there is nothing to compare.
void cross_check(const std::vector<Image>& images, std::span<const FileFacts> facts, std::size_t table_at,
                 const std::vector<Slot>& slots, PlaceJudge& judge, std::vector<std::vector<std::string>>& notes) {
    const PartitionTable& table = *facts[table_at].table;
    const std::string table_name = in_quotes(images[table_at].name);
    const bool has_ota_data = std::any_of(table.partitions.begin(), table.partitions.end(), [](const Partition& p) {
        return p.type == TYPE_DATA && p.subtype == SUBTYPE_OTA_DATA;
    });
    const bool has_apps = std::any_of(table.partitions.begin(), table.partitions.end(), [](const Partition& p) { return p.is_app(); });
    for (std::size_t i = 0; i < images.size(); ++i) {
        if (!judged_as_image(facts[i], slots[i]) || facts[i].kind != FileKind::application) continue;
        const Image& image = images[i];
        const Partition* partition = app_partition_at(&table, image.offset);
        // Tested before the address, because the next message lists the application partitions and
        // would have an empty list to show.
        if (!has_apps) {
            judge.refuse(i, "La table des partitions " + table_name + " n'a aucune partition d'application : le bootloader ne trouvera pas " +
                                in_quotes(image.name) + " (écrit à l'adresse " + hex_address(image.offset) + "). " +
                                std::string(ASK_ONE_PROJECT));
        } else if (partition == nullptr) {
            judge.refuse(i, "Le fichier " + in_quotes(image.name) + " est écrit à l'adresse " + hex_address(image.offset) +
                                ", où la table des partitions " + table_name +
                                " n'a pas de partition d'application : le bootloader ne l'y trouvera pas (partitions d'application : " +
                                app_partitions_text(table) + "). " + std::string(ASK_ONE_PROJECT));
        } else if (image.size > partition->size) {
            // A file as large as its partition still fits; one byte more is refused.
            judge.refuse(i, "Le fichier " + in_quotes(image.name) + " (" + size_text(image.size) + ") ne tient pas dans la partition " +
                                in_quotes(partition->label) + " (" + size_text(partition->size) + ") de la table " + table_name +
                                " (" + group_digits(image.size) + " octets pour une partition de " + group_digits(partition->size) + "). " +
                                std::string(ASK_ONE_PROJECT));
        } else if (partition->subtype == SUBTYPE_FACTORY && has_ota_data) {
            // A note and not a refusal: the files agree with each other, and what starts depends
            // on what the board received before. It is therefore shown under both rules and never
            // throws.
            notes[i].push_back("Attention : la table " + table_name +
                               " a une partition otadata : une carte qui a déjà reçu une mise à jour à distance (OTA) démarrera "
                               "celle-ci, pas " + in_quotes(image.name) + " écrit dans la partition " + in_quotes(partition->label) + ".");
        }
    }
    // The bootloader refuses a table that goes past the flash size in its own header.
    for (std::size_t i = 0; i < images.size(); ++i) {
        if (slots[i].expects != Expects::bootloader || facts[i].kind != FileKind::bootloader || !facts[i].image) continue;
        const std::uint8_t code = facts[i].image->flash_size_code;
        // Codes from 8 up have no size in the table, so nothing is compared for them.
        if (code >= FLASH_SIZE_MIB.size()) continue;
        const std::uint64_t flash_size = FLASH_SIZE_MIB[code] * MIB;
        for (const Partition& partition : table.partitions) {
            // A partition may end exactly at the flash's size. With code 2, 4 MiB or 0x400000, one
            // that ends at 0x410000 is refused and the message gives 0x40FFFF as its last address.
            if (partition.describes_boot_area() || partition.end() <= flash_size) continue;
            // Charged to the table and not to the bootloader: under skipped rules, the warning
            // appears with the table's file.
            judge.refuse(table_at, "La partition " + in_quotes(partition.label) + " de la table " + table_name +
                                       " dépasse la mémoire flash de " + size_text(flash_size) + " indiquée dans le bootloader " +
                                       in_quotes(images[i].name) + " : le bootloader refusera la table (la partition va jusqu'à " +
                                       hex_address(partition.end() - 1) + "). " + std::string(ASK_ONE_PROJECT));
            // One partition too far is enough for the bootloader to refuse the table, so the
            // others are not listed.
            break;
        }
    }
}

}  // namespace

// facts must have an entry for each image, in the same order. The images are changed only in the
// last loop, after the last possible refusal, so a throw leaves them as they were given.
void check_images(std::vector<Image>& images, std::span<const FileFacts> facts, PlaceRules rules) {
    // The table the bootloader will read, when the request writes it.
    std::optional<std::size_t> table_at;
    for (std::size_t i = 0; i < images.size(); ++i) {
        if (images[i].offset == TABLE_OFFSET && facts[i].kind == FileKind::partition_table) table_at = i;
    }
    std::string table_fault;
    if (table_at) {
        const PartitionTable& table = *facts[*table_at].table;
        // A fault found while reading the table comes first; its layout is examined only when the
        // reading found none.
        table_fault = table.fault.empty() ? layout_fault(table, TABLE_OFFSET, MAX_FLASH_SIZE) : table.fault;
    }
    // A faulty table must not say what goes where: the slots then rest on the fixed addresses
    // alone, until the loop below throws the fault itself.
    const PartitionTable* sound_table = table_at && table_fault.empty() ? &*facts[*table_at].table : nullptr;
    std::vector<Slot> slots;
    for (const Image& image : images) slots.push_back(slot_of(image, sound_table));

    // Damage and chip: never skipped.
    for (std::size_t i = 0; i < images.size(); ++i) {
        // Comes before the places are judged, so that --force cannot turn a damaged image into a
        // warning, and a damaged file is not reported as misplaced.
        if (judged_as_image(facts[i], slots[i]) && !facts[i].image->refusal.empty()) throw FlashError(facts[i].image->refusal);
        if (table_at == i && !table_fault.empty()) {
            throw FlashError("La table des partitions " + in_quotes(images[i].name) + " " + table_fault + ". " +
                             std::string(COPY_TABLE_AGAIN));
        }
    }

    // Places and layout.
    PlaceJudge judge(rules, images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        // Compares the kind found in the content with the one the address expects; a slot that
        // expects anything satisfies neither condition.
        const bool wrong = (slots[i].expects == Expects::bootloader && facts[i].kind != FileKind::bootloader) ||
                           (slots[i].expects == Expects::application && facts[i].kind != FileKind::application);
        if (wrong) judge.refuse(i, misplaced(images[i], facts[i], slots[i]));
    }
    std::vector<std::vector<std::string>> notes(images.size());
    if (sound_table != nullptr) cross_check(images, facts, *table_at, slots, judge, notes);

    for (std::size_t i = 0; i < images.size(); ++i) {
        Image& image = images[i];
        // The table has no image header for judged_as_image() to see, so it is added by its index;
        // other files keep an empty summary.
        const bool judged = judged_as_image(facts[i], slots[i]) || table_at == i;
        image.summary = judged ? summary_line(image.name, facts[i]) : "";
        const bool described = judged && facts[i].kind == FileKind::application && facts[i].image && facts[i].image->app;
        image.project = described ? facts[i].image->app->project : "";
        image.version = described ? facts[i].image->app->version : "";
        // Rebuilt from nothing, so that checking the same images twice does not double their
        // warnings.
        image.warnings.clear();
        if (judged && facts[i].image) image.warnings = facts[i].image->warnings;
        // Left empty for tables, data files and images not judged as such: check_against_board()
        // then asks no revision, signature or flash size setting of them.
        image.start.reset();
        const bool starts = facts[i].kind == FileKind::bootloader || facts[i].kind == FileKind::application;
        if (judged && facts[i].image && starts) {
            const ImageFacts& header = *facts[i].image;
            image.start = StartNeeds{.bootloader = facts[i].kind == FileKind::bootloader,
                                     .flash_size_code = header.flash_size_code,
                                     .min_revision = header.min_revision,
                                     .min_revision_full = header.min_revision_full,
                                     .max_revision_full = header.max_revision_full,
                                     .signature_v1 = header.signature_v1,
                                     .signature_v2 = header.signature_v2};
        }
        // The file's own warnings come first, then the notes on the table, and last the refusals
        // that were skipped.
        image.warnings.insert(image.warnings.end(), notes[i].begin(), notes[i].end());
        image.warnings.insert(image.warnings.end(), judge.skipped(i).begin(), judge.skipped(i).end());
    }
}

}  // namespace esprom
