// Names from outside (an image's file name, a port's name, an option typed on
// the command line) that carry terminal escapes: every program shows them
// with the escapes made harmless, on every output path.
#include "simulator/simulated_chip.hpp"
#include "support/image_builder.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using testsupport::ProcessOptions;
using testsupport::ProcessResult;

namespace {

namespace ib = imagebuilder;

// Sets the window's title, then clears the screen and rings the bell.
const std::string HOSTILE = "\x1b]0;pwned\x07\x1b[2J\x9b" "31m";
const std::string REPLACEMENT = "\xEF\xBF\xBD";

// The first control byte of `text` (C0 but the line break, DEL, the C1 range
// as UTF-8 U+0080..U+009F), or npos.
std::size_t control_byte_at(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 && byte != '\n') || byte == 0x7F) return i;
        if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return i;
        // A lone byte of a cut or invalid sequence: the terminal may read it as C1.
        if (byte >= 0x80 && byte < 0xC0 && (i == 0 || static_cast<unsigned char>(text[i - 1]) < 0x80)) return i;
    }
    return std::string::npos;
}

ProcessResult console(const std::vector<std::string>& args, const std::string& ports, const std::string& input,
                      const testsupport::TempDir& dir) {
    ProcessOptions options;
    options.argv = {FLASH_CONSOLE_FAKE};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env["FAKE_PORTS"] = ports;
    options.env["FAKE_EXE_DIR"] = dir.path().string();
    options.env["FAKE_REQUEST_LOG"] = (dir.path() / "request.txt").string();
    options.input = input;
    options.cwd = dir.path();
    options.timeout = std::chrono::seconds(60);
    return testsupport::run_process(options);
}

struct Case {
    const char* path;
    // Runs the program with HOSTILE in the name on that path.
    std::function<ProcessResult(const testsupport::TempDir&)> run;
    const char* shown;  // text that must be on the output, before the name
};

}  // namespace

TEST(HostileNames, NoControlByteReachesTheTerminalOnAnyOutputPath) {
    const std::vector<Case> cases = {
        {"flash-console: an unknown option",
         [](const auto& dir) { return console({"-" + HOSTILE}, "", "", dir); }, "Option inconnue : « -"},
        {"flash-station: an unknown option",
         [](const auto& dir) {
             return testsupport::run_process({.argv = {FLASH_STATION_FAKE, "--" + HOSTILE}, .cwd = dir.path(),
                                              .timeout = std::chrono::seconds(60)});
         },
         "Option inconnue : « --"},
        {"flash-console: the other ports and the command that chooses one",
         [](const auto& dir) {
             testsupport::write_file(dir.path() / "firmware.bin", "image");
             return console({}, "/dev/ttyUSB0\tCP2102 USB to UART\n/dev/ttyUSB" + HOSTILE + "\tCH340", "0\n", dir);
         },
         "Autres ports : « /dev/ttyUSB"},
        {"esp32-rom-flash: the image's lines",
         [](const auto& dir) {
             const auto path = dir.path() / ("fw" + HOSTILE + ".bin");
             const ib::Bytes image = ib::application_of_size(20 * 1024, 5);
             testsupport::write_file(path, std::string(image.begin(), image.end()));
             simchip::SimulatedChip chip;
             return testsupport::run_process({.argv = {ESP32_ROM_FLASH, "--chip", "esp32", "--port", chip.device(),
                                                       "write-flash", "0x10000", path.string()},
                                              .timeout = std::chrono::seconds(60)});
         },
         "fw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        testsupport::TempDir dir;
        const ProcessResult result = c.run(dir);
        EXPECT_FALSE(result.timed_out);
        for (const std::string* stream : {&result.out, &result.err}) {
            const std::size_t at = control_byte_at(*stream);
            EXPECT_EQ(at, std::string::npos) << "at " << at << " of:\n" << *stream;
        }
        const std::string both = result.out + result.err;
        EXPECT_NE(both.find(std::string(c.shown) + REPLACEMENT + "]0;pwned" + REPLACEMENT), std::string::npos) << both;
    }
}
