// The part of the dialogue that chooses the plan: the menu, the confirmation
// of the full plan, and the flasher's request for a plan. flash-console and
// flash-station both ask it this way.
#include "dialogue.hpp"

#include "console_io.hpp"
#include "image_files.hpp"

#include <array>
#include <span>

namespace {

constexpr std::string_view RULE = "--------------------------------------";
constexpr std::array<std::string_view, 4> MENU = {
    "Que voulez-vous flasher ?",
    "1 : Seulement le firmware",
    "2 : Bootloader + Partitions + Firmware",
    "0 : Annuler",
};
constexpr std::string_view CHOICE_PROMPT = "Votre choix : ";
constexpr std::string_view CANCELLED = "Opération annulée.";
constexpr std::string_view INVALID_CHOICE = "Choix invalide.";
constexpr std::string_view WARNING = "⚠️  AVERTISSEMENT ⚠️";
constexpr std::string_view WARNING_TEXT = "Cette opération va effacer TOUT le microcontrôleur.";
constexpr std::string_view CONFIRM_PROMPT = "Voulez-vous continuer ? (OUI/NON) : ";
constexpr std::string_view CONFIRMED = "oui";

constexpr std::string_view CANCEL_CHOICE = "0";
constexpr std::string_view FIRMWARE_ONLY_CHOICE = "1";
constexpr std::string_view FULL_CHOICE = "2";

// A caller of the program sees an invalid answer as a failure, but a cancellation as a normal end.
constexpr int INVALID_STATUS = 1;
constexpr int CANCELLED_STATUS = 0;

// One file to write and its place in flash, both kept as text because they become arguments of the
// request.
struct Image {
    std::string_view offset;
    std::string_view file;
};

// The firmware has the same offset in both plans; changing one alone would make the two choices
// write it to different places.
constexpr std::array<Image, 1> FIRMWARE_ONLY_PLAN = {{{"0x10000", FIRMWARE}}};
constexpr std::array<Image, 3> FULL_PLAN = {{
    {"0x1000", BOOTLOADER},
    {"0x8000", PARTITIONS},
    {"0x10000", FIRMWARE},
}};

// Any text other than "2" gives the firmware-only plan, even an invalid one, so the choice must be
// settled beforehand, as ask_plan does. The span views a constant table and stays valid.
std::span<const Image> plan_for(std::string_view choice) {
    if (choice == FULL_CHOICE) return FULL_PLAN;
    return FIRMWARE_ONLY_PLAN;
}

void show_menu() {
    write_empty_line();
    write_line(RULE);
    for (const std::string_view line : MENU) write_line(line);
    write_line(RULE);
}

bool full_rewrite_confirmed() {
    write_empty_line();
    write_line(WARNING);
    write_line(WARNING_TEXT);
    return confirms_full_rewrite(prompt(CONFIRM_PROMPT));
}

}  // namespace

// Once trimmed, the answer must match exactly: "2" is the full plan, while "02" or an empty answer
// is invalid.
MenuChoice menu_choice(std::string_view answer) {
    const std::string choice = trim(answer);
    if (choice == CANCEL_CHOICE) return MenuChoice::cancel;
    if (choice == FIRMWARE_ONLY_CHOICE) return MenuChoice::firmware_only;
    if (choice == FULL_CHOICE) return MenuChoice::full;
    return MenuChoice::invalid;
}

// Only the whole word counts, in any case: "OUI" and "Oui" confirm, while "o" or just Enter
// refuses.
bool confirms_full_rewrite(std::string_view answer) { return to_lower_ascii(trim(answer)) == CONFIRMED; }

std::vector<std::string_view> plan_files(std::string_view choice) {
    std::vector<std::string_view> files;
    for (const Image& image : plan_for(choice)) files.push_back(image.file);
    return files;
}

// Returns "1" or "2" as a view of a constant, not of the typed answer, which is gone by then.
std::string_view ask_plan() {
    show_menu();
    const MenuChoice chosen = menu_choice(prompt(CHOICE_PROMPT));
    if (chosen == MenuChoice::cancel) {
        write_line(CANCELLED);
        // The code below counts on the process ending here: a cancelled menu that went on would be
        // taken as firmware only.
        end_process(CANCELLED_STATUS);
    }
    if (chosen == MenuChoice::invalid) {
        write_line(INVALID_CHOICE);
        end_process(INVALID_STATUS);
    }
    const std::string_view choice = chosen == MenuChoice::full ? FULL_CHOICE : FIRMWARE_ONLY_CHOICE;
    // The confirmation is asked for the full plan alone, since && stops at the first false
    // condition.
    if (chosen == MenuChoice::full && !full_rewrite_confirmed()) {
        write_line(CANCELLED);
        end_process(CANCELLED_STATUS);
    }
    return choice;
}

// The options come first, then an offset and a path for each image: choice "1" ends with
// "write-flash", "0x10000" and the path of firmware.bin.
std::vector<std::string> flash_request(std::string_view choice, std::string_view port) {
    std::vector<std::string> request = {
        "--chip", std::string(CHIP), "--port", std::string(port), "--baud", std::string(BAUD), "--no-stub", "write-flash",
    };
    for (const Image& image : plan_for(choice)) {
        request.emplace_back(image.offset);
        request.push_back(resource_path(image.file));
    }
    return request;
}
