/*
 * Classifies what a path leads to and words the refusal when that is not a regular file. The
 * lookup goes through error codes, so a failed query gives a kind instead of a filesystem
 * exception.
 */
#include "flasher/files/path_kind.hpp"

#include "flasher/flash_error.hpp"

#include <filesystem>
#include <system_error>

namespace esprom {

PathKind path_kind(std::string_view utf8_path) {
    // Going through u8string marks the bytes as UTF-8; a plain string would be read in the native
    // narrow encoding, which on Windows may differ.
    const std::filesystem::path path(std::u8string(utf8_path.begin(), utf8_path.end()));
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    // A status that could not be obtained counts as not existing too. Only then is the link itself
    // examined, without following it.
    if (!std::filesystem::exists(status)) {
        std::error_code link_error;
        return std::filesystem::is_symlink(std::filesystem::symlink_status(path, link_error)) ? PathKind::dangling_link
                                                                                             : PathKind::missing;
    }
    if (std::filesystem::is_regular_file(status)) return PathKind::regular;
    if (std::filesystem::is_directory(status)) return PathKind::directory;
    if (std::filesystem::is_fifo(status)) return PathKind::fifo;
    if (std::filesystem::is_character_file(status) || std::filesystem::is_block_file(status)) return PathKind::device;
    return PathKind::other;
}

std::string not_a_file_message(std::string_view name, PathKind kind) {
    std::string what;
    switch (kind) {
        case PathKind::directory: what = "c'est un dossier"; break;
        case PathKind::fifo: what = "c'est un tube nommé (FIFO)"; break;
        case PathKind::device: what = "c'est un périphérique"; break;
        case PathKind::dangling_link: what = "c'est un lien vers un fichier qui n'existe pas"; break;
        default: what = "ce n'est ni un fichier ni un dossier"; break;
    }
    return in_quotes(name) + " n'est pas un fichier : " + what + ".";
}

}  // namespace esprom
