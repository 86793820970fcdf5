// The Windows programs under Wine, flashing the simulated chip through a COM
// port: Wine opens COMn through the link $WINEPREFIX/dosdevices/comn, which
// points here at the chip's pseudo-terminal. flash-console.exe finds its ports
// with SetupAPI, which lists the devices registered in the prefix, and in the
// device map, where a COM port of Wine's is listed.
#include "simulator/simulated_chip.hpp"
#include "support/csv.hpp"
#include "support/image_builder.hpp"
#include "support/process.hpp"
#include "support/wine_com_port.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using testsupport::ProcessResult;
using testsupport::wine_path;
using testsupport::WineComPort;

namespace {

// What a flash byte reads after an erase, so the first byte that differs from it shows where
// writing began.
constexpr std::uint8_t ERASED = 0xFF;

// A serial port device as Device Manager would have it.
struct PortDevice {
    std::string port_name;      // "COM3", or "LPT1" for a printer port of the same class
    std::string friendly_name;  // empty: none
    std::string description;
    // Also decides which registry keys are removed afterwards: the FLASHTEST key goes whole, while
    // for another bus just its PORT subkey does.
    std::string bus = "FLASHTEST";             // the enumerator that found it (USB, BTHENUM, PCI...), its key under Enum
    std::vector<std::string> compatible_ids;   // as a PCI function has them
};

// The devices of the Ports class registered in the Wine prefix while the
// object lives, and no other port: the device map, where Wine lists its own
// COM ports (COM1 for the host's /dev/ttyS0), is emptied. Wine fills it again
// when its session next starts.
class RegisteredPorts {
public:
    // Registers the devices with one .reg text, then empties the device map. The buses are
    // collected first because removal() reads them, and the text begins with that removal so that
    // keys left by an interrupted run are gone before the new ones are added.
    explicit RegisteredPorts(const std::vector<PortDevice>& devices) {
        for (const PortDevice& device : devices) {
            if (std::find(buses_.begin(), buses_.end(), device.bus) == buses_.end()) buses_.push_back(device.bus);
        }
        std::ostringstream reg;
        reg << "REGEDIT4\n\n" << removal();
        for (std::size_t i = 0; i < devices.size(); ++i) {
            // The index runs over the whole list, so two devices on one bus never share a key: the
            // second device, if on USB, gets Enum\USB\PORT\1.
            const std::string key = std::string(ENUM) + devices[i].bus + "\\PORT\\" + std::to_string(i);
            reg << "\n[" << key << "]\n\"ClassGUID\"=\"" << PORTS_CLASS << "\"\n";
            reg << "\"DeviceDesc\"=\"" << devices[i].description << "\"\n";
            // With an empty name the value is left out rather than written empty, so the program
            // under test finds no FriendlyName at all and has the description to go by.
            if (!devices[i].friendly_name.empty()) reg << "\"FriendlyName\"=\"" << devices[i].friendly_name << "\"\n";
            if (!devices[i].compatible_ids.empty()) reg << "\"CompatibleIDs\"=" << multi_string(devices[i].compatible_ids) << "\n";
            reg << "\n[" << key << "\\Device Parameters]\n\"PortName\"=\"" << devices[i].port_name << "\"\n";
        }
        import(reg.str());
        // The map's key is Wine's own, volatile: only its values are removed.
        const auto emptied = testsupport::run_process(
            {.argv = {WINE_PROGRAM, "reg", "delete", "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM", "/va", "/f"}});
        // GoogleTest's ASSERT macros return from the function and so cannot be used in a
        // constructor; a failure here is recorded and the test goes on.
        EXPECT_EQ(emptied.status, 0) << emptied.err;
    }
    // Needs the same buses_ as the constructor, so the keys removed are those that were added. The
    // emptied device map is not filled again here.
    ~RegisteredPorts() { import("REGEDIT4\n\n" + removal()); }
    // A copy would remove the keys when it is destroyed, while the other object still counts on
    // them.
    RegisteredPorts(const RegisteredPorts&) = delete;
    RegisteredPorts& operator=(const RegisteredPorts&) = delete;

private:
    static constexpr const char* ENUM = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Enum\\";
    static constexpr const char* PORTS_CLASS = "{4d36e978-e325-11ce-bfc1-08002be10318}";

