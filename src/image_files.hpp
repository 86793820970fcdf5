// The image files written into the board, found beside the executable.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view BOOTLOADER = "bootloader.bin";
inline constexpr std::string_view PARTITIONS = "partitions.bin";
inline constexpr std::string_view FIRMWARE = "firmware.bin";

// The path of `filename` in the executable's own directory: `directory`
// joined with the name by exactly one separator.
std::string join_path(std::string_view directory, std::string_view filename);

// The path of `filename` beside the running executable. When the executable's
// directory cannot be found, the bare name is returned; it is never looked at
// (see missing_files).
std::string resource_path(std::string_view filename);

// The names of `files` that do not exist at all beside the executable, in the
// order given. Every name is missing when the executable's directory cannot
// be found.
std::vector<std::string> missing_files(std::span<const std::string_view> files);

// Returns when every file is a regular file (links followed); otherwise
// reports the missing ones ("Fichiers manquants"), or else the first name that
// is not a file (a directory, a FIFO, a dangling link: "n'est pas un
// fichier"), waits for Enter and ends the process with status 1.
void check_files(std::span<const std::string_view> files);
