// Linux: what stands in the way of opening a serial port. The programs that
// already hold it, read from a small /proc tree laid out as the kernel shows
// it, and the words the user gets; a port just plugged in, from its device
// node and a small sysfs tree.
#include "flasher/line/port_arrival.hpp"
#include "flasher/line/port_errors.hpp"
#include "flasher/line/port_holders.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using esprom::PortHolder;

namespace {

// Given to port_holders() as the caller's own process, whose hold on the port must not be
// reported. A fixed number keeps the real process id of the test out of the results.
constexpr pid_t OWN_PID = 77;

// A process of the fake /proc: its name and its open files.
void process(const fs::path& proc, const std::string& pid, const std::string& name,
             const std::vector<std::string>& open_files) {
    // The fd folder is made even for a process without open files; only a process that has ended
    // lacks it.
    fs::create_directories(proc / pid / "fd");
    // The kernel ends comm with a newline. The names expected below have none, so the reader has
    // to remove it.
    testsupport::write_file(proc / pid / "comm", name + "\n");
    int descriptor = 0;
    // The descriptors are numbered 0, 1, 2 in the order given. A symbolic link only stores its
    // target's text, so no such port needs to exist on this machine.
    for (const std::string& file : open_files) fs::create_symlink(file, proc / pid / "fd" / std::to_string(descriptor++));
}

// Turns the holders into pairs, which compare and print without anything having to be defined for
// PortHolder.
std::vector<std::pair<pid_t, std::string>> named(const std::vector<PortHolder>& holders) {
    std::vector<std::pair<pid_t, std::string>> result;
    for (const PortHolder& holder : holders) result.emplace_back(holder.pid, holder.name);
    return result;
}

}  // namespace

TEST(PortHolders, TheProgramsWithThePortOpenAreFoundOthersAreNot) {
    const testsupport::TempDir dir;
    const fs::path proc = dir.path() / "proc";
    process(proc, "4400", "ModemManager", {"/dev/null", "/dev/ttyUSB0"});
    process(proc, "4242", "screen", {"/dev/pts/3", "/dev/ttyUSB0"});
    process(proc, "4300", "minicom", {"/dev/ttyUSB1"});
    // Two near misses that a search for a prefix would take for the port: a longer name, and the
    // suffix the kernel adds once the file behind a descriptor is removed.
    process(proc, "51", "bash", {"/dev/ttyUSB00", "/dev/ttyUSB0 (deleted)"});
    // Has the port open too, but under OWN_PID, so it must be left out.
    process(proc, std::to_string(OWN_PID), "esp32-rom-flash", {"/dev/ttyUSB0"});
    // /proc also holds entries that are not processes; a name that is not a number is passed over,
    // whatever it contains.
    process(proc, "acpi", "not a process", {"/dev/ttyUSB0"});
    // As in the real /proc, self leads to a process already listed by number. Taken for a process
    // of its own, it would report screen twice.
    fs::create_directory_symlink("4242", proc / "self");
    fs::create_directories(proc / "9000");  // a process that ended while being read: no fd/ any more

    // In ascending order of process id, although 4400 was created first: a folder is read in no
    // defined order, so the result must not depend on it.
    const std::vector<std::pair<pid_t, std::string>> expected = {{4242, "screen"}, {4400, "ModemManager"}};
    EXPECT_EQ(named(esprom::port_holders("/dev/ttyUSB0", proc, OWN_PID)), expected);
    EXPECT_EQ(named(esprom::port_holders("/dev/ttyUSB1", proc, OWN_PID)),
              (std::vector<std::pair<pid_t, std::string>>{{4300, "minicom"}}));
    EXPECT_TRUE(esprom::port_holders("/dev/ttyUSB2", proc, OWN_PID).empty());
    // A /proc that is not there gives an empty list, not an exception.
    EXPECT_TRUE(esprom::port_holders("/dev/ttyUSB0", dir.path() / "no proc", OWN_PID).empty());
}

