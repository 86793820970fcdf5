// The end of the continuous line, for the next hour: how long it ran, its
// boards and their rate, the boards to set aside, and where the journal is.
#pragma once

#include "board_tally.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

struct LineSummary {
    std::chrono::seconds duration{};
    BoardTotals totals;
    std::optional<std::chrono::seconds> since_first_success;
    std::vector<BoardToSetAside> set_aside;
    std::string journal_path;
};

// "1 h 02 min", "3 min 12 s", "45 s".
std::string duration_text(std::chrono::seconds duration);

// The summary's lines:
//   Durée : 1 h 02 min
//   Cartes : 7 (flashées : 5, déjà à jour : 1, échouées : 1)
//   Cartes par heure : 340 (depuis la première carte réussie)
//   Cartes à mettre de côté :
//     « /dev/ttyUSB3 » (24:0a:c4:00:00:03) : muette : rebranchez-la (BOOT si besoin)
//   Cartes réussies en tout : 6 sur 7.
//   Journal : « /home/atelier/flash-station-journal.csv »
std::vector<std::string> summary_lines(const LineSummary& summary);
