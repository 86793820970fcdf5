/*
 * Converts with localtime_r, which fills the caller's own structure instead of a shared static
 * one.
 */
#include "local_time.hpp"

std::tm local_calendar(std::time_t utc) {
    std::tm local{};
    ::localtime_r(&utc, &local);
    return local;
}