TEST(PortHolders, ALinkToThePortFindsTheNameTheDescriptorsShow) {
    const testsupport::TempDir dir;
    const fs::path device = dir.path() / "dev" / "ttyACM0";
    fs::create_directories(device.parent_path());
    // A plain file is enough here: what is tested is the name a link resolves to, not the opening
    // of a device.
    testsupport::write_file(device, "");
    const fs::path by_id = dir.path() / "dev" / "serial" / "by-id" / "usb-Generic_USB_Serial_Device_0001-if00";
    fs::create_directories(by_id.parent_path());
    fs::create_symlink(device, by_id);
    const fs::path proc = dir.path() / "proc";
    // The kernel shows a descriptor's resolved path, so the fake one is made canonical as well, in
    // case the temporary folder is itself reached through a link.
    process(proc, "300", "cat", {fs::canonical(device).string()});
    EXPECT_EQ(named(esprom::port_holders(by_id.string(), proc, OWN_PID)),
              (std::vector<std::pair<pid_t, std::string>>{{300, "cat"}}));
}

TEST(PortHolders, TheUserIsToldWhichProgramsToClose) {
    // One holder gives "ce programme", several give "ces programmes", with "et" before the last
    // one.
    EXPECT_STREQ(esprom::port_held("/dev/ttyUSB0", {{4242, "screen"}}).what(),
                 "Le port « /dev/ttyUSB0 » est déjà utilisé par « screen » (processus 4242) : fermez ce programme, "
                 "puis relancez.");
    EXPECT_STREQ(esprom::port_held("/dev/ttyUSB0", {{4242, "screen"}, {4300, "minicom"}, {4400, "ModemManager"}}).what(),
                 "Le port « /dev/ttyUSB0 » est déjà utilisé par « screen » (processus 4242), « minicom » (processus "
                 "4300) et « ModemManager » (processus 4400) : fermez ces programmes, puis relancez.");
    // Thousands of holders: a few named, the rest counted.
    std::vector<esprom::PortHolder> many;
    // Process ids 1000 to 2999 make 2000 holders. Three are named, which leaves 1997, written with
    // its thousands set apart.
    for (pid_t pid = 1000; pid < 3000; ++pid) many.push_back({pid, "sleep"});
    EXPECT_STREQ(esprom::port_held("/dev/ttyUSB0", many).what(),
                 "Le port « /dev/ttyUSB0 » est déjà utilisé par « sleep » (processus 1000), « sleep » (processus "
                 "1001), « sleep » (processus 1002) et 1 997 autres processus : fermez ces programmes, puis relancez.");
}

TEST(NewPort, APortIsNewWhenItsNodeAndItsSysfsEntryAreRecent) {
    using namespace std::chrono_literals;
    // entry_age is how long ago the sysfs entry was last changed, to be compared with the limit of
    // 5 seconds passed below.
    struct Case {
        const char* name;
        bool sysfs_entry;
        std::chrono::hours entry_age;
        bool lately;
    };
    const std::vector<Case> cases = {
        {"just plugged in", true, 0h, true},
        {"plugged in an hour ago", true, 1h, false},
        {"no tty entry in sysfs", false, 0h, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testsupport::TempDir dir;
        const fs::path node = dir.path() / "dev" / "ttyUSB1";
        fs::create_directories(node.parent_path());
        testsupport::write_file(node, "");
        const fs::path sysfs = dir.path() / "sys";
        const fs::path tty = sysfs / "devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.1/ttyUSB1/tty/ttyUSB1";
        // Made in every case, even when class/tty does not lead to it, so that the missing link
        // alone makes the difference in the last case.
        fs::create_directories(tty);
        if (c.sysfs_entry) {
            fs::create_directories(sysfs / "class/tty");
            fs::create_directory_symlink(tty, sysfs / "class/tty/ttyUSB1");
        }
        // The age is set last, because creating the folder gives it the current time. The device
        // node is new in each case, so the hour-old one is told apart by its sysfs entry alone.
        fs::last_write_time(tty, fs::file_time_type::clock::now() - c.entry_age);
        EXPECT_EQ(esprom::appeared_lately(node.string(), 5s, sysfs), c.lately);
    }
    // Against the machine's real /sys, a port that does not exist is simply not new: the answer is
    // false, without an exception.
    EXPECT_FALSE(esprom::appeared_lately("/dev/no such port", 5s, "/sys"));
}
