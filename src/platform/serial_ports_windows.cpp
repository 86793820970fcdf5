#include "serial_ports.hpp"

#include "flasher/text/wide_text_windows.hpp"

#include <algorithm>
#include <cwctype>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
// The class and interface GUIDs are defined here, not only declared.
#include <initguid.h>
#include <windows.h>
#include <cfgmgr32.h>
#include <devguid.h>
#include <setupapi.h>

namespace {

constexpr std::wstring_view PORT_NAME_VALUE = L"PortName";
constexpr std::string_view COM_PREFIX = "COM";
constexpr std::size_t MAX_COM_DIGITS = 9;
// Ports that can never lead to a board: Bluetooth serial links (opening one
// can block for seconds), and the Serial over LAN port of Intel's Active
// Management Technology (an Intel PCI function of the serial controller class).
constexpr std::wstring_view BLUETOOTH_ENUMERATOR = L"BTHENUM\\";
constexpr std::wstring_view INTEL_SERIAL_CONTROLLER = L"PCI\\VEN_8086&CC_0700";
// The first channel of a dual-channel FTDI chip (FT2232D, FT2232H): JTAG on
// development kits, the board's UART being on the second (MI_01). With
// FTDI's own driver the port is a child of that USB interface.
constexpr std::wstring_view DUAL_FTDI_FIRST_CHANNEL = L"USB\\VID_0403&PID_6010&MI_00";
// The device map: every COM port the system has, SetupAPI's or not (virtual
// ports, some vendors' drivers, Wine's). Each value is named by the port's
// kernel device ("\Device\USBSER000") and holds its name ("COM5").
constexpr std::wstring_view DEVICE_MAP_KEY = L"HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr std::wstring_view KERNEL_DEVICE_PREFIX = L"\\Device\\";
constexpr std::wstring_view BLUETOOTH_MODEM = L"\\DEVICE\\BTHMODEM";
// Longer names and values are not ports' (a kernel device name, "COM256").
constexpr DWORD LONGEST_VALUE_NAME = 512;
constexpr DWORD LONGEST_VALUE = 64;

// A device information set, destroyed with its owner.
class DeviceSet {
public:
    DeviceSet(const GUID& guid, DWORD flags) : set_(::SetupDiGetClassDevsW(&guid, nullptr, nullptr, flags)) {}
    ~DeviceSet() {
        if (set_ != INVALID_HANDLE_VALUE) ::SetupDiDestroyDeviceInfoList(set_);
    }
    DeviceSet(const DeviceSet&) = delete;
    DeviceSet& operator=(const DeviceSet&) = delete;
    bool valid() const { return set_ != INVALID_HANDLE_VALUE; }
    HDEVINFO get() const { return set_; }

private:
    HDEVINFO set_;
};

// An open registry key, closed with its owner.
class RegistryKey {
public:
    explicit RegistryKey(HKEY key) : key_(key) {}
    ~RegistryKey() {
        if (valid()) ::RegCloseKey(key_);
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    bool valid() const { return key_ != nullptr && key_ != reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE); }
    HKEY get() const { return key_; }

private:
    HKEY key_;
};

// A wide string read from the registry or SetupAPI, which may or may not end
// with its terminator.
std::wstring until_terminator(std::wstring text) {
    text.resize(std::wcslen(text.c_str()));
    return text;
}

// The port name Windows gives the device ("COM3"), from its device key.
std::wstring port_name(HDEVINFO set, SP_DEVINFO_DATA& device) {
    const RegistryKey key(::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ));
    if (!key.valid()) return {};
    DWORD type = 0;
    DWORD size = 0;
    const std::wstring value_name(PORT_NAME_VALUE);
    if (::RegQueryValueExW(key.get(), value_name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        type != REG_SZ) {
        return {};
    }
    std::wstring name(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    if (::RegQueryValueExW(key.get(), value_name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(name.data()),
                           &size) != ERROR_SUCCESS) {
        return {};
    }
    return until_terminator(std::move(name));
}

// A text property of the device, e.g. its friendly name; empty when it has none.
std::wstring text_property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
    DWORD type = 0;
    DWORD size = 0;
    ::SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, nullptr, 0, &size);
    if (size == 0) return {};
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (!::SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, reinterpret_cast<BYTE*>(text.data()),
                                             static_cast<DWORD>(text.size() * sizeof(wchar_t)), nullptr) ||
        type != REG_SZ) {
        return {};
    }
    return until_terminator(std::move(text));
}

