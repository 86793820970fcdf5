// The Linux port listing, read from small sysfs trees laid out as the kernel does.
#include "platform/serial_ports_sysfs.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Listing = std::vector<std::pair<std::string, std::string>>;

// Builds miniature sysfs trees in temporary directories and checks which ports
// list_serial_ports_in reports and under what description. A case pairs a function that fills a
// fresh FakeSysfs with the listing expected from it, and the parameterised test builds, lists and
// compares. The tree helpers rest on one another: tty() is virtual_tty() plus a device link,
// usb_device() is two attributes, and links are made relative in one place. The tree goes away
// with its FakeSysfs, so cases share nothing.
Listing listing(const std::vector<PortInfo>& ports) {
    Listing result;
    for (const PortInfo& port : ports) result.emplace_back(port.device, port.description);
    return result;
}

// A sysfs tree in a fresh temporary directory. Device paths are relative to
// its devices/ directory; every link is relative, as the kernel's are.
class FakeSysfs {
public:
    FakeSysfs() {
        // mkdtemp overwrites the six X in place, so it needs a writable string, which then holds
        // the real path.
        std::string pattern = (fs::temp_directory_path() / "sysfs-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
    }
    ~FakeSysfs() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    // A copy would remove the same directory a second time, possibly while the other object still
    // uses it.
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

    const fs::path& root() const { return root_; }

    // An attribute file ending with a newline, as the kernel writes them.
    void attribute(const fs::path& device, std::string_view name, std::string_view value) const {
        // ofstream creates no directories, so the device's path has to exist before the file is
        // opened.
        fs::create_directories(devices() / device);
        std::ofstream(devices() / device / name) << value << '\n';
    }

    // A directory where an attribute file is expected: present but unreadable.
    void unreadable(const fs::path& device, std::string_view name) const {
        // Unlike a file without read permission, a directory cannot be read as a file even by
        // root, so the cases hold for whichever user runs them.
        fs::create_directories(devices() / device / name);
    }

    // A tty whose device is `parent`: devices/<parent>/tty/<name>, its class
    // entry, and the `device` link back to the parent. Returns the tty's path.
    fs::path tty(const fs::path& parent, const std::string& name) const {
        const fs::path dir = virtual_tty(parent, name);
        // From devices/<parent>/tty/<name> the relative link comes out as ../.. whatever the depth
        // of the parent.
        link(devices() / dir / "device", devices() / parent);
        return dir;
    }

    // The same with no `device` link.
    fs::path virtual_tty(const fs::path& parent, const std::string& name) const {
        const fs::path dir = parent / "tty" / name;
        fs::create_directories(devices() / dir);
        link(root_ / "class/tty" / name, devices() / dir);
        return dir;
    }

    // The driver directory is made under the platform bus whatever bus the device is on. What
    // tells drivers apart is the last component of the link's target.
    void bind(const fs::path& device, const std::string& driver) const {
        const fs::path driver_dir = root_ / "bus/platform/drivers" / driver;
        fs::create_directories(driver_dir);
        link(devices() / device / "driver", driver_dir);
    }

    void usb_device(const fs::path& device, std::string_view vendor_id, std::string_view product_id) const {
        attribute(device, "idVendor", vendor_id);
        attribute(device, "idProduct", product_id);
    }

    // The relative path is computed from the text alone, so the target need not exist, which the
    // dangling and looping cases use. Creating a link where one already stands throws.
    static void link(const fs::path& at, const fs::path& target) {
        fs::create_directories(at.parent_path());
        fs::create_symlink(target.lexically_relative(at.parent_path()), at);
    }

    fs::path devices() const { return root_ / "devices"; }

private:
    fs::path root_;
};

// These constants are initialised from top to bottom, so USB_DEVICE has to stay above
// USB_INTERFACE, which is built from it.
const fs::path USB_DEVICE = "pci0000:00/0000:00:14.0/usb1/1-1";
const fs::path USB_INTERFACE = USB_DEVICE / "1-1:1.0";
const fs::path PNP_UART = "pnp0/00:01";
const fs::path LEGACY_UART = "platform/serial8250";
const fs::path AMT_SOL = "pci0000:00/0000:00:16.3";
const fs::path PCI_CARD = "pci0000:00/0000:00:1c.0/0000:02:00.0";

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
// The expected listing is compared in order, so it is written in the order the ports are sorted.
struct ListingCase {
    std::string name;
    std::function<void(const FakeSysfs&)> build;
    Listing expected;
};

// Found by googletest when it prints a parameter; without it a failure would show the raw bytes of
// the struct.
void PrintTo(const ListingCase& listing_case, std::ostream* out) {
    *out << listing_case.name;
}

const std::vector<ListingCase> CASES = {
    {"UsbAdapterNamedByProduct",
     [](const FakeSysfs& s) {
         s.usb_device(USB_DEVICE, "10c4", "ea60");
         s.attribute(USB_DEVICE, "product", "CP2102 USB to UART Bridge Controller");
         // Same text as the product, so the expected description holds it once instead of "product
         // - interface".
         s.attribute(USB_INTERFACE, "interface", "CP2102 USB to UART Bridge Controller");
         // The tty's device is a ttyUSB0 directory below the interface, so the product lies two
         // levels above it.
         s.tty(USB_INTERFACE / "ttyUSB0", "ttyUSB0");
     },
     {{"/dev/ttyUSB0", "CP2102 USB to UART Bridge Controller"}}},
    {"AcmNamedByProductAndInterface",
     [](const FakeSysfs& s) {
         s.usb_device(USB_DEVICE, "2e8a", "000a");
         s.attribute(USB_DEVICE, "product", "Pico");
         s.attribute(USB_INTERFACE, "interface", "Board CDC");
         // Here the tty's device is the interface itself, and the product is one level up.
         s.tty(USB_INTERFACE, "ttyACM0");
     },
     {{"/dev/ttyACM0", "Pico - Board CDC"}}},
    {"ProductWhitespaceTrimmed",
     [](const FakeSysfs& s) {
         s.usb_device(USB_DEVICE, "1a86", "7523");
         // The value ends in a space, a tab and a carriage return, and attribute() adds the
         // newline: the whole tail must go.
         s.attribute(USB_DEVICE, "product", "USB2.0-Serial \t\r");
         s.tty(USB_INTERFACE / "ttyUSB0", "ttyUSB0");
     },
     {{"/dev/ttyUSB0", "USB2.0-Serial"}}},
    {"UsbWithoutProductNamedByIds",
     [](const FakeSysfs& s) {
         s.usb_device(USB_DEVICE, "1a86", "7523");
         s.tty(USB_INTERFACE / "ttyUSB0", "ttyUSB0");
     },
     {{"/dev/ttyUSB0", "Périphérique série USB (VID:PID 1a86:7523)"}}},
    {"UnreadableProductNamedByIds",
     [](const FakeSysfs& s) {
         s.usb_device(USB_DEVICE, "10c4", "ea60");
         // An attribute that is present but cannot be read has to count as missing, not as an
         // empty name or an error.
         s.unreadable(USB_DEVICE, "product");
         s.unreadable(USB_INTERFACE, "interface");
         s.tty(USB_INTERFACE / "ttyUSB0", "ttyUSB0");
     },
     {{"/dev/ttyUSB0", "Périphérique série USB (VID:PID 10c4:ea60)"}}},
    {"UnreadableIdsStillUsb",
     [](const FakeSysfs& s) {
         // The mere presence of idVendor marks the device as USB; with no readable ids the
         // description drops its VID:PID part.
         s.unreadable(USB_DEVICE, "idVendor");
         s.tty(USB_INTERFACE / "ttyUSB0", "ttyUSB0");
     },
     {{"/dev/ttyUSB0", "Périphérique série USB"}}},
    {"UartOnPnpPresent",
     [](const FakeSysfs& s) {
         s.bind(PNP_UART, "serial");
         s.attribute(s.tty(PNP_UART, "ttyS0"), "type", "4");
     },
     {{"/dev/ttyS0", "ttyS0"}}},
    {"UartWithUnreadableTypeOnPnpPresent",
     [](const FakeSysfs& s) { s.unreadable(s.tty(PNP_UART, "ttyS0"), "type"); },
     {{"/dev/ttyS0", "ttyS0"}}},
    {"LegacyUartThatAnsweredPresent",
     [](const FakeSysfs& s) {
         // Same driver as the placeholder cases below: the type alone tells them apart, 4 being
         // listed and 0 not.
         s.bind(LEGACY_UART, "serial8250");
         s.attribute(s.tty(LEGACY_UART, "ttyS0"), "type", "4");
     },
     {{"/dev/ttyS0", "ttyS0"}}},
    {"LegacyUartPlaceholderAbsent",
     [](const FakeSysfs& s) {
         s.bind(LEGACY_UART, "serial8250");
         s.attribute(s.tty(LEGACY_UART, "ttyS1"), "type", "0");
     },
     {}},
    {"LegacyUartPlaceholderWithUnreadableTypeAbsent",
     [](const FakeSysfs& s) {
         // An unreadable type is judged by where the tty hangs: listed on the PNP device above,
         // left out on the legacy driver's.
         s.bind(LEGACY_UART, "serial8250");
         s.unreadable(s.tty(LEGACY_UART, "ttyS1"), "type");
     },
     {}},
    {"LegacyUartPlaceholderBehindPortDeviceAbsent",
     [](const FakeSysfs& s) {
         // The tty's own device is bound to "port", and serial8250 is bound two levels higher, so
         // the nearest driver alone does not reveal a placeholder.
         const fs::path port = LEGACY_UART / "serial8250:0/serial8250:0.1";
         s.bind(LEGACY_UART, "serial8250");
         s.bind(port, "port");
         s.tty(port, "ttyS1");
     },
     {}},
    {"ConsolesAndPtysAbsent",
     [](const FakeSysfs& s) {
         // These have a class entry but no device link, hence no hardware behind them.
         for (const char* name : {"tty", "tty0", "tty63", "console", "ptmx"}) s.virtual_tty("virtual", name);
     },
     {}},
    {"RfcommAbsent", [](const FakeSysfs& s) { s.virtual_tty("virtual", "rfcomm0"); }, {}},
    {"RfcommOnUsbRadioAbsent",
     [](const FakeSysfs& s) {
         s.usb_device(USB_DEVICE, "8087", "0029");
         s.attribute(USB_DEVICE, "product", "USB Bluetooth Radio");
         // This rfcomm tty has a device link and a USB product above it, so a USB ancestor is not
         // enough to be listed.
         s.tty(USB_INTERFACE / "bluetooth/hci0/hci0:256", "rfcomm0");
     },
     {}},
    {"IntelSerialOverLanAbsent",
     [](const FakeSysfs& s) {
         // PCI_CARD below has the same class and type with another vendor and is listed, so class
         // and type alone must not exclude a port.
         s.attribute(AMT_SOL, "vendor", "0x8086");
         s.attribute(AMT_SOL, "class", "0x070002");
         s.attribute(s.tty(AMT_SOL, "ttyS4"), "type", "4");
     },
     {}},
    {"IntelSerialOverLanBehindPortDeviceAbsent",
     [](const FakeSysfs& s) {
         s.attribute(AMT_SOL, "vendor", "0x8086");
         s.attribute(AMT_SOL, "class", "0x070002");
         // The tty hangs two levels below the PCI device, so vendor and class have to be looked
         // for among the ancestors.
         s.attribute(s.tty(AMT_SOL / "0000:00:16.3:0/0000:00:16.3:0.0", "ttyS4"), "type", "4");
     },
     {}},
    {"PciSerialCardPresent",
     [](const FakeSysfs& s) {
         s.attribute(PCI_CARD, "vendor", "0x1415");
         s.attribute(PCI_CARD, "class", "0x070002");
         s.attribute(s.tty(PCI_CARD, "ttyS5"), "type", "4");
     },
     {{"/dev/ttyS5", "ttyS5"}}},
    {"OnlyWhatCanLeadToABoard",
     [](const FakeSysfs& s) {
         // Built in another order than the listing expected, so the result must come from sorting:
         // ttyS0, then ttyUSB0.
         s.virtual_tty("virtual", "rfcomm0");
         s.attribute(AMT_SOL, "vendor", "0x8086");
         s.attribute(AMT_SOL, "class", "0x070002");
         s.attribute(s.tty(AMT_SOL, "ttyS4"), "type", "4");
         s.usb_device(USB_DEVICE, "1a86", "7523");
         s.attribute(USB_DEVICE, "product", "USB Serial");
         s.tty(USB_INTERFACE / "ttyUSB0", "ttyUSB0");
         s.bind(PNP_UART, "serial");
         s.attribute(s.tty(PNP_UART, "ttyS0"), "type", "4");
     },
     {{"/dev/ttyS0", "ttyS0"}, {"/dev/ttyUSB0", "USB Serial"}}},
    {"DualChannelFtdiOnlyItsSecondChannel",
     [](const FakeSysfs& s) {
         // An FT2232H with an unprogrammed EEPROM: JTAG on the first channel, the UART on the second.
         s.usb_device(USB_DEVICE, "0403", "6010");
         s.attribute(USB_DEVICE, "product", "Dual RS232-HS");
         // Interface 00 of product 6010 is left out and interface 01 is listed under the product's
         // name.
         s.attribute(USB_INTERFACE, "bInterfaceNumber", "00");
         s.tty(USB_INTERFACE / "ttyUSB0", "ttyUSB0");
         s.attribute(USB_DEVICE / "1-1:1.1", "bInterfaceNumber", "01");
         s.tty(USB_DEVICE / "1-1:1.1" / "ttyUSB1", "ttyUSB1");
     },
     {{"/dev/ttyUSB1", "Dual RS232-HS"}}},
    {"SingleChannelFtdiListed",
     [](const FakeSysfs& s) {
         // Same vendor and same interface number 00 as the channel left out above, so the rule
         // must depend on the product too.
         s.usb_device(USB_DEVICE, "0403", "6001");
         s.attribute(USB_DEVICE, "product", "FT232R USB UART");
         s.attribute(USB_INTERFACE, "bInterfaceNumber", "00");
         s.tty(USB_INTERFACE / "ttyUSB0", "ttyUSB0");
     },
     {{"/dev/ttyUSB0", "FT232R USB UART"}}},
    {"DanglingDeviceLinkAbsent",
     [](const FakeSysfs& s) {
         const fs::path dir = s.virtual_tty("platform/gone", "ttyS3");
         // The link exists but leads nowhere, so finding a link is not enough: its target has to
         // be there.
         FakeSysfs::link(s.devices() / dir / "device", s.devices() / "platform/missing");
     },
     {}},
    {"DeviceLinkLoopAbsent",
     [](const FakeSysfs& s) {
         const fs::path dir = s.virtual_tty("platform/odd", "ttyS3");
         // A link to itself, which cannot be resolved. The listing must skip it, not throw or
         // spin.
         FakeSysfs::link(s.devices() / dir / "device", s.devices() / dir / "device");
     },
     {}},
    {"PlainFileInClassSkipped",
     [](const FakeSysfs& s) {
         // No tty was made in this tree, so its class directory has to be created by hand.
         fs::create_directories(s.root() / "class/tty");
         std::ofstream(s.root() / "class/tty/ttyS9") << "not a link\n";
     },
     {}},
};

class ListingTest : public testing::TestWithParam<ListingCase> {};

TEST_P(ListingTest, ListsPortsWithHardwareBehindThem) {
    const FakeSysfs sysfs;
    // The builder takes a const FakeSysfs because its helpers change the directory on disk, not
    // the object.
    GetParam().build(sysfs);
    EXPECT_EQ(listing(list_serial_ports_in(sysfs.root())), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Sysfs, ListingTest, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<ListingCase>& info) { return info.param.name; });

TEST(SerialPortsSysfs, SortsNamesByTheirNumbers) {
    const FakeSysfs sysfs;
    for (const char* name : {"ttyUSB10", "ttyS10", "ttyACM10", "ttyUSB2", "ttyACM0", "ttyS2", "ttyAMA0", "ttyUSB1"}) {
        // A parent of its own for each tty, so that no two share a device.
        sysfs.tty(fs::path("platform") / name, name);
    }
    std::vector<std::string> devices;
    for (const PortInfo& port : list_serial_ports_in(sysfs.root())) devices.push_back(port.device);
    // Prefixes sort as text and the numbers by value: ttyS2 comes before ttyS10, though "10" sorts
    // before "2" as text. The extra parentheses keep the macro from splitting the list at its
    // commas.
    EXPECT_EQ(devices, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyACM10", "/dev/ttyAMA0", "/dev/ttyS2",
                                                 "/dev/ttyS10", "/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/ttyUSB10"}));
}

TEST(SerialPortsSysfs, MissingTreeListsNothing) {
    const FakeSysfs sysfs;
    // First a root without a class directory, then a root that does not exist; neither may throw.
    EXPECT_TRUE(list_serial_ports_in(sysfs.root()).empty());
    EXPECT_TRUE(list_serial_ports_in(sysfs.root() / "absent").empty());
}

}  // namespace
