// Date and time as the journal records them: the local date and time in the
// form a spreadsheet reads as a date in any locale (2026-12-16 10:11:12), and
// beside it, in a column of its own, its offset from UTC (UTC+01:00).
#pragma once

#include <chrono>
#include <ctime>
#include <string>

struct JournalTime {
    std::string local;       // "2026-12-16 10:11:12"
    std::string utc_offset;  // "UTC+01:00", "UTC-03:30"
};

// The moment `utc` (seconds since 1970) whose local calendar time is `local`;
// the offset is their difference, in whole minutes.
JournalTime journal_time(const std::tm& local, std::time_t utc);

// The moment `moment`, in this computer's time zone.
JournalTime journal_time(std::chrono::system_clock::time_point moment);
