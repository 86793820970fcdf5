// Linux: the programs that already have a serial port open. An exclusive
// open only refuses the opens that come after it, and flock is advisory: a
// serial monitor or ModemManager holding the port would steal the replies.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace esprom {

struct PortHolder {
    pid_t pid = 0;
    std::string name;  // the program's name, as the system gives it (comm)
};

// The processes other than `own_pid` that have `device` open, as `proc_root`
// (normally /proc) shows their descriptors, in process order. Processes whose
// descriptors cannot be read (another user's) are not seen.
std::vector<PortHolder> port_holders(const std::string& device, const std::filesystem::path& proc_root, pid_t own_pid);

// The same for this process, from /proc.
std::vector<PortHolder> port_holders(const std::string& device);

}  // namespace esprom
