// Linux: a USB serial adapter is a tty whose device sits below a USB device in sysfs.
#include "flasher/line/serial_line.hpp"

#include <filesystem>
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

}  // namespace esprom
