// A file that only grows: each append lands whole at its end, or not at all,
// even with other programs appending to it, and readers (a spreadsheet) may
// open it meanwhile. Each append goes to the file at the path as it is then:
// a file replaced or moved meanwhile (a spreadsheet or an editor saving over
// it) is never written to again. A symbolic link put in the file's place
// meanwhile is not followed; one that was there from the start is.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

// Why a file cannot be appended to, in whole French sentences ending with
// what to do: the message of AppendFile's refusal.
inline constexpr std::string_view FOLDER_OF_THAT_NAME =
    "un dossier porte ce nom. Renommez ou déplacez ce dossier, puis relancez le programme.";
inline constexpr std::string_view NOT_A_FILE =
    "ce nom est pris par autre chose qu'un fichier. Renommez-le ou déplacez-le, puis relancez le programme.";
inline constexpr std::string_view READ_ONLY =
    "le dossier est en lecture seule, ou votre compte n'a pas le droit d'y écrire. Copiez le dossier du programme "
    "ailleurs (sur le bureau, par exemple), puis relancez-le de là.";
inline constexpr std::string_view OPEN_ELSEWHERE =
    "le fichier est ouvert dans un autre programme, sans doute un tableur. Fermez-le, puis relancez le programme.";
inline constexpr std::string_view DISK_FULL = "le disque est plein. Libérez de la place, puis relancez le programme.";
inline constexpr std::string_view SYSTEM_REFUSAL = "le système refuse de l'écrire : ";

// What became of an append.
enum class Appended {
    written,
    failed,  // not written: the file cannot be (see the reasons above), or the disk is full
    locked,  // not written yet: another program held the file's lock all the wait long
};

class AppendFile {
public:
    // Checks that the file at `utf8_path` can be appended to, creating it with
    // `header` when it is missing or empty. Throws std::runtime_error, whose
    // message says why in French (see above), when it cannot, or when the
    // name is not a regular file (a directory, a FIFO, a device: refused
    // without being waited for). Never waits on another program's lock on
    // the file longer than OPEN_LOCK_WAIT: past it, the header is left to the
    // first append that finds the file empty.
    static constexpr std::chrono::milliseconds OPEN_LOCK_WAIT{2000};
    AppendFile(const std::string& utf8_path, std::string header);

    // Appends `bytes` in one write to the system, after the header when the
    // file at the path is new or empty. False when they could not all be
    // written; what was written of them is cut off again (a full disk), so
    // the next append never sticks to a broken line. Waits at most
    // `lock_wait` for the lock another program holds on the file (appending
    // to it at the same moment, or holding it on purpose): `locked` then,
    // nothing written.
    Appended append(std::string_view bytes, std::chrono::milliseconds lock_wait);

private:
    std::string path_;
    std::string header_;
    // The path was a symbolic link when the file was first opened: it is
    // followed. Otherwise a link put in its place later is never followed.
    bool follow_link_ = false;
};
