/*
 * Converts with localtime_s, whose Windows form takes the result first, then the time.
 */
#include "local_time.hpp"

#include <time.h>

std::tm local_calendar(std::time_t utc) {
    std::tm local{};
    ::localtime_s(&local, &utc);
    return local;
}
