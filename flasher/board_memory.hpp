// What a failed or interrupted flashing tells of the board: the same
// sentences whichever way the session ended.
#pragma once

#include <string>

namespace esprom {

inline const std::string PRESS_RESET_ADVICE = "Appuyez sur le bouton EN/RESET de la carte pour la redémarrer.";
inline const std::string MEMORY_UNTOUCHED = "La mémoire de la carte n'a pas été modifiée.";
inline const std::string MEMORY_PARTLY_REWRITTEN =
    "La mémoire de la carte a été réécrite en partie : relancez le téléversement avant d'utiliser la carte.";

}  // namespace esprom