std::wstring upper(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
    return text;
}

// The device's instance id, "USB\VID_10C4&PID_EA60\0001" say, in capitals.
std::wstring instance_id(HDEVINFO set, SP_DEVINFO_DATA& device) {
    DWORD size = 0;
    ::SetupDiGetDeviceInstanceIdW(set, &device, nullptr, 0, &size);
    if (size == 0) return {};
    std::wstring id(size, L'\0');
    if (!::SetupDiGetDeviceInstanceIdW(set, &device, id.data(), size, nullptr)) return {};
    return upper(until_terminator(std::move(id)));
}

// The device's compatible ids, in capitals.
std::vector<std::wstring> compatible_ids(HDEVINFO set, SP_DEVINFO_DATA& device) {
    DWORD type = 0;
    DWORD size = 0;
    ::SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_COMPATIBLEIDS, &type, nullptr, 0, &size);
    if (size == 0) return {};
    std::wstring block(size / sizeof(wchar_t) + 2, L'\0');
    if (!::SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_COMPATIBLEIDS, &type,
                                             reinterpret_cast<BYTE*>(block.data()),
                                             static_cast<DWORD>(block.size() * sizeof(wchar_t)), nullptr) ||
        type != REG_MULTI_SZ) {
        return {};
    }
    std::vector<std::wstring> ids;
    for (std::size_t at = 0; at < block.size() && block[at] != L'\0';) {
        const std::wstring id(block.c_str() + at);
        ids.push_back(upper(id));
        at += id.size() + 1;
    }
    return ids;
}

// The instance id of the device's parent (its USB interface, for a port
// behind FTDI's driver), in capitals; empty when it has none.
std::wstring parent_instance_id(SP_DEVINFO_DATA& device) {
    DEVINST parent = 0;
    if (::CM_Get_Parent(&parent, device.DevInst, 0) != CR_SUCCESS) return {};
    std::wstring id(MAX_DEVICE_ID_LEN + 1, L'\0');
    if (::CM_Get_Device_IDW(parent, id.data(), static_cast<ULONG>(id.size()), 0) != CR_SUCCESS) return {};
    return upper(until_terminator(std::move(id)));
}

bool can_lead_to_a_board(HDEVINFO set, SP_DEVINFO_DATA& device) {
    const std::wstring id = instance_id(set, device);
    if (id.starts_with(BLUETOOTH_ENUMERATOR)) return false;
    if (id.starts_with(DUAL_FTDI_FIRST_CHANNEL) || parent_instance_id(device).starts_with(DUAL_FTDI_FIRST_CHANNEL)) {
        return false;
    }
    for (const std::wstring& id : compatible_ids(set, device)) {
        if (id.starts_with(INTEL_SERIAL_CONTROLLER)) return false;
    }
    return true;
}

// The number of a "COMn" name, for ordering; nothing for other names.
std::optional<unsigned long> com_number(const std::string& device) {
    if (device.size() <= COM_PREFIX.size() || !device.starts_with(COM_PREFIX)) return std::nullopt;
    const std::string digits = device.substr(COM_PREFIX.size());
    // Windows numbers its ports up to 256; a longer run of digits is no port's.
    if (digits.size() > MAX_COM_DIGITS) return std::nullopt;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return std::stoul(digits);
}

