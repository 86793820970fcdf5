/*
 * Keeps the plugged ports in a list under one mutex and numbers the changes made to it. Plugging,
 * unplugging and replacing edit the list under the lock and wake the waiters once it is released.
 * An entry shares its chip and cable with the lines opened on it: unplugging sets the cable's
 * flag, which makes those lines throw although they still hold the chip. A watcher pairs
 * wait_for_change() with unplugged_since() to learn of ports that went and came back between two
 * listings.
 */
#include "simulator/plugged_boards.hpp"

#include "flasher/line/port_errors.hpp"
#include "simulator/board_line.hpp"

#include <algorithm>
#include <atomic>

namespace simchip {

// The adapter's cable: pulled once, for good.
struct PluggedBoards::Cable {
    // Set under the boards' mutex but read by the lines without it, possibly from another thread,
    // hence atomic.
    std::atomic<bool> pulled = false;
};

namespace {

// The flasher's line to a plugged board: the board's own line while the
// cable is in, the error of a vanished port once it is pulled. It holds the
// board, which must outlive its line.
class CableLine final : public esprom::SerialLine {
public:
    // chip_ is declared before line_, so it is set when open_board_line() takes *chip_, and it is
    // released after the line is destroyed.
    CableLine(std::shared_ptr<SimulatedChip> chip, std::shared_ptr<PluggedBoards::Cable> cable, std::string port,
              unsigned baud)
        : chip_(std::move(chip)), cable_(std::move(cable)), port_(std::move(port)), line_(open_board_line(*chip_, baud)) {}

    void write(std::span<const std::uint8_t> bytes) override {
        check();
        line_->write(bytes);
    }
    std::size_t read(std::span<std::uint8_t> buffer, std::chrono::microseconds timeout) override {
        check();
        const std::size_t count = line_->read(buffer, timeout);
        // The cable may be pulled while the read waits, so it is checked again: the caller then
        // gets the error and not the bytes.
        check();
        return count;
    }
    void set_baud(unsigned baud) override {
        check();
        line_->set_baud(baud);
    }
    bool set_modem_lines(bool dtr, bool rts) override {
        check();
        return line_->set_modem_lines(dtr, rts);
    }
    void discard_input() override { line_->discard_input(); }
    bool is_usb_adapter() const override { return true; }
    // No cable check here: check() throws, and an exception leaving a noexcept function ends the
    // program.
    void abandon() noexcept override { line_->abandon(); }

private:
    void check() const {
        if (cable_->pulled) throw esprom::port_gone(port_);
    }

    std::shared_ptr<SimulatedChip> chip_;
    std::shared_ptr<PluggedBoards::Cable> cable_;
    std::string port_;
    std::unique_ptr<esprom::SerialLine> line_;
};

}  // namespace

std::string PluggedBoards::plug(Config config, std::string description, std::string listed_as) {
    config.board.auto_reset = true;
    // Built before the lock is taken, so a constructor that throws leaves the list and the count
    // untouched.
    auto chip = std::make_shared<SimulatedChip>(std::move(config));
    const std::string device = listed_as.empty() ? chip->device() : listed_as;
    {
        const std::lock_guard lock(mutex_);
        plugged_.push_back({{device, std::move(description)}, std::move(chip), std::make_shared<Cable>()});
        ++changes_;
    }
    changed();
    return device;
}

std::vector<std::uint8_t> PluggedBoards::unplug(const std::string& port) {
    std::vector<std::uint8_t> flash;
    {
        const std::lock_guard lock(mutex_);
        const auto at = std::find_if(plugged_.begin(), plugged_.end(), [&](const Plugged& board) { return board.port.device == port; });
        if (at == plugged_.end()) return flash;
        // Pulled before the flash is copied, so a write begun later throws instead of changing a
        // flash already handed back.
        at->cable->pulled = true;
        if (at->chip) flash = at->chip->flash();
        plugged_.erase(at);
        unplugs_.emplace_back(++changes_, port);
    }
    changed();
    return flash;
}

std::vector<std::uint8_t> PluggedBoards::replace(const std::string& port, Config config) {
    config.board.auto_reset = true;
    auto chip = std::make_shared<SimulatedChip>(std::move(config));
    std::vector<std::uint8_t> flash;
    {
        const std::lock_guard lock(mutex_);
        const auto at = std::find_if(plugged_.begin(), plugged_.end(), [&](const Plugged& board) { return board.port.device == port; });
        if (at == plugged_.end()) return flash;
        at->cable->pulled = true;
        if (at->chip) flash = at->chip->flash();
        // Takes two numbers, one for the unplug and one for the plug: from a count of 4, the
        // unplug is logged as 5 and the count ends at 6.
        unplugs_.emplace_back(++changes_, port);
        *at = Plugged{at->port, std::move(chip), std::make_shared<Cable>()};
        ++changes_;
    }
    changed();
    return flash;
}

void PluggedBoards::plug_other(const std::string& device, const std::string& description) {
    {
        const std::lock_guard lock(mutex_);
        plugged_.push_back({{device, description}, nullptr, std::make_shared<Cable>()});
        ++changes_;
    }
    changed();
}

std::vector<ListedPort> PluggedBoards::listing() const {
    const std::lock_guard lock(mutex_);
    std::vector<ListedPort> ports;
    for (const Plugged& board : plugged_) ports.push_back(board.port);
    return ports;
}

std::shared_ptr<SimulatedChip> PluggedBoards::chip(const std::string& port) const {
    const std::lock_guard lock(mutex_);
    for (const Plugged& board : plugged_) {
        if (board.port.device == port) return board.chip;
    }
    return nullptr;
}

std::unique_ptr<esprom::SerialLine> PluggedBoards::open(const std::string& port, unsigned baud) {
    std::shared_ptr<SimulatedChip> chip;
    std::shared_ptr<Cable> cable;
    {
        const std::lock_guard lock(mutex_);
        for (const Plugged& board : plugged_) {
            if (board.port.device == port && board.chip) {
                chip = board.chip;
                cable = board.cable;
            }
        }
    }
    if (!chip) return esprom::open_serial_line(port, baud);
    // If the board is unplugged after the lookup, the line holds the pulled cable and its first
    // read or write throws.
    return std::make_unique<CableLine>(std::move(chip), std::move(cable), port, baud);
}

std::vector<std::string> PluggedBoards::unplugged_since(std::uint64_t change, std::uint64_t& upto) const {
    const std::lock_guard lock(mutex_);
    // Read under the same lock as the list, so passing `upto` as the next `change` neither skips
    // nor repeats an unplug.
    upto = changes_;
    std::vector<std::string> ports;
    for (const auto& [number, port] : unplugs_) {
        if (number > change) ports.push_back(port);
    }
    return ports;
}

std::uint64_t PluggedBoards::changes() const {
    const std::lock_guard lock(mutex_);
    return changes_;
}

std::uint64_t PluggedBoards::wait_for_change(std::uint64_t seen, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate is tested before waiting, so a change made before the call is not missed.
    // After a timeout the count returned is still not above `seen`.
    changed_.wait_for(lock, timeout, [&] { return changes_ > seen; });
    return changes_;
}

void PluggedBoards::changed() { changed_.notify_all(); }

}  // namespace simchip