    // The test's own keys, under each bus it used (the prefix has no other devices there).
    std::string removal() const {
        // In a .reg file a minus sign before the key name deletes the key with its subkeys.
        // Without devices buses_ is empty and this line is the whole removal.
        std::string text = "[-" + std::string(ENUM) + "FLASHTEST]\n";
        for (const std::string& bus : buses_) text += "[-" + std::string(ENUM) + bus + "\\PORT]\n";
        return text;
    }

    // A REG_MULTI_SZ value in the REGEDIT4 form: the texts' bytes, each ended by a zero, then a zero.
    static std::string multi_string(const std::vector<std::string>& texts) {
        // The zeros are added as characters, so they are part of the string and counted by size().
        // The texts "A" and "BC" become 41 00 42 43 00 00, written as hex(7):41,00,42,43,00,00.
        // Backslashes in the identifiers need no escaping in this form.
        std::string bytes;
        for (const std::string& text : texts) bytes += text + '\0';
        bytes += '\0';
        std::ostringstream value;
        value << "hex(7):" << std::hex;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // The width applies to the next output alone and is set again for each byte. The cast
            // through unsigned char keeps a byte above 0x7F from being sign-extended to ffffffxx,
            // and the one to unsigned prints a number instead of a character.
            value << (i == 0 ? "" : ",") << std::setw(2) << std::setfill('0')
                  << static_cast<unsigned>(static_cast<unsigned char>(bytes[i]));
        }
        return value.str();
    }

    // Each bus once, in the order of first use; it must stay unchanged after construction because
    // the destructor builds its removal from it.
    std::vector<std::string> buses_;

    static void import(const std::string& text) {
        const testsupport::TempDir dir;
        testsupport::write_file(dir.path() / "ports.reg", text);
        // The temporary folder has to live until regedit has ended, so the run stays within this
        // scope. /S keeps regedit from opening a dialog that nobody would answer.
        const auto result = testsupport::run_process({.argv = {WINE_PROGRAM, "regedit", "/S", wine_path(dir.path() / "ports.reg")}});
        EXPECT_EQ(result.status, 0) << result.err;
    }
};

// COM ports that only the device map (HKLM\HARDWARE\DEVICEMAP\SERIALCOMM)
// lists, as Wine's own ports and some virtual or vendor ports on Windows,
// while the object lives (made after the RegisteredPorts that empties the map): each value named by the port's kernel device, its
// data the port's name.
using DeviceMap = std::vector<std::pair<std::string, std::string>>;  // kernel device, port name

// The constructor and the destructor import the same list of values, once with their data and once
// as deletions. An object declared after a RegisteredPorts is destroyed before it, so the two undo
// their work in reverse order.
class DeviceMapPorts {
public:
    explicit DeviceMapPorts(const DeviceMap& ports) : ports_(ports) {
        import(values(true));
    }
    ~DeviceMapPorts() { import(values(false)); }
    DeviceMapPorts(const DeviceMapPorts&) = delete;
    DeviceMapPorts& operator=(const DeviceMapPorts&) = delete;

private:
    // The values set, or removed.
    std::string values(bool set) const {
        std::string text = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\n";
        for (const auto& [device, port] : ports_) {
            std::string escaped;
            // A backslash is an escape in a quoted .reg name and must be doubled:
            // \Device\USBSER000 is written as \\Device\\USBSER000.
            for (const char c : device) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
            // The minus sign that deletes a value stands without quotes; in quotes it would be
            // stored as the port's name. For COM7 the line ends in ="COM7" when set and in =- when
            // removed.
            text += "\"" + escaped + "\"=" + (set ? "\"" + port + "\"" : std::string("-")) + "\n";
        }
        return text;
    }
    static void import(const std::string& text) {
        const testsupport::TempDir dir;
        testsupport::write_file(dir.path() / "devicemap.reg", text);
        const auto result = testsupport::run_process({.argv = {WINE_PROGRAM, "regedit", "/S", wine_path(dir.path() / "devicemap.reg")}});
        EXPECT_EQ(result.status, 0) << result.err;
    }

