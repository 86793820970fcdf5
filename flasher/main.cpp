// esp32-rom-flash: writes images into an ESP32 through its ROM serial loader.
#include "flasher/console.hpp"
#include "flasher/flash_error.hpp"
#include "flasher/flasher.hpp"
#include "flasher/request.hpp"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr int FAILED = 1;
constexpr int USAGE_ERROR = 2;

}  // namespace

int main(int argc, char** argv) {
    esprom::use_utf8_console();
    const std::vector<std::string> args = esprom::utf8_arguments(argc, argv);
    try {
        esprom::flash(args, std::cout);
        return 0;
    } catch (const esprom::RequestError& error) {
        std::cerr << error.what() << '\n' << esprom::USAGE << '\n';
        return USAGE_ERROR;
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << error.what() << '\n';
        return FAILED;
    }
}
