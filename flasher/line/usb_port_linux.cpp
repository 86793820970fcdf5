// Linux: a USB serial adapter is a tty whose device sits below a USB device in sysfs.
#include "flasher/line/serial_line.hpp"

#include "flasher/line/port_arrival.hpp"

#include <filesystem>
#include <sys/stat.h>
#include <system_error>

namespace esprom {

namespace fs = std::filesystem;

bool is_usb_serial_port(const std::string& port) {
    std::error_code error;
    // Links such as /dev/serial/by-id/... lead to the tty's own name.
    const fs::path device = fs::canonical(port, error);
    if (error) return false;
    const fs::path sysfs_device = fs::canonical(fs::path("/sys/class/tty") / device.filename() / "device", error);
    if (error) return false;
    for (fs::path dir = sysfs_device; dir.has_relative_path(); dir = dir.parent_path()) {
        // A USB device, as opposed to one of its interfaces, has its ids.
        if (fs::exists(dir / "idVendor", error)) return true;
    }
    return false;
}

std::string latency_advice(const std::string& port) {
    std::error_code error;
    fs::path device = fs::canonical(port, error);
    const std::string name = error ? fs::path(port).filename().string() : device.filename().string();
    return "Pour l'accélérer : « echo 1 | sudo tee /sys/bus/usb-serial/devices/" + name + "/latency_timer ».";
}

bool appeared_lately(const std::string& port, std::chrono::seconds within, const fs::path& sysfs_root) {
    std::error_code error;
    const fs::path device = fs::canonical(port, error);
    if (error) return false;
    // The node's status changes when udev gives it its group; never before it appeared.
    struct stat node {};
    if (::stat(device.c_str(), &node) != 0) return false;
    const auto node_changed = std::chrono::system_clock::from_time_t(node.st_ctim.tv_sec);
    const fs::path entry = fs::canonical(sysfs_root / "class/tty" / device.filename(), error);
    if (error) return false;
    const auto entry_made = std::chrono::file_clock::to_sys(fs::last_write_time(entry, error));
    if (error) return false;
    const auto now = std::chrono::system_clock::now();
    return now - node_changed < within && now - entry_made < within;
}

}  // namespace esprom
