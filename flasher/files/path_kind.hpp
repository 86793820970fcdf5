// What a name leads to on the disk, for messages that say it plainly: a
// directory, a FIFO or a dangling link named firmware.bin is not a file,
// which is not the same as no file at all.
#pragma once

#include <string>
#include <string_view>

namespace esprom {

enum class PathKind { missing, regular, directory, fifo, device, dangling_link, other };

// Links followed; a link that leads nowhere is a dangling link.
PathKind path_kind(std::string_view utf8_path);

// "« NAME » n'est pas un fichier : c'est un dossier." for every kind but
// missing and regular.
std::string not_a_file_message(std::string_view name, PathKind kind);

}  // namespace esprom