    // Kept as a copy because the destructor needs the device names again, and callers pass a
    // temporary.
    DeviceMap ports_;
};

using imagebuilder::application_pattern;
using imagebuilder::bootloader_pattern;
using imagebuilder::pattern;
using imagebuilder::table_pattern;

// Runs the flasher with its arguments and hands back status and output for the caller to check. A
// run longer than two minutes fails the test here, yet the result is still returned.
ProcessResult rom_flash(const std::vector<std::string>& args) {
    testsupport::ProcessOptions options;
    options.argv = {WINE_PROGRAM, ESP32_ROM_FLASH_EXE};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.timeout = std::chrono::seconds(120);
    ProcessResult result = testsupport::run_process(options);
    EXPECT_FALSE(result.timed_out);
    return result;
}

// The images alternate offset and file, as in "0x1000", boot, "0x10000", firmware. They go after
// write-flash, while the connection options stand before it.
std::vector<std::string> write_request(const std::string& port, const std::vector<std::string>& images) {
    std::vector<std::string> args = {"--chip", "esp32", "--port", port, "--baud", "460800", "--no-stub", "write-flash"};
    args.insert(args.end(), images.begin(), images.end());
    return args;
}

// Counts occurrences that do not overlap, since the search resumes after the whole match: "aa" is
// found twice in "aaaa". The part must not be empty, or the search would stay at the same place
// for ever.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

}  // namespace

TEST(RomFlashUnderWine, WritesTwoImagesFromAFolderWithAccentsAndSpaces) {
    testsupport::TempDir dir;
    const fs::path folder = dir.path() / "Hélène" / "Mes documents";
    fs::create_directories(folder);
    // Written at 0x1000, 20000 bytes end at 0x5E20, well before the firmware at 0x10000. The gap
    // left between the images is checked below.
    const std::string boot = bootloader_pattern(20000, 1);
    const std::string firmware = application_pattern(300000, 2);
    testsupport::write_file(folder / "boot.bin", boot);
    testsupport::write_file(folder / "fw.bin", firmware);

    simchip::SimulatedChip chip;
    // Declared after the chip, whose pseudo-terminal the link points at, so the link is given up
    // first when the test ends.
    const WineComPort port("COM5", chip.device());
    const auto result = rom_flash(write_request(
        "COM5", {"0x1000", wine_path(folder / "boot.bin"), "0x10000", wine_path(folder / "fw.bin")}));

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.starts_with("Connexion à la carte sur « COM5 »...\n")) << result.out;
    EXPECT_NE(result.out.find("Vitesse : 460800 bauds\n"), std::string::npos) << result.out;
    EXPECT_EQ(count_of(result.out, "Vérification : contenu identique au fichier.\n"), 2u) << result.out;
    EXPECT_EQ(result.out.find('\r'), std::string::npos) << "line breaks are written as on Linux";

    const std::vector<std::uint8_t> flash = chip.flash();
    const std::string written(flash.begin(), flash.end());
    EXPECT_EQ(written.substr(0x1000, boot.size()), boot);
    EXPECT_EQ(written.substr(0x10000, firmware.size()), firmware);
    const std::string erased(1, static_cast<char>(ERASED));
    // These three searches show that nothing outside the images was programmed: the first written
    // byte is at 0x1000, the next one after the bootloader is at 0x10000, and none follows the
    // firmware. They rely on neither image starting with 0xFF.
    EXPECT_EQ(written.find_first_not_of(erased), 0x1000u);
    EXPECT_EQ(written.find_first_not_of(erased, 0x1000 + boot.size()), 0x10000u);
    EXPECT_EQ(written.find_first_not_of(erased, 0x10000 + firmware.size()), std::string::npos);
}

