// The one thing to do next, ending each refusal of a file: words for whoever
// has the board in hand, who did not build the files and may not know how.
// The mode d'emploi (LISEZMOI) gives the same step for each message.
#pragma once

#include <string_view>

namespace esprom {

inline constexpr std::string_view COPY_AGAIN = "Copiez-le de nouveau depuis l'original, puis relancez le programme.";
inline constexpr std::string_view COPY_AGAIN_OR_ASK =
    "Copiez-le de nouveau ; si le message revient, demandez un nouveau fichier à la personne qui vous l'a fourni.";
inline constexpr std::string_view ASK_FOR_ESP32 = "Demandez la version pour ESP32 à la personne qui vous a fourni les fichiers.";
inline constexpr std::string_view ASK_NEW_FILE = "Demandez un nouveau fichier à la personne qui vous l'a fourni.";
inline constexpr std::string_view PUT_RIGHT_FILES =
    "Placez à côté du programme les bons fichiers sous les bons noms (« bootloader.bin », « partitions.bin », « firmware.bin »).";
inline constexpr std::string_view ASK_BIN_FILES = "Demandez les fichiers .bin à la personne qui vous a fourni celui-ci.";
inline constexpr std::string_view EXTRACT_ZIP = "Extrayez-en les fichiers .bin et placez-les à côté du programme.";
inline constexpr std::string_view ASK_SEPARATE_FILES =
    "Demandez les fichiers séparés (bootloader, table des partitions, firmware) à la personne qui vous l'a fourni.";
inline constexpr std::string_view COPY_TABLE_AGAIN =
    "Copiez la table de nouveau ; si le message revient, demandez une table corrigée à la personne qui vous l'a fournie.";
inline constexpr std::string_view ASK_ONE_PROJECT =
    "Demandez les trois fichiers d'un même projet à la personne qui vous les a fournis.";
inline constexpr std::string_view ASK_WHOEVER_PREPARED =
    "Demandez à la personne qui a préparé cette carte comment la mettre à jour.";

}  // namespace esprom
