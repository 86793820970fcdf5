#include "serial_ports_sysfs.hpp"

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SYSFS_ROOT = "/sys";
constexpr std::string_view TTY_CLASS_DIR = "class/tty";
constexpr std::string_view DEV_DIR = "/dev/";

// Attributes of a tty class entry and of the devices above it.
constexpr std::string_view DEVICE_LINK = "device";
constexpr std::string_view DRIVER_LINK = "driver";
constexpr std::string_view UART_TYPE = "type";
constexpr std::string_view USB_VENDOR_ID = "idVendor";
constexpr std::string_view USB_PRODUCT_ID = "idProduct";
constexpr std::string_view USB_PRODUCT = "product";
constexpr std::string_view USB_INTERFACE = "interface";

// Bluetooth serial links: a board is never behind one.
constexpr std::string_view BLUETOOTH_PREFIX = "rfcomm";
// Intel's Active Management Technology adds a serial port of its own on the
// PCI bus (Serial over LAN): Intel's vendor id with the serial controller
// class. It leads to the management network, never to a board.
constexpr std::string_view PCI_VENDOR = "vendor";
constexpr std::string_view PCI_CLASS = "class";
constexpr std::string_view INTEL_VENDOR_ID = "0x8086";
constexpr std::string_view SERIAL_CONTROLLER_CLASS = "0x0700";
// The 8250 driver registers its ports whether or not a UART answers; those
// that found none report the type PORT_UNKNOWN.
constexpr std::string_view LEGACY_UART_DRIVER = "serial8250";
constexpr std::string_view UNKNOWN_UART_TYPE = "0";

// Dual-channel FTDI chips (FT2232D, FT2232H): development kits put JTAG on
// the first channel and the board's UART on the second.
constexpr std::string_view FTDI_VENDOR_ID = "0403";
constexpr std::string_view FT2232_PRODUCT_ID = "6010";
constexpr std::string_view USB_INTERFACE_NUMBER = "bInterfaceNumber";
constexpr std::string_view FIRST_INTERFACE = "00";

constexpr std::string_view USB_FALLBACK = "Périphérique série USB";
constexpr std::string_view PRODUCT_INTERFACE_SEPARATOR = " - ";
// Sysfs attributes fit in one page.
constexpr std::size_t MAX_ATTRIBUTE_SIZE = 4096;
constexpr std::string_view WHITESPACE = " \t\n\r\f\v";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Names compared with their digit runs read as numbers: ttyS2 before ttyS10.
// Names equal that way (ttyS1, ttyS01) fall back to plain comparison.
bool natural_less(std::string_view left, std::string_view right) {
    std::size_t l = 0;
    std::size_t r = 0;
    while (l < left.size() && r < right.size()) {
        if (is_digit(left[l]) && is_digit(right[r])) {
            const std::size_t l_start = l;
            const std::size_t r_start = r;
            while (l < left.size() && is_digit(left[l])) ++l;
            while (r < right.size() && is_digit(right[r])) ++r;
            std::string_view l_number = left.substr(l_start, l - l_start);
            std::string_view r_number = right.substr(r_start, r - r_start);
            l_number.remove_prefix(std::min(l_number.find_first_not_of('0'), l_number.size()));
            r_number.remove_prefix(std::min(r_number.find_first_not_of('0'), r_number.size()));
            if (l_number.size() != r_number.size()) return l_number.size() < r_number.size();
            if (l_number != r_number) return l_number < r_number;
        } else {
            if (left[l] != right[r]) {
                return static_cast<unsigned char>(left[l]) < static_cast<unsigned char>(right[r]);
            }
            ++l;
            ++r;
        }
    }
    if (l < left.size() || r < right.size()) return l == left.size();
    return left < right;
}

// The attribute's text without surrounding whitespace; empty when the file
// is missing or cannot be read.
std::string read_attribute(const fs::path& file) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return {};
    std::ifstream stream(file, std::ios::binary);
    if (!stream) return {};
    std::string text(MAX_ATTRIBUTE_SIZE, '\0');
    stream.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (stream.bad()) return {};
    text.resize(static_cast<std::size_t>(stream.gcount()));
    const std::size_t last = text.find_last_not_of(WHITESPACE);
    if (last == std::string::npos) return {};
    text.erase(last + 1);
    text.erase(0, text.find_first_not_of(WHITESPACE));
    return text;
}

// The path with every link resolved; empty when it leads nowhere.
fs::path resolved(const fs::path& path) {
    std::error_code error;
    fs::path target = fs::canonical(path, error);
    if (error) return {};
    return target;
}

// Whether `dir` lies strictly below `root`; both resolved.
bool is_below(const fs::path& dir, const fs::path& root) {
    const fs::path relative = dir.lexically_relative(root);
    return !relative.empty() && relative != "." && *relative.begin() != "..";
}

// `start` or the nearest of its parents below `root` for which `matches`
// holds; empty when none does.
template <typename Predicate>
fs::path nearest_ancestor(const fs::path& start, const fs::path& root, Predicate matches) {
    for (fs::path dir = start; is_below(dir, root); dir = dir.parent_path()) {
        if (matches(dir)) return dir;
    }
    return {};
}