TEST(RomFlashUnderWine, MissingPortIsNamed) {
    testsupport::TempDir dir;
    testsupport::write_file(dir.path() / "fw.bin", application_pattern(1000, 7));
    // No WineComPort is made for COM9, so Wine has no link to open. The failure comes before
    // anything is sent to a chip, hence the message that the memory is unchanged.
    const auto result = rom_flash(write_request("COM9", {"0x10000", wine_path(dir.path() / "fw.bin")}));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Le port série « COM9 » n'existe pas : la carte est-elle bien branchée ?\n"
                          "La mémoire de la carte n'a pas été modifiée.\n");
}

TEST(RomFlashUnderWine, TheUsageExampleNamesAWindowsPort) {
    const auto result = rom_flash({"--help"});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("esp32-rom-flash --chip esp32 --port COM3 --baud 460800"), std::string::npos) << result.out;
    // Guards against the Linux form of the example, whose port would be a /dev/ path.
    EXPECT_EQ(result.out.find("/dev/"), std::string::npos) << result.out;
}

// Disabled: Wine 8 lets a second program open a COM port that another one
// holds with share mode 0 (both opened COM6, the second also ended with « La
// carte ne répond pas »), so this cannot pass under Wine. Windows refuses the
// second open; run it with --gtest_also_run_disabled_tests under a Wine that
// does too.
TEST(RomFlashUnderWine, DISABLED_PortHeldByAnotherProgramIsBusy) {
    testsupport::TempDir dir;
    testsupport::write_file(dir.path() / "fw.bin", application_pattern(1000, 7));
    const std::vector<std::string> request = write_request("COM6", {"0x10000", wine_path(dir.path() / "fw.bin")});
    simchip::Config silent;
    silent.faults.silent = true;  // the first flasher keeps trying, and holds the port, for seconds
    simchip::SimulatedChip chip(silent);
    const WineComPort port("COM6", chip.device());

    ProcessResult first;
    // The thread writes its result into first, which is therefore declared before it and read
    // after join() alone.
    std::thread holder([&] { first = rom_flash(request); });
    // Leaves the first program time to start under Wine and open the port, so that the second one
    // is the late comer.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto second = rom_flash(request);
    holder.join();

    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "Le port série « COM6 » est occupé par un autre programme (moniteur série, autre "
                          "flasheur...). Fermez-le, puis réessayez.\nLa mémoire de la carte n'a pas été modifiée.\n");
    EXPECT_EQ(first.status, 1);
    EXPECT_TRUE(first.err.starts_with("Le port « COM6 » n'est pas un adaptateur USB")) << first.err;
}

TEST(RomFlashUnderWine, VanishedPortIsALostLink) {
    testsupport::TempDir dir;
    testsupport::write_file(dir.path() / "fw.bin", application_pattern(100000, 3));
    simchip::Config vanishing;
    // The port goes away in the middle of the write, after 20 blocks, so the expected message
    // speaks of a memory partly rewritten, unlike the one for a port that was missing from the
    // start.
    vanishing.faults.vanish_after_blocks = 20;
    simchip::SimulatedChip chip(vanishing);
    const WineComPort port("COM7", chip.device());
    const auto result = rom_flash(write_request("COM7", {"0x10000", wine_path(dir.path() / "fw.bin")}));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "La liaison avec la carte est perdue : le port série « COM7 » a disparu (câble débranché ?).\n"
                          "La mémoire de la carte a été réécrite en partie : relancez le téléversement avant "
                          "d'utiliser la carte.\n");
}

