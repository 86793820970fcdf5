// The computer's own time zone.
#pragma once

#include <ctime>

// The local calendar date and time of the moment `utc` (seconds since 1970),
// daylight saving time included. Safe to call from several threads at once.
std::tm local_calendar(std::time_t utc);
