// What a failed or interrupted flashing tells of the board: the same
// sentences whichever way the session ended.
#pragma once

#include <string>

namespace esprom {

inline const std::string PRESS_RESET_ADVICE = "Appuyez sur le bouton EN/RESET de la carte pour la redémarrer.";
// After a flashing whose restart the board did not show.
inline const std::string PRESS_RESET_TO_START =
    "Appuyez sur le bouton EN/RESET de la carte (ou débranchez-la puis rebranchez-la) pour lancer le nouveau programme.";
// After a flashing whose restart the board answered with its loader's boot
// text: GPIO0 is still held low.
inline const std::string BOOT_STILL_HELD =
    "La carte a redémarré dans son mode téléchargement, pas dans son programme : le bouton BOOT est encore appuyé, ou "
    "un cavalier relie GPIO0 à la masse. Relâchez BOOT ou retirez le cavalier, puis appuyez sur le bouton EN/RESET "
    "de la carte pour lancer le nouveau programme.";
inline const std::string MEMORY_UNTOUCHED = "La mémoire de la carte n'a pas été modifiée.";
inline const std::string MEMORY_PARTLY_REWRITTEN =
    "La mémoire de la carte a été réécrite en partie : relancez le téléversement avant d'utiliser la carte.";

}  // namespace esprom
