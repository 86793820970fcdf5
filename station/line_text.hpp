// What the continuous line says: the counts at the top of its screen, each
// board's last words, the failures kept in view. Plain functions of the
// line's figures, so that each text is checked on its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

// The counts of the line so far.
struct LineCounts {
    std::size_t succeeded = 0;
    std::size_t failed = 0;
    std::size_t running = 0;
};

// "HH:MM" of a journal date "2026-12-16T10:11:12" (or with a space for the T).
std::string hour_minute(std::string_view journal_date);

// The board's last words on its line, short enough for the next step to show
// whole at 80 columns.
inline constexpr std::string_view UNPLUG = "débranchez-la";
inline constexpr std::string_view DONE_UNPLUG = "terminée : débranchez-la";
std::string succeeded_text();
// A board plugged back after its success, found unchanged by its MD5s
// ("déjà flashée à 14:02 : débranchez-la"; the journal says "(même firmware)").
std::string already_flashed_text(std::string_view at_hour_minute);
// A board the line never wrote, found already holding the files by their MD5s.
inline constexpr std::string_view UP_TO_DATE_RECORD = "déjà à jour (même firmware)";
std::string up_to_date_text();
// The failure's reason and the board's memory, the advice put for the line
// (unplug it and plug it back to start it again).
std::string failure_text(std::string_view message);

// `text` cut to `width` characters (not bytes), its end marked "…" when cut:
// a line redrawn in place must never wrap.
std::string fitted_to(std::string_view text, std::size_t width);

// Said at the line's end when journal lines could not be written: the boards
// they concern (`boards`, the first of `count`), the journal, and why: another
// program held its lock, or it could not be written.
std::string unrecorded_text(std::span<const std::string> boards, std::size_t count, std::string_view journal_path,
                            bool held_elsewhere);
