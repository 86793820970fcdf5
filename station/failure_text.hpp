// What the station says of a failed board, from the flasher's message: the
// reason and the state of the board's memory, with advice that speaks of the
// next batch (the station goes on), not of starting the program again.
#pragma once

#include <string>
#include <string_view>

// The first line of the message and its line on the board's memory ("La
// mémoire de la carte n'a pas été modifiée.", "... a été réécrite en partie"),
// joined by a space, their advice put for the station. Empty for an empty message.
std::string failure_summary(std::string_view message);

// A sentence of the flasher with its advice put for the station:
// "..., puis relancez le programme." becomes "... : elle sera reprise au lot
// suivant." and the memory rewritten in part asks for the board to be
// plugged in again for the next batch.
std::string advice_for_station(std::string_view sentence);
