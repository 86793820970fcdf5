// Simulated boards plugged into a computer and pulled out again, each behind
// its USB adapter, as a program that watches the serial ports sees them: the
// ports listed now, a count of the changes to wait on, and the line the
// flasher opens. Pulling a board out makes its open line fail as an unplugged
// adapter's does; the board's flash stays as it was, to be plugged back.
#pragma once

#include "flasher/line/serial_line.hpp"
#include "simulator/simulated_chip.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace simchip {

inline constexpr const char* BOARD_ADAPTER = "CP2102 USB to UART Bridge Controller";

struct ListedPort {
    std::string device;
    std::string description;
};

class PluggedBoards {
public:
    PluggedBoards() = default;
    PluggedBoards(const PluggedBoards&) = delete;
    PluggedBoards& operator=(const PluggedBoards&) = delete;

    // Plugs in a board made from `config` (a development board: its adapter
    // resets the chip through DTR and RTS); gives its port: its
    // pseudo-terminal's path, or `listed_as` when given (a name such as
    // /dev/ttyUSB0, which the next board on that port gets too).
    std::string plug(Config config, std::string description = BOARD_ADAPTER, std::string listed_as = {});

    // Pulls out the board on `port`: its port leaves the listing, its open
    // line fails from now on. Gives its flash as it is then, to plug it back
    // (Config::initial_flash). Nothing happens for a port not plugged.
    std::vector<std::uint8_t> unplug(const std::string& port);

    // Pulls out the board on `port` and plugs in one made from `config` on
    // the same port name at once, faster than any listing: only the word that
    // the port was removed (unplugged_since) tells them apart. Gives the
    // first board's flash.
    std::vector<std::uint8_t> replace(const std::string& port, Config config);

    // A port that is no board (a GPS, a printer): listed until unplugged, never served.
    void plug_other(const std::string& device, const std::string& description);

    // The ports plugged now, in the order they were plugged.
    std::vector<ListedPort> listing() const;

    // The board on `port`, while something holds it (its open line included).
    std::shared_ptr<SimulatedChip> chip(const std::string& port) const;

    // Opens the port as the flasher would: a board's line, or the system's port.
    std::unique_ptr<esprom::SerialLine> open(const std::string& port, unsigned baud);

    // How many plugs and unplugs so far; waits until it is more than `seen` or
    // `timeout` has passed.
    std::uint64_t changes() const;
    std::uint64_t wait_for_change(std::uint64_t seen, std::chrono::milliseconds timeout) const;

    // The ports unplugged after change number `change`, in their order;
    // `upto`: the last change they cover.
    std::vector<std::string> unplugged_since(std::uint64_t change, std::uint64_t& upto) const;

    struct Cable;

private:
    struct Plugged {
        ListedPort port;
        std::shared_ptr<SimulatedChip> chip;  // none for a port that is no board
        std::shared_ptr<Cable> cable;
    };

    void changed();  // wakes those waiting for a change

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Plugged> plugged_;
    std::uint64_t changes_ = 0;
    std::vector<std::pair<std::uint64_t, std::string>> unplugs_;  // the change number of each unplug, its port
};

}  // namespace simchip
