#include "reset_circuit.hpp"

namespace simchip {

void ResetCircuit::drive(Clock::time_point when, bool dtr, bool rts) {
    const bool was_high = en_high();
    const bool was_reset = holds_reset(when);
    dtr_ = dtr;
    rts_ = rts;
    if (!en_high()) {
        if (was_high) low_since_ = when;
        boot_at_.reset();  // back in reset before the chip started
    } else if (!was_high) {
        // A pulse shorter than the chip needs never reached it: it goes on as it was.
        if (was_reset) {
            boot_at_ = when + en_rise_;
            io0_high_at_boot_ = io0_high();
        }
    } else if (boot_at_ && when < *boot_at_) {
        io0_high_at_boot_ = io0_high();  // EN still rising: IO0 not sampled yet
    }
}

std::optional<BootMode> ResetCircuit::take_boot(Clock::time_point now) {
    if (!boot_at_ || now < *boot_at_) return std::nullopt;
    boot_at_.reset();
    return io0_high_at_boot_ ? BootMode::application : BootMode::loader;
}

std::optional<ResetCircuit::Clock::time_point> ResetCircuit::boot_due() const { return boot_at_; }

}  // namespace simchip
