// Date and time as the journal records them: ISO 8601, local time with its
// offset from UTC (2026-12-16T10:11:12+01:00).
#pragma once

#include <chrono>
#include <ctime>
#include <string>

// The text for the moment `utc` (seconds since 1970) whose local calendar
// time is `local`; the offset is their difference, in whole minutes.
std::string iso_local_time(const std::tm& local, std::time_t utc);

// The text for `moment`, in this computer's time zone.
std::string iso_local_time(std::chrono::system_clock::time_point moment);
