/*
 * Finds which processes hold a serial port by walking the process directories and comparing each
 * descriptor's link target with the port's resolved path. Errors are not reported: an entry that
 * cannot be read is passed over, so an empty result does not prove that the port is free.
 */
#include "flasher/line/port_holders.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <system_error>
#include <unistd.h>

namespace esprom {
namespace {

namespace fs = std::filesystem;

// A process directory's name: its pid; nothing for the other entries.
std::optional<pid_t> pid_of(const std::string& name) {
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a positive number that fits: "123" passes, "12ab" and "0" do not.
    if (error != std::errc{} || end != name.data() + name.size() || pid <= 0) return std::nullopt;
    return pid;
}

bool has_open(const fs::path& process, const fs::path& device) {
    std::error_code error;
    fs::directory_iterator descriptor(process / "fd", error);
    for (const fs::directory_iterator end; !error && descriptor != end; descriptor.increment(error)) {
        std::error_code unreadable;
        const fs::path target = fs::read_symlink(descriptor->path(), unreadable);
        // A descriptor may close between the listing and this read; that one is skipped and the
        // search goes on.
        if (!unreadable && target == device) return true;
    }
    return false;
}

std::string program_name(const fs::path& process) {
    std::ifstream file(process / "comm");
    std::string name;
    std::getline(file, name);
    // The process may have ended since its descriptors were read, leaving no name.
    return name.empty() ? "?" : name;
}

}  // namespace

std::vector<PortHolder> port_holders(const std::string& device, const fs::path& proc_root, pid_t own_pid) {
    // Links such as /dev/serial/by-id/... lead to the name the descriptors show.
    std::error_code error;
    fs::path wanted = fs::canonical(device, error);
    if (error) wanted = fs::path(device).lexically_normal();

    std::vector<PortHolder> holders;
    fs::directory_iterator entry(proc_root, error);
    for (const fs::directory_iterator end; !error && entry != end; entry.increment(error)) {
        const auto pid = pid_of(entry->path().filename().string());
        // The caller may already have the port open itself, as the POSIX line does, and must not
        // be reported as a holder.
        if (!pid || *pid == own_pid) continue;
        if (has_open(entry->path(), wanted)) holders.push_back({*pid, program_name(entry->path())});
    }
    // Directory order is not guaranteed; sorting makes port_held name the lowest pids.
    std::sort(holders.begin(), holders.end(), [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; });
    return holders;
}

std::vector<PortHolder> port_holders(const std::string& device) { return port_holders(device, "/proc", ::getpid()); }

}  // namespace esprom
