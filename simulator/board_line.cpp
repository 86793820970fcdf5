/*
 * Serves the flasher a line that forwards bytes, baud changes and input discards to a serial port
 * opened on the chip's device, while modem-line changes call the chip directly, split up as the
 * chosen driver would.
 */
#include "simulator/board_line.hpp"

#include "flasher/line/modem_line_writes.hpp"

namespace simchip {
namespace {

class BoardLine final : public esprom::SerialLine {
public:
    BoardLine(SimulatedChip& chip, unsigned baud, LineDriver driver)
        : chip_(chip), port_(esprom::open_serial_line(chip.device(), baud)), driver_(driver) {}

    void write(std::span<const std::uint8_t> bytes) override { port_->write(bytes); }
    std::size_t read(std::span<std::uint8_t> buffer, std::chrono::microseconds timeout) override {
        return port_->read(buffer, timeout);
    }
    void set_baud(unsigned baud) override { port_->set_baud(baud); }
    void discard_input() override { port_->discard_input(); }
    // A board with an auto-reset circuit has its USB adapter on it.
    bool is_usb_adapter() const override { return true; }

    bool set_modem_lines(bool dtr, bool rts) override {
        // This path leaves `dtr_` and `rts_` untouched, which is harmless because the driver never
        // changes after construction.
        if (driver_ == LineDriver::one_call) {
            chip_.set_modem_lines(dtr, rts);
            return true;
        }
        for (const esprom::ModemLineWrite& write : esprom::modem_line_writes(dtr, rts)) {
            if (write.line == esprom::ModemLine::dtr) {
                // Sends the remembered RTS, not the requested one, so the circuit sees the state
                // between two writes.
                dtr_ = write.asserted;
                chip_.set_modem_lines(dtr_, rts_);
            } else {
                rts_ = write.asserted;
                // With `cdc_acm` the new RTS waits in `rts_`: from false/false, writing RTS true
                // sends nothing, and a following DTR false delivers (false, true).
                if (driver_ == LineDriver::one_at_a_time) chip_.set_modem_lines(dtr_, rts_);
            }
        }
        return true;
    }

private:
    SimulatedChip& chip_;
    std::unique_ptr<esprom::SerialLine> port_;
    LineDriver driver_;
    bool dtr_ = false;  // as the system last wrote them
    bool rts_ = false;
};

}  // namespace

std::unique_ptr<esprom::SerialLine> open_board_line(SimulatedChip& chip, unsigned baud, LineDriver driver) {
    return std::make_unique<BoardLine>(chip, baud, driver);
}

}  // namespace simchip