// Whether the device, or a parent of it, is bound to the 8250 platform
// driver. Older kernels link the tty to the platform device itself; newer
// ones put a serial port device of their own in between.
bool hangs_off_legacy_uart_driver(const fs::path& device, const fs::path& root) {
    const fs::path bound = nearest_ancestor(device, root, [](const fs::path& dir) {
        return resolved(dir / DRIVER_LINK).filename() == LEGACY_UART_DRIVER;
    });
    return !bound.empty();
}

// A UART the driver registered where no chip answered.
bool is_unconfigured_uart(const fs::path& entry, const fs::path& device, const fs::path& root) {
    const std::string type = read_attribute(entry / UART_TYPE);
    if (!type.empty()) return type == UNKNOWN_UART_TYPE;
    return hangs_off_legacy_uart_driver(device, root);
}

// The management engine's Serial over LAN port of an Intel business computer.
bool is_serial_over_lan(const fs::path& device, const fs::path& root) {
    const fs::path pci_device = nearest_ancestor(device, root, [](const fs::path& dir) {
        std::error_code error;
        return fs::exists(dir / PCI_VENDOR, error) && fs::exists(dir / PCI_CLASS, error);
    });
    if (pci_device.empty()) return false;
    return read_attribute(pci_device / PCI_VENDOR) == INTEL_VENDOR_ID &&
           read_attribute(pci_device / PCI_CLASS).starts_with(SERIAL_CONTROLLER_CLASS);
}

fs::path usb_device_of(const fs::path& device, const fs::path& root) {
    return nearest_ancestor(device, root, [](const fs::path& dir) {
        std::error_code error;
        return fs::exists(dir / USB_VENDOR_ID, error);
    });
}

// The USB interface's directory, just below the USB device on the way to the tty.
fs::path usb_interface_of(const fs::path& device, const fs::path& usb_device) {
    if (device == usb_device) return {};
    return usb_device / *device.lexically_relative(usb_device).begin();
}

// The first channel of a dual-channel FTDI chip: JTAG, not the board's UART.
bool is_first_channel_of_dual_ftdi(const fs::path& device, const fs::path& root) {
    const fs::path usb_device = usb_device_of(device, root);
    if (usb_device.empty()) return false;
    if (read_attribute(usb_device / USB_VENDOR_ID) != FTDI_VENDOR_ID ||
        read_attribute(usb_device / USB_PRODUCT_ID) != FT2232_PRODUCT_ID) {
        return false;
    }
    const fs::path interface_dir = usb_interface_of(device, usb_device);
    return !interface_dir.empty() && read_attribute(interface_dir / USB_INTERFACE_NUMBER) == FIRST_INTERFACE;
}

// The USB device's product name, with its interface name where that says
// more; the vendor and product ids when the device gives no name. Empty when
// the port is not on a USB device.
std::string usb_description(const fs::path& device, const fs::path& root) {
    const fs::path usb_device = usb_device_of(device, root);
    if (usb_device.empty()) return {};

    const std::string product = read_attribute(usb_device / USB_PRODUCT);
    if (product.empty()) {
        const std::string vendor_id = read_attribute(usb_device / USB_VENDOR_ID);
        const std::string product_id = read_attribute(usb_device / USB_PRODUCT_ID);
        if (vendor_id.empty() || product_id.empty()) return std::string(USB_FALLBACK);
        return std::string(USB_FALLBACK) + " (VID:PID " + vendor_id + ":" + product_id + ")";
    }

    std::string interface;
    if (const fs::path interface_dir = usb_interface_of(device, usb_device); !interface_dir.empty()) {
        interface = read_attribute(interface_dir / USB_INTERFACE);
    }
    if (interface.empty() || interface == product) return product;
    return product + std::string(PRODUCT_INTERFACE_SEPARATOR) + interface;
}

// What the user is shown for the tty class entry `entry` named `name`;
// empty when it cannot lead to a board: no hardware behind it, a Bluetooth
// link, the management engine's port, the JTAG channel of a dual FTDI chip.
std::string describe_port(const fs::path& entry, const std::string& name, const fs::path& root) {
    // A Bluetooth link's device, when it has one, is the radio's: its USB
    // name would pass it off as a serial adapter.
    if (name.starts_with(BLUETOOTH_PREFIX)) return {};

    const fs::path device = resolved(entry / DEVICE_LINK);
    if (device.empty()) return {};
    if (is_unconfigured_uart(entry, device, root)) return {};
    if (is_serial_over_lan(device, root)) return {};
    if (is_first_channel_of_dual_ftdi(device, root)) return {};

    std::string description = usb_description(device, root);
    if (description.empty()) return name;
    return description;
}

}  // namespace

std::vector<PortInfo> list_serial_ports_in(const fs::path& sysfs_root) {
    std::vector<PortInfo> ports;
    const fs::path root = resolved(sysfs_root);
    if (root.empty()) return ports;

    std::error_code error;
    fs::directory_iterator entry(root / TTY_CLASS_DIR, error);
    for (const fs::directory_iterator end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        std::string description = describe_port(entry->path(), name, root);
        if (!description.empty()) ports.push_back({std::string(DEV_DIR) + name, std::move(description)});
    }

    std::sort(ports.begin(), ports.end(),
              [](const PortInfo& left, const PortInfo& right) { return natural_less(left.device, right.device); });
    return ports;
}

std::vector<PortInfo> list_serial_ports() {
    return list_serial_ports_in(SYSFS_ROOT);
}
