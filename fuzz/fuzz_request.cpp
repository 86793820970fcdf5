// The flasher's argument vector: the input split on NUL bytes into arguments.
// parse_request either gives a plan that the flasher can act on or throws
// RequestError with a message; nothing else.
#include "flasher/flash_error.hpp"
#include "flasher/run/request.hpp"
#include "flasher/line/serial_line.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

struct Options {
    std::string chip;
    std::string port;
    std::size_t command_at = 0;  // where write-flash stands
};

// The options of an accepted vector, read the plain way: an option with a
// value takes the next argument whatever it is.
Options options_of(const std::vector<std::string>& args) {
    Options options;
    std::size_t i = 0;
    for (; i < args.size() && args[i] != "write-flash"; ++i) {
        if (args[i] == "--chip" && i + 1 < args.size()) options.chip = args[++i];
        else if (args[i] == "--port" && i + 1 < args.size()) options.port = args[++i];
        else if (args[i] == "--baud") ++i;
    }
    options.command_at = i;
    return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (std::size_t start = 0;;) {
        const std::size_t end = input.find('\0', start);
        args.emplace_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }

    esprom::FlashPlan plan;
    try {
        plan = esprom::parse_request(args);
    } catch (const esprom::RequestError& error) {
        check(std::string_view(error.what()).size() > 0, "a refusal says why");
        return 0;
    }
    check(!plan.images.empty(), "a plan writes at least one image");
    for (const esprom::ImageRequest& image : plan.images) {
        check(image.offset % esprom::SECTOR_SIZE == 0, "every offset starts a 4 KiB sector");
        check(!image.path.empty(), "every image has a file");
    }
    check(esprom::is_supported_baud(plan.baud), "the speed is one the line can take");
    const Options options = options_of(args);
    check(!plan.port.empty() && plan.port == options.port, "the port is the one given");
    check(options.chip == esprom::SUPPORTED_CHIP, "the chip is the ESP32");
    check(options.command_at < args.size() && args[options.command_at] == "write-flash", "the command was given");
    // After write-flash: the writing options, which may stand there too, and the pairs.
    std::vector<std::string> pairs;
    for (std::size_t i = options.command_at + 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool writing_option =
            arg == "--force" || arg == "--compress" || arg == "-z" || arg == "--no-compress" || arg == "-u";
        // An option stands where an address would; a file's name is taken whatever it is.
        if (writing_option && pairs.size() % 2 == 0) continue;
        pairs.push_back(arg);
    }
    check(pairs.size() == 2 * plan.images.size(), "one image per pair");
    for (std::size_t i = 0; i < plan.images.size(); ++i) {
        check(plan.images[i].path == pairs[2 * i + 1], "the files in the order given");
    }
    return 0;
}
