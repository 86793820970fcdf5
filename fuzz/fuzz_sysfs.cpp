// The Linux port listing over odd sysfs trees. The input is a recipe: a list
// of small steps that build a tree in a fresh temporary directory (tty class
// entries, device and driver links that may dangle, loop or point far away,
// attribute files with any bytes, directories or pipes where files are
// expected, pieces removed). The listing then never throws, names devices
// under /dev/, describes each one, and gives the same order every time.
//
// Nothing is ever created through a link, so the tree stays inside its
// directory, which is removed after each run.
#include "platform/serial_ports_sysfs.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

constexpr std::size_t MAX_STEPS = 64;
constexpr std::size_t MAX_DEPTH = 6;
constexpr std::size_t MAX_BULK = 24;

constexpr std::array<std::string_view, 26> NAMES = {
    "class", "tty", "devices", "platform", "serial8250", "usb1", "1-1", "1-1:1.0", "ttyUSB0", "ttyS0",
    "ttyS10", "ttyACM0", "rfcomm0", "device", "driver", "type", "idVendor", "idProduct", "product",
    "interface", "bus", "drivers", "ttyS2", "pnp0", ".", "..",
};

constexpr std::array<std::string_view, 10> VALUES = {
    "0\n", "4\n", "10c4\n", "ea60\n", "CP2102 USB to UART Bridge Controller\n", "\xFF\xFE\x00\x01", "", " \t\n",
    "USB2.0-Serial\n", "CP2102 USB to UART Bridge Controller\n",
};