// COM2 before COM10; names that are not COMn after them, alphabetically.
bool natural_less(const PortInfo& left, const PortInfo& right) {
    const auto left_number = com_number(left.device);
    const auto right_number = com_number(right.device);
    if (left_number && right_number && *left_number != *right_number) return *left_number < *right_number;
    if (left_number.has_value() != right_number.has_value()) return left_number.has_value();
    return left.device < right.device;
}

// Adds every present device of the set that has a port name, by that name;
// the ports that cannot lead to a board go to `left_out`.
void collect_ports(const DeviceSet& set, std::map<std::string, PortInfo>& ports, std::set<std::string>& left_out) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; ::SetupDiEnumDeviceInfo(set.get(), index, &device); ++index) {
        const std::string name = esprom::from_wide(port_name(set.get(), device));
        // The Ports class also holds printer ports (LPT1).
        if (!name.starts_with(COM_PREFIX) || ports.contains(name)) continue;
        if (!can_lead_to_a_board(set.get(), device)) {
            left_out.insert(name);
            continue;
        }
        std::wstring description = text_property(set.get(), device, SPDRP_FRIENDLYNAME);
        if (description.empty()) description = text_property(set.get(), device, SPDRP_DEVICEDESC);
        ports.emplace(name, PortInfo{name, description.empty() ? name : esprom::from_wide(description)});
    }
}

// Adds the ports of the device map that SetupAPI did not list (nor leave out),
// described by their kernel device's name ("USBSER000").
void collect_device_map(std::map<std::string, PortInfo>& ports, const std::set<std::string>& left_out) {
    HKEY opened = nullptr;
    const std::wstring key_name(DEVICE_MAP_KEY);
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_name.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return;
    const RegistryKey key(opened);
    for (DWORD index = 0;; ++index) {
        std::wstring device(LONGEST_VALUE_NAME, L'\0');
        std::wstring value(LONGEST_VALUE, L'\0');
        DWORD device_length = LONGEST_VALUE_NAME;
        DWORD value_size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
        DWORD type = 0;
        const LONG status = ::RegEnumValueW(key.get(), index, device.data(), &device_length, nullptr, &type,
                                            reinterpret_cast<BYTE*>(value.data()), &value_size);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS || type != REG_SZ) continue;
        device.resize(device_length);
        const std::string name = esprom::from_wide(until_terminator(std::move(value)));
        if (!name.starts_with(COM_PREFIX) || !com_number(name) || ports.contains(name) || left_out.contains(name)) continue;
        if (upper(device).starts_with(BLUETOOTH_MODEM)) continue;
        const std::wstring described = device.starts_with(KERNEL_DEVICE_PREFIX) ? device.substr(KERNEL_DEVICE_PREFIX.size()) : device;
        ports.emplace(name, PortInfo{name, described.empty() ? name : esprom::from_wide(described)});
    }
}

}  // namespace

std::vector<PortInfo> list_serial_ports() {
    // Serial port drivers register the COM port interface; some older or
    // virtual ones are only in the Ports class, some only in the device map.
    // All three are asked; for a port that several list, SetupAPI's names and
    // facts win.
    const DeviceSet interfaces(GUID_DEVINTERFACE_COMPORT, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    const DeviceSet ports_class(GUID_DEVCLASS_PORTS, DIGCF_PRESENT);

    std::map<std::string, PortInfo> by_name;
    std::set<std::string> left_out;
    if (interfaces.valid()) collect_ports(interfaces, by_name, left_out);
    if (ports_class.valid()) collect_ports(ports_class, by_name, left_out);
    collect_device_map(by_name, left_out);
    if (by_name.empty() && !interfaces.valid() && !ports_class.valid()) throw std::runtime_error("SetupDiGetClassDevsW failed");

    std::vector<PortInfo> ports;
    for (auto& [name, port] : by_name) ports.push_back(std::move(port));
    std::sort(ports.begin(), ports.end(), natural_less);
    return ports;
}
