// Windows: a USB serial adapter is a port whose device, or a parent of it,
// was found on the USB bus (FTDI's own driver puts a bus of its own between).
#include "flasher/line/serial_line.hpp"

#include "flasher/text/wide_text_windows.hpp"

#include <cwctype>
#include <string>
#include <string_view>
// The class GUIDs are defined here, not only declared.
#include <initguid.h>
#include <windows.h>
#include <cfgmgr32.h>
#include <devguid.h>
#include <setupapi.h>

namespace esprom {
namespace {

// Taken off a given name before it is compared: \\.\COM12 becomes COM12.
constexpr std::wstring_view DEVICE_NAMESPACE = L"\\\\.\\";
constexpr std::wstring_view PORT_NAME_VALUE = L"PortName";
// Matched against upper-cased ids, so entries must be upper case. The final backslash makes the
// whole enumerator name count: USBSTOR\... does not match USB\.
constexpr std::wstring_view USB_ENUMERATORS[] = {L"USB\\", L"FTDIBUS\\"};

std::wstring upper(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
    return text;
}

bool on_usb_bus(const std::wstring& instance_id) {
    const std::wstring id = upper(instance_id);
    for (const std::wstring_view enumerator : USB_ENUMERATORS) {
        if (id.starts_with(enumerator)) return true;
    }
    return false;
}

// An id that cannot be read comes back empty; it matches no enumerator, so the walk simply goes on
// to the parent.
std::wstring instance_id(DEVINST device) {
    // The call is told of one element fewer than there are, so the last stays zero and ends the
    // text.
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    if (::CM_Get_Device_IDW(device, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return {};
    return id;
}

std::wstring port_name(HDEVINFO set, SP_DEVINFO_DATA& device) {
    const HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) return {};
    wchar_t name[64] = {};
    // The size is in bytes and leaves out one character: 126 of 128. A registry string may be
    // stored without its final null, and the zeroed last element then ends it. A longer value
    // makes the query fail, which gives an empty name.
    DWORD size = sizeof name - sizeof(wchar_t);
    DWORD type = 0;
    const std::wstring value(PORT_NAME_VALUE);
    const bool read = ::RegQueryValueExW(key, value.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(name), &size) ==
                          ERROR_SUCCESS && type == REG_SZ;
    ::RegCloseKey(key);
    return read ? std::wstring(name) : std::wstring();
}

}  // namespace

std::string latency_advice(const std::string& port) {
    return "Pour l'accélérer : dans le Gestionnaire de périphériques, ouvrez le port « " + port +
           " », onglet « Paramètres du port », bouton « Avancé », et réglez « Latency Timer » à 1 ms.";
}

// Finds the present port whose registry name equals the one asked for, ignoring case, then climbs
// from its device towards the root until an id shows a USB enumerator. A port not found, or a list
// that cannot be had, gives false.
bool is_usb_serial_port(const std::string& port) {
    std::wstring wanted = upper(to_wide(port));
    if (wanted.starts_with(DEVICE_NAMESPACE)) wanted.erase(0, DEVICE_NAMESPACE.size());
    const HDEVINFO set = ::SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return false;
    bool usb = false;
    SP_DEVINFO_DATA device{};
    // The set-up API refuses the structure unless its size is filled in first.
    device.cbSize = sizeof device;
    for (DWORD index = 0; ::SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        if (upper(port_name(set, device)) != wanted) continue;
        // The port's own node is tried first. The climb ends at the root, where there is no parent
        // to get.
        for (DEVINST node = device.DevInst;;) {
            if (on_usb_bus(instance_id(node))) {
                usb = true;
                break;
            }
            DEVINST parent = 0;
            if (::CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) break;
            node = parent;
        }
        // The name was found, so the answer stands, USB or not; leaving by break still frees the
        // device list below.
        break;
    }
    ::SetupDiDestroyDeviceInfoList(set);
    return usb;
}

}  // namespace esprom