// Reads the recipe's bytes; past the end every read gives 0.
class Recipe {
public:
    Recipe(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::string bytes(std::size_t count) {
        std::string text;
        while (count-- > 0 && !done()) text += static_cast<char>(byte());
        return text;
    }

    // A file name: from the vocabulary, or made of input bytes (no '/', no NUL).
    std::string name(bool allow_dots) {
        const std::uint8_t pick = byte();
        if (pick < 200) {
            std::string_view chosen = NAMES[pick % NAMES.size()];
            if (!allow_dots && (chosen == "." || chosen == "..")) chosen = "tty";
            return std::string(chosen);
        }
        std::string made = bytes(1 + byte() % 12);
        std::replace(made.begin(), made.end(), '/', '_');
        std::replace(made.begin(), made.end(), '\0', '@');
        if (made.empty() || made == "." || made == "..") made = "x";
        return made;
    }

    std::vector<std::string> components(bool allow_dots) {
        std::vector<std::string> parts;
        const std::size_t depth = 1 + byte() % MAX_DEPTH;
        for (std::size_t i = 0; i < depth; ++i) parts.push_back(name(allow_dots));
        return parts;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

fs::path join(const std::vector<std::string>& parts) {
    fs::path path;
    for (const std::string& part : parts) path /= part;
    return path;
}

// Builds the tree under `root`, never through a link.
class Tree {
public:
    explicit Tree(fs::path root) : root_(std::move(root)) {}

    // The parent directories of `relative`, created where missing; false when
    // one of them is a link or not a directory.
    bool make_parents(const fs::path& relative) const {
        fs::path dir = root_;
        for (const fs::path& part : relative.parent_path()) {
            dir /= part;
            struct stat info {};
            if (::lstat(dir.c_str(), &info) == 0) {
                if (!S_ISDIR(info.st_mode)) return false;
            } else if (::mkdir(dir.c_str(), 0755) != 0) {
                return false;
            }
        }
        return true;
    }

    void directory(const fs::path& relative) const {
        if (make_parents(relative)) ::mkdir((root_ / relative).c_str(), 0755);
    }

    void file(const fs::path& relative, std::string_view content) const {
        if (!make_parents(relative)) return;
        // Not blocking on a pipe made earlier at the same place.
        const int fd = ::open((root_ / relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                              0644);
        if (fd < 0) return;
        [[maybe_unused]] const auto written = ::write(fd, content.data(), content.size());
        ::close(fd);
    }

    void link(const fs::path& relative, const std::string& target) const {
        if (make_parents(relative)) ::symlink(target.c_str(), (root_ / relative).c_str());
    }

    void pipe(const fs::path& relative) const {
        if (make_parents(relative)) ::mkfifo((root_ / relative).c_str(), 0644);
    }

    void remove(const fs::path& relative) const {
        if (!make_parents(relative)) return;
        std::error_code ignored;
        fs::remove_all(root_ / relative, ignored);  // does not follow links
    }

    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

// A link target: relative (possibly climbing out), into the tree by an
// absolute path, far away, or the link itself.
std::string link_target(Recipe& recipe, const Tree& tree, const fs::path& link) {
    switch (recipe.byte() % 6) {
        case 0: return join(recipe.components(true)).string();
        case 1: return "../../" + join(recipe.components(true)).string();
        case 2: return (tree.root() / join(recipe.components(false))).string();
        case 3: return link.filename().string();            // a loop on itself
        case 4: return recipe.byte() % 2 ? "/" : "/nonexistent/tty";
        default: return "../../devices/" + join(recipe.components(false)).string();
    }
}

void build(Recipe& recipe, const Tree& tree) {
    for (std::size_t step = 0; step < MAX_STEPS && !recipe.done(); ++step) {
        switch (recipe.byte() % 9) {
            case 0: tree.directory(join(recipe.components(false))); break;
            case 1: {
                const fs::path path = join(recipe.components(false));
                const std::uint8_t pick = recipe.byte();
                if (pick < 160) tree.file(path, VALUES[pick % VALUES.size()]);
                else if (pick < 250) tree.file(path, recipe.bytes(recipe.byte() % 24));
                else tree.file(path, std::string(5000, 'A'));  // more than a page
                break;
            }
            case 2: {
                const fs::path path = join(recipe.components(false));
                tree.link(path, link_target(recipe, tree, path));
                break;
            }
            case 3: {
                // A tty laid out as the kernel does: class entry, tty directory, device link.
                const std::string name = recipe.name(false);
                const fs::path device = fs::path("devices") / join(recipe.components(false));
                const fs::path dir = device / "tty" / name;
                tree.directory(dir);
                tree.link(fs::path("class/tty") / name, "../../" + dir.string());
                std::string up;
                for (auto part = dir.begin(); part != dir.end(); ++part) up += "../";
                if (recipe.byte() % 4 != 0) tree.link(dir / "device", up + device.string());
                break;
            }
            case 4: {
                const fs::path device = fs::path("devices") / join(recipe.components(false));
                tree.directory(fs::path("bus/platform/drivers/serial8250"));
                std::string up;
                for (auto part = device.begin(); part != device.end(); ++part) up += "../";
                tree.link(device / "driver", up + "bus/platform/drivers/serial8250");
                break;
            }
            case 5: tree.remove(join(recipe.components(false))); break;
            case 6: tree.pipe(join(recipe.components(false))); break;
            case 7: {
                // Many ports, to sort more than a handful of names.
                const std::size_t count = recipe.byte() % (MAX_BULK + 1);
                tree.directory(fs::path("devices/platform/bulk"));
                for (std::size_t i = 0; i < count; ++i) {
                    std::string name = "ttyS" + recipe.bytes(1 + recipe.byte() % 4);
                    std::replace(name.begin(), name.end(), '/', '_');
                    std::replace(name.begin(), name.end(), '\0', '0');
                    tree.directory(fs::path("class/tty") / name);
                    tree.link(fs::path("class/tty") / name / "device", "../../../devices/platform/bulk");
                }
                break;
            }
            default: tree.link(join(recipe.components(false)), link_target(recipe, tree, "x")); break;
        }
    }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Names that differ only in a final number without leading zeros come in
// the number's order: ttyS2 before ttyS10.
void check_number_order(const std::vector<PortInfo>& ports) {
    struct Split {
        std::string stem;
        std::string number;
    };
    auto split = [](const std::string& name) -> std::optional<Split> {
        std::size_t at = name.size();
        while (at > 0 && is_digit(name[at - 1])) --at;
        if (at == name.size() || name[at] == '0' || (at > 0 && is_digit(name[at - 1]))) return std::nullopt;
        return Split{name.substr(0, at), name.substr(at)};
    };
    for (std::size_t i = 0; i < ports.size(); ++i) {
        for (std::size_t j = i + 1; j < ports.size(); ++j) {
            const auto a = split(ports[i].device);
            const auto b = split(ports[j].device);
            if (!a || !b || a->stem != b->stem || a->stem.find_first_of("0123456789") != std::string::npos) continue;
            const bool ascending =
                a->number.size() < b->number.size() || (a->number.size() == b->number.size() && a->number < b->number);
            check(ascending, "numbered names come in the numbers' order");
        }
    }
}

void check_listing(const std::vector<PortInfo>& ports) {
    std::set<std::string> seen;
    for (const PortInfo& port : ports) {
        check(port.device.starts_with("/dev/") && port.device.size() > 5, "a device is named under /dev/");
        check(port.device.find('/', 5) == std::string::npos, "a device name is one file name");
        check(!port.description.empty(), "every port is described");
        check(seen.insert(port.device).second, "each device once");
    }
    check_number_order(ports);
}

fs::path scratch_base() {
    std::error_code error;
    if (fs::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
    return fs::temp_directory_path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string pattern = (scratch_base() / "fuzz-sysfs-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr, "a scratch directory");
    const fs::path scratch = pattern;
    const Tree tree(scratch / "sys");
    ::mkdir(tree.root().c_str(), 0755);

    Recipe recipe(data, size);
    const std::uint8_t how = recipe.byte();
    build(recipe, tree);

    // The root itself given through a link, or one that is not there.
    fs::path root = tree.root();
    if (how % 4 == 1) {
        ::symlink("sys", (scratch / "sys-link").c_str());
        root = scratch / "sys-link";
    } else if (how % 4 == 2) {
        root = scratch / "missing";
    }

    try {
        const std::vector<PortInfo> first = list_serial_ports_in(root);
        check_listing(first);
        const std::vector<PortInfo> second = list_serial_ports_in(root);
        check(first.size() == second.size(), "the same ports every time");
        for (std::size_t i = 0; i < first.size(); ++i) {
            check(first[i].device == second[i].device && first[i].description == second[i].description,
                  "the same listing every time");
        }
        if (how % 4 == 2) check(first.empty(), "a missing tree lists nothing");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "the listing threw: %s\n", error.what());
        std::abort();
    }

    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return 0;
}
