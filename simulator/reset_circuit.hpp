// The auto-reset circuit of a development board: the USB adapter's DTR and
// RTS drive the chip's IO0 and EN pins through two cross-wired transistors,
// and a capacitor on EN makes it rise slowly when released. The chip samples
// IO0 when EN has risen: low, it starts its ROM loader; high, its application.
//
//   DTR asserted  RTS asserted   EN     IO0
//   no            no             high   high   runs
//   yes           yes            high   high   runs (both asserted resets nothing)
//   no            yes            low    high   held in reset
//   yes           no             high   low    boot pin held low
#pragma once

#include <chrono>
#include <optional>

namespace simchip {

enum class BootMode { loader, application };

class ResetCircuit {
public:
    using Clock = std::chrono::steady_clock;

    // `en_rise`: how long EN takes to reach the chip's threshold once released;
    // `en_low_needed`: how long EN must stay low for the chip to reset at all.
    explicit ResetCircuit(std::chrono::microseconds en_rise, std::chrono::microseconds en_low_needed = {})
        : en_rise_(en_rise), en_low_needed_(en_low_needed) {}

    // The adapter's lines as set at `when`. Changes come in time order, each
    // after take_boot(when) has settled a boot due before it.
    void drive(Clock::time_point when, bool dtr, bool rts);

    // A boot whose moment has come by `now` (EN risen, IO0 sampled then),
    // given once; nothing otherwise.
    std::optional<BootMode> take_boot(Clock::time_point now);

    // When the next boot is due, if one is pending.
    std::optional<Clock::time_point> boot_due() const;

    // EN has been low long enough by `now`: the chip is held in reset.
    bool holds_reset(Clock::time_point now) const { return !en_high() && now - low_since_ >= en_low_needed_; }

    bool dtr() const { return dtr_; }
    bool rts() const { return rts_; }

private:
    bool en_high() const { return !(rts_ && !dtr_); }
    bool io0_high() const { return !(dtr_ && !rts_); }

    std::chrono::microseconds en_rise_;
    std::chrono::microseconds en_low_needed_;
    Clock::time_point low_since_{};             // when EN last went low
    bool dtr_ = false;
    bool rts_ = false;
    std::optional<Clock::time_point> boot_at_;  // EN released, rising
    bool io0_high_at_boot_ = true;              // IO0 as last set before boot_at_
};

}  // namespace simchip