namespace {

const std::string SEARCH = "Recherche du port ESP32...\n";
const std::string MENU_END = "Votre choix : ";
const std::string CANCELLED = "Opération annulée.\n";

// flash-console.exe from `folder`, with `input` typed and `args` on its command
// line; the images are looked for beside it.
ProcessResult flash_console(const fs::path& folder, const std::string& input, const std::vector<std::string>& args = {}) {
    // The program is copied into the folder because it looks for its images beside itself; a copy
    // already there is kept, as copy_file would fail on an existing file.
    if (!fs::exists(folder / "flash-console.exe")) fs::copy_file(FLASH_CONSOLE_EXE, folder / "flash-console.exe");
    testsupport::ProcessOptions options;
    options.argv = {WINE_PROGRAM, (folder / "flash-console.exe").string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.input = input;
    // A working folder other than the program's, so images found there could not come from the
    // current directory by accident.
    options.cwd = fs::temp_directory_path();
    options.timeout = std::chrono::seconds(120);
    ProcessResult result = testsupport::run_process(options);
    EXPECT_FALSE(result.timed_out);
    return result;
}

// The port flash-console.exe chooses among `devices`, as it shows it.
std::string chosen_port(const std::vector<PortDevice>& devices) {
    // Has to stay alive during the run below: its destructor takes the devices out of the registry
    // again.
    const RegisteredPorts registered(devices);
    const testsupport::TempDir dir;
    // Answering 0 at the menu leaves without flashing and with status 0, so the port needs no chip
    // behind it and no link to open.
    const auto result = flash_console(dir.path(), "0\n");
    EXPECT_EQ(result.status, 0) << result.out;
    const std::string shown = "Port détecté : ";
    const auto at = result.out.find(shown);
    // Without the label the whole output is returned, so the caller's failed comparison shows what
    // the program said instead.
    if (at == std::string::npos) return result.out;
    // The positions are bytes, not letters: the label takes 17, as each é is two bytes in UTF-8.
    // For "Port détecté : COM2" the line break is 21 bytes after the label's start, and 21 - 17
    // leaves the 4 of COM2.
    return result.out.substr(at + shown.size(), result.out.find('\n', at) - at - shown.size());
}

}  // namespace

TEST(ConsoleUnderWine, PortsAreListedInNaturalOrder) {
    // COM10 is both registered first and first in plain text order, so COM2 can win by its number
    // alone.
    EXPECT_EQ(chosen_port({{"COM10", "Port de communication (COM10)", "Port de communication"},
                           {"COM2", "Port de communication (COM2)", "Port de communication"}}),
              "COM2");
}

TEST(ConsoleUnderWine, FriendlyNameOrElseDescriptionIsWhatMarksTheBoard) {
    // COM1 would come first by number in both checks. Here the friendly name singles out COM3
    // although its description is ordinary; in the next check COM4 has no friendly name and is
    // known by its description.
    EXPECT_EQ(chosen_port({{"COM1", "Port de communication (COM1)", "Port de communication"},
                           {"COM3", "Silicon Labs CP210x USB to UART Bridge (COM3)", "Port de communication"}}),
              "COM3");
    EXPECT_EQ(chosen_port({{"COM1", "Port de communication (COM1)", "Port de communication"},
                           {"COM4", "", "USB-SERIAL CH340"}}),
              "COM4");
}

TEST(ConsoleUnderWine, PrinterPortsAreNotSerialPorts) {
    // The printer port carries "USB" in its names, which would make it look like the better
    // candidate if it were not left out.
    EXPECT_EQ(chosen_port({{"LPT1", "USB Printing Support (LPT1)", "USB Printing Support"},
                           {"COM7", "Port de communication (COM7)", "Port de communication"}}),
              "COM7");
}

TEST(ConsoleUnderWine, BluetoothAndManagementPortsAreNotListed) {
    const PortDevice bluetooth{"COM4", "Lien série standard sur Bluetooth (COM4)", "Lien série standard sur Bluetooth",
                               "BTHENUM"};
    const PortDevice management{"COM3", "Intel(R) Active Management Technology - SOL (COM3)",
                                "Intel(R) Active Management Technology - SOL", "PCI",
                                {"PCI\\VEN_8086&DEV_A13D&REV_31", "PCI\\VEN_8086&DEV_A13D", "PCI\\VEN_8086&CC_070002",
                                 "PCI\\VEN_8086&CC_0700", "PCI\\VEN_8086", "PCI\\CC_070002", "PCI\\CC_0700"}};
    const PortDevice built_in{"COM1", "Port de communication (COM1)", "Port de communication", "ACPI"};
    const PortDevice adapter{"COM6", "USB-SERIAL CH340 (COM6)", "USB-SERIAL CH340", "USB"};
    // Without the adapter, the built-in port is the only one left: no Bluetooth link is taken for the board.
    EXPECT_EQ(chosen_port({bluetooth, management, built_in}), "COM1");
    // The adapter is registered last and has the highest number, yet it is preferred to the
    // built-in port.
    EXPECT_EQ(chosen_port({bluetooth, management, built_in, adapter}), "COM6");
    // A lone ordinary port is accepted, as COM1 was above, so finding none here shows that both
    // devices are really left out and not just ranked lower. The registrations made by
    // chosen_port() have already been removed.
    const RegisteredPorts only_unusable({bluetooth, management});
    const testsupport::TempDir dir;
    EXPECT_EQ(flash_console(dir.path(), "\n").out, SEARCH + "❌ Aucun port série détecté.\nAppuyez sur Entrée pour terminer...");
}

TEST(ConsoleUnderWine, NoPortRegistered) {
    // Even an empty list does work: it removes leftover test keys and empties the device map,
    // where Wine's own ports would otherwise be found.
    const RegisteredPorts none({});
    const testsupport::TempDir dir;
    // The single line break answers the closing pause; no menu is reached without a port.
    const auto result = flash_console(dir.path(), "\n");
    EXPECT_EQ(result.out, SEARCH + "❌ Aucun port série détecté.\nAppuyez sur Entrée pour terminer...");
    EXPECT_EQ(result.status, 1);
}

TEST(ConsoleUnderWine, FlashesTheImagesBesideItFromAFolderWithAccentsAndSpaces) {
    testsupport::TempDir dir;
    const fs::path folder = dir.path() / "Hélène" / "Mes documents";
    fs::create_directories(folder);
    // The sizes keep the images apart: 24000 bytes from 0x1000 end at 0x6DC0, before the table at
    // 0x8000, and its 3072 bytes end at 0x8C00, before the firmware at 0x10000.
    const std::string bootloader = bootloader_pattern(24000, 4);
    const std::string partitions = table_pattern(3072, 5);
    const std::string firmware = application_pattern(200000, 6);
    testsupport::write_file(folder / "bootloader.bin", bootloader);
    testsupport::write_file(folder / "partitions.bin", partitions);
    testsupport::write_file(folder / "firmware.bin", firmware);

    simchip::SimulatedChip chip;
    // The link lets Wine open COM5, while the registration below lets the program find it. A port
    // that is to be both detected and flashed needs the two.
    const WineComPort port("COM5", chip.device());
    const RegisteredPorts registered({{"COM1", "Port de communication (COM1)", "Port de communication"},
                                      {"COM5", "Silicon Labs CP210x USB to UART Bridge (COM5)", "CP210x"}});
    // The answers are 2 for the three images, then the confirmation, then an empty line for the
    // closing pause.
    const auto result = flash_console(folder, "2\noui\n\n");

    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(result.out.starts_with(SEARCH + "Port détecté : COM5\n")) << result.out;
    // The input is not echoed, so the line break right after the prompt is the program's own.
    EXPECT_NE(result.out.find(MENU_END + "\n⚠️  AVERTISSEMENT ⚠️\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\nTéléversement en cours...\n\nConnexion à la carte sur « COM5 »...\n"), std::string::npos)
        << result.out;
    EXPECT_EQ(count_of(result.out, "Vérification : contenu identique au fichier.\n"), 3u) << result.out;
    EXPECT_TRUE(result.out.ends_with("\n✅ Téléversement terminé !\n\nAppuyez sur Entrée pour terminer...")) << result.out;
    EXPECT_EQ(result.out.find('\r'), std::string::npos);

    const std::vector<std::uint8_t> flash = chip.flash();
    const std::string written(flash.begin(), flash.end());
    EXPECT_EQ(written.substr(0x1000, bootloader.size()), bootloader);
    EXPECT_EQ(written.substr(0x8000, partitions.size()), partitions);
    EXPECT_EQ(written.substr(0x10000, firmware.size()), firmware);
}

TEST(ConsoleUnderWine, APortOnlyTheDeviceMapListsIsFoundAndFlashed) {
    testsupport::TempDir dir;
    const std::string firmware = application_pattern(120000, 9);
    testsupport::write_file(dir.path() / "firmware.bin", firmware);

    // Nothing in SetupAPI: a dosdevices link and a device map value, as Wine has its COM ports.
    simchip::SimulatedChip chip;
    const WineComPort port("COM7", chip.device());
    // Must come before the device map entry: its constructor deletes every value of that key and
    // would take COM7 away.
    const RegisteredPorts none({});
    const DeviceMapPorts mapped(DeviceMap{{"\\Device\\USBSER000", "COM7"}});
    // Choice 1 writes the firmware alone and asks for no confirmation, so the second line break
    // already answers the closing pause.
    const auto result = flash_console(dir.path(), "1\n\n");

    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(result.out.starts_with(SEARCH + "Port détecté : COM7\n")) << result.out;
    EXPECT_NE(result.out.find("Connexion à la carte sur « COM7 »...\n"), std::string::npos) << result.out;
    EXPECT_TRUE(result.out.ends_with("\n✅ Téléversement terminé !\n\nAppuyez sur Entrée pour terminer...")) << result.out;
    const std::vector<std::uint8_t> flash = chip.flash();
    // Comparing inside EXPECT_TRUE keeps a failure to a short message; EXPECT_EQ would print both
    // strings of 120000 bytes.
    EXPECT_TRUE(std::string(flash.begin() + 0x10000, flash.begin() + 0x10000 + firmware.size()) == firmware)
        << "the firmware is in the flash";
}

TEST(ConsoleUnderWine, APortGivenOnTheCommandLineIsUsedAsItIs) {
    testsupport::TempDir dir;
    const std::string firmware = application_pattern(100000, 10);
    testsupport::write_file(dir.path() / "firmware.bin", firmware);
    simchip::SimulatedChip chip;
    // COM9 is the port other Wine tests, run at the same time, expect missing.
    const WineComPort port("COM11", chip.device());
    // COM11 is neither registered nor in the device map, and a likely board is offered on COM3, so
    // COM11 can come from the command line alone.
    const RegisteredPorts others({{"COM3", "Silicon Labs CP210x USB to UART Bridge (COM3)", "CP210x"}});
    const auto result = flash_console(dir.path(), "1\n\n", {"COM11"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // The output opens with the chosen port, without the search line that begins a detection.
    EXPECT_TRUE(result.out.starts_with("Port choisi : COM11\n")) << result.out;
    EXPECT_TRUE(result.out.ends_with("\n✅ Téléversement terminé !\n\nAppuyez sur Entrée pour terminer...")) << result.out;
    const std::vector<std::uint8_t> flash = chip.flash();
    EXPECT_TRUE(std::string(flash.begin() + 0x10000, flash.begin() + 0x10000 + firmware.size()) == firmware)
        << "the firmware is in the flash";
}

TEST(ConsoleUnderWine, TheDeviceMapAddsItsPortsToSetupApisWhichWinForAPortBothList) {
    const RegisteredPorts registered(
        {{"COM3", "Silicon Labs CP210x USB to UART Bridge (COM3)", "CP210x"},
         {"COM4", "Lien série standard sur Bluetooth (COM4)", "Lien série standard sur Bluetooth", "BTHENUM"}});
    // COM3 under its driver's kernel name; the Bluetooth link, left out by
    // SetupAPI, must not come back from the device map.
    const DeviceMapPorts mapped(DeviceMap{{"\\Device\\Silabser0", "COM3"},
                                          {"\\Device\\USBSER001", "COM4"},
                                          {"\\Device\\USBSER000", "COM8"},
                                          {"\\Device\\BthModem0", "COM12"}});
    const testsupport::TempDir dir;
    // These ports are listed but never opened, so no links are made for them; answering 0 ends the
    // run before one is needed.
    const auto result = flash_console(dir.path(), "0\n");
    EXPECT_EQ(result.status, 0) << result.out;
    // COM8 is the one other port shown: COM3 appears once although both sources have it, and COM4
    // and COM12 are left out as Bluetooth links.
    EXPECT_TRUE(result.out.starts_with(SEARCH + "Port détecté : COM3\n"
                                                "Autres ports : « COM8 ». Pour en choisir un : flash-console COM8\n"))
        << result.out;
}

TEST(StationUnderWine, FlashesTwoSimulatedChipsThroughTwoComPortsAtOnce) {
    testsupport::TempDir dir;
    const fs::path folder = dir.path() / "Atelier d'été";
    fs::create_directories(folder);
    const std::string firmware = application_pattern(150000, 8);
    testsupport::write_file(folder / "firmware.bin", firmware);
    fs::copy_file(FLASH_STATION_EXE, folder / "flash-station.exe");

    simchip::Config first_board;
    // Distinct addresses let the checks below tie each result to its board; this one is shown as
    // 24:0a:c4:00:00:01.
    first_board.mac = 0x240AC4000001;
    simchip::Config second_board;
    second_board.mac = 0x240AC4000002;
    simchip::SimulatedChip first(first_board);
    simchip::SimulatedChip second(second_board);
    const WineComPort com5("COM5", first.device());
    const WineComPort com6("COM6", second.device());

    testsupport::ProcessOptions options;
    options.argv = {WINE_PROGRAM, (folder / "flash-station.exe").string(), "COM5", "COM6"};
    // The ports are given as arguments, so no device is registered. The answers are 1 for the
    // firmware alone, then 0 to end after the first batch.
    options.input = "1\n0\n";
    options.cwd = fs::temp_directory_path();
    options.timeout = std::chrono::seconds(120);
    const ProcessResult result = testsupport::run_process(options);
    // Ends the test at once, since the output and the flash of an unfinished run would tell
    // nothing.
    ASSERT_FALSE(result.timed_out);

    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("\nLot 1 : « COM5 », « COM6 »\n"), std::string::npos) << result.out;
    // A COM port over a pseudo-terminal carries no modem lines: the boards are not restarted by the station.
    const std::string press_reset = " Appuyez sur le bouton EN/RESET de la carte (ou débranchez-la puis rebranchez-la) "
                                    "pour lancer le nouveau programme.\n";
    EXPECT_NE(result.out.find("\n✅ « COM5 » (ESP32-D0WD-V3, 24:0a:c4:00:00:01) : téléversement terminé." + press_reset +
                              "✅ « COM6 » (ESP32-D0WD-V3, 24:0a:c4:00:00:02) : téléversement terminé." + press_reset +
                              "Cartes réussies : 2 sur 2.\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find('\r'), std::string::npos);
    for (const simchip::SimulatedChip* chip : {&first, &second}) {
        const std::vector<std::uint8_t> flash = chip->flash();
        EXPECT_EQ(std::string(flash.begin() + 0x10000, flash.begin() + 0x10000 + firmware.size()), firmware);
    }
    const std::string journal = testsupport::csv_unquoted(testsupport::read_file(folder / "flash-station-journal.csv"));
    // The search starts at the separator before the port, so whatever precedes it in the row is
    // not checked, nor is the order of the two rows.
    EXPECT_NE(journal.find(";COM5;24:0a:c4:00:00:01;ESP32-D0WD-V3;v3.1;4 Mio;GigaDevice;Seulement le firmware;;;"), std::string::npos) << journal;
    EXPECT_NE(journal.find(";COM6;24:0a:c4:00:00:02;ESP32-D0WD-V3;v3.1;4 Mio;GigaDevice;Seulement le firmware;;;"), std::string::npos) << journal;
    // Journal rows end in CR LF, unlike the console output, which must hold no carriage return.
    // The count also shows that each board succeeded in exactly one row.
    EXPECT_EQ(count_of(journal, ";réussi;\r\n"), 2u) << journal;
}
