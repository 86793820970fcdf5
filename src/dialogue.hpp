// The whole flashing dialogue: port, menu, confirmation, files, flashing, outcome.
// The menu, the confirmation and the plans (plan_menu.cpp) serve flash-station too.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view CHIP = "esp32";
inline constexpr std::string_view BAUD = "460800";

// What a menu answer asks for, once trimmed.
enum class MenuChoice { cancel, firmware_only, full, invalid };
MenuChoice menu_choice(std::string_view answer);

// Whether the answer to the full-rewrite warning confirms it.
bool confirms_full_rewrite(std::string_view answer);

// The argument vector handed to the flasher for menu answer "1" or "2" on `port`.
std::vector<std::string> flash_request(std::string_view choice, std::string_view port);

// The files of plan "1" or "2", in the order of its request.
std::vector<std::string_view> plan_files(std::string_view choice);

// Shows the menu and reads the answer, then for the full plan the warning and
// its confirmation. Gives the plan chosen, "1" or "2". A cancellation or an
// invalid answer is written and ends the process (status 0, status 1).
std::string_view ask_plan();

// Runs the dialogue once, on `given_port` or else on the port detected, and
// gives the exit status of a run that ends normally; the runs that stop early
// end the process themselves.
int run_dialogue(const std::optional<std::string>& given_port);
