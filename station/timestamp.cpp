#include "timestamp.hpp"

#include "platform/local_time.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr long long SECONDS_PER_DAY = 86400;
constexpr long long SECONDS_PER_MINUTE = 60;
constexpr long long MINUTES_PER_HOUR = 60;
constexpr int TM_FIRST_YEAR = 1900;

// Days from 1970-01-01 to the date, in the proleptic Gregorian calendar.
long long days_since_epoch(int year, unsigned month, unsigned day) {
    const std::chrono::sys_days date = std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day};
    return date.time_since_epoch().count();
}

}  // namespace

JournalTime journal_time(const std::tm& local, std::time_t utc) {
    // The local calendar time read as if it were UTC, less the moment itself.
    const long long local_as_utc =
        days_since_epoch(local.tm_year + TM_FIRST_YEAR, static_cast<unsigned>(local.tm_mon + 1),
                         static_cast<unsigned>(local.tm_mday)) * SECONDS_PER_DAY +
        local.tm_hour * 3600LL + local.tm_min * SECONDS_PER_MINUTE + local.tm_sec;
    const long long offset_seconds = local_as_utc - static_cast<long long>(utc);
    const long long half_minute = offset_seconds < 0 ? -SECONDS_PER_MINUTE / 2 : SECONDS_PER_MINUTE / 2;
    const long long offset_minutes = (offset_seconds + half_minute) / SECONDS_PER_MINUTE;
    const long long magnitude = std::llabs(offset_minutes);
    std::array<char, 64> date_time{};
    std::snprintf(date_time.data(), date_time.size(), "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + TM_FIRST_YEAR,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    // "UTC" first: a field that starts with a sign would be read as a formula.
    std::array<char, 32> offset{};
    std::snprintf(offset.data(), offset.size(), "UTC%c%02lld:%02lld", offset_minutes < 0 ? '-' : '+',
                  magnitude / MINUTES_PER_HOUR, magnitude % MINUTES_PER_HOUR);
    return {.local = date_time.data(), .utc_offset = offset.data()};
}

JournalTime journal_time(std::chrono::system_clock::time_point moment) {
    const std::time_t utc = std::chrono::system_clock::to_time_t(moment);
    return journal_time(local_calendar(utc), utc);
}
