// The pseudo-terminal a SimulatedChip serves: the chip holds the master side,
// the host opens the slave side like a serial port.
#pragma once

#include <string>

#include "unique_fd.hpp"

namespace simchip {

class PseudoTerminal {
public:
    // Creates the pair with the slave side raw (8N1, no echo, no line
    // translation, no signals), so a host finds it raw from its first open.
    // The master is non-blocking. Throws std::system_error.
    PseudoTerminal();

    const std::string& slave_path() const { return slave_path_; }
    int master() const { return master_.get(); }
    bool is_open() const { return static_cast<bool>(master_); }

    // Closes the master: the slave path disappears and the host's port is gone.
    void close() { master_.reset(); }

private:
    UniqueFd master_;
    std::string slave_path_;
};

}  // namespace simchip
