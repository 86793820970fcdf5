// A COM port of the Wine prefix $WINEPREFIX leading to a host device (the
// simulated chip's pseudo-terminal): Wine opens COMn through the link
// $WINEPREFIX/dosdevices/comn.
#pragma once

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace testsupport {

// COMn leading to `device` while the object lives.
class WineComPort {
public:
    WineComPort(const std::string& name, const std::string& device) : link_(dosdevices() / lower(name)) {
        std::filesystem::remove(link_);
        std::filesystem::create_symlink(device, link_);
    }
    ~WineComPort() {
        std::error_code ignored;
        std::filesystem::remove(link_, ignored);
    }
    WineComPort(const WineComPort&) = delete;
    WineComPort& operator=(const WineComPort&) = delete;

private:
    static std::filesystem::path dosdevices() {
        const char* prefix = std::getenv("WINEPREFIX");
        if (prefix == nullptr) throw std::runtime_error("WINEPREFIX is not set");
        return std::filesystem::path(prefix) / "dosdevices";
    }
    static std::string lower(std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }

    std::filesystem::path link_;
};

// A host path as a Windows program under Wine sees it.
inline std::string wine_path(const std::filesystem::path& path) { return "Z:" + path.string(); }

}  // namespace testsupport
