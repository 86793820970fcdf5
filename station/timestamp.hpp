// Date and time as the journal records them: the local date and time in
// ISO 8601 (2026-12-16T10:11:12), which LibreOffice Calc's default import
// takes for a date in any locale, even with its special numbers off, and
// beside it, in a column of its own, its offset from UTC (UTC+01:00).
#pragma once

#include <chrono>
#include <ctime>
#include <string>

struct JournalTime {
    std::string local;       // "2026-12-16T10:11:12"
    std::string utc_offset;  // "UTC+01:00", "UTC-03:30"
};

// The moment `utc` (seconds since 1970) whose local calendar time is `local`;
// the offset is their difference, in whole minutes.
JournalTime journal_time(const std::tm& local, std::time_t utc);

// The moment `moment`, in this computer's time zone.
JournalTime journal_time(std::chrono::system_clock::time_point moment);
