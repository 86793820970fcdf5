// Low latency on a serial driver that buffers what it receives: FTDI
// adapters hold a short packet for their latency timer (16 ms by default)
// before passing it on, unless the port asks for low latency (1 ms). The
// ROM loader answers every data block with a short reply, so that wait
// would come once per block.
#pragma once

#include <optional>

namespace esprom {

// The driver's flags word, as the system reads and writes it.
class DriverFlags {
public:
    virtual ~DriverFlags() = default;
    // Nothing when the driver or the device has no such flags.
    virtual std::optional<int> read() = 0;
    virtual bool write(int flags) = 0;
};

// Sets `low_latency_bit` in the driver's flags. Gives the flags to put back
// when the port is closed, or nothing when nothing was changed (no such flags,
// already set, refused).
std::optional<int> ask_low_latency(DriverFlags& driver, int low_latency_bit);

}  // namespace esprom
