/*
 * Reads the driver's flags, writes them back with the low-latency bit added, and returns the
 * earlier word for restoring.
 */
#include "flasher/line/low_latency.hpp"

namespace esprom {

std::optional<int> ask_low_latency(DriverFlags& driver, int low_latency_bit) {
    const std::optional<int> flags = driver.read();
    if (!flags || (*flags & low_latency_bit) != 0) return std::nullopt;
    if (!driver.write(*flags | low_latency_bit)) return std::nullopt;
    return flags;
}

}  // namespace esprom
