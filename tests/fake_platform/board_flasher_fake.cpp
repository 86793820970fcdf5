// The station's test flasher, one outcome per board.
// FAKE_OUTCOMES: one board a line, "device<TAB>outcome"; boards not named
// succeed. Outcomes: "ok"; "ok:MAC", identified by MAC first; "fail:TEXT",
// where "\n" in TEXT is a line break; "wait", until the process is
// interrupted; "sleep:MS", a success after MS milliseconds; "bar:MS", a
// success after MS milliseconds with firmware.bin's bar at 47 %; "absent", no
// port of that name (nothing plugged there). Any of them may
// follow "mac:MAC ", the board identified by MAC first.
// FAKE_REQUEST_LOG: file that receives each board's request, one line per
// board, its entries separated by tabs.
#include "fake_settings.hpp"
#include "platform/board_flasher.hpp"

#include "flasher/flash_error.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace {

std::string outcome_for(const std::string& port) {
    std::istringstream lines(fake_setting("FAKE_OUTCOMES").value_or(""));
    for (std::string line; std::getline(lines, line);) {
        const auto tab = line.find('\t');
        if (tab != std::string::npos && line.substr(0, tab) == port) return line.substr(tab + 1);
    }
    return "ok";
}

std::string with_line_breaks(std::string_view text) {
    std::string broken;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text.substr(at).starts_with("\\n")) {
            broken += '\n';
            ++at;
        } else {
            broken += text[at];
        }
    }
    return broken;
}

std::string port_of(const std::vector<std::string>& request) {
    for (std::size_t i = 0; i + 1 < request.size(); ++i) {
        if (request[i] == "--port") return request[i + 1];
    }
    return {};
}

}  // namespace

void flash_board(const std::vector<std::string>& request, const std::vector<esprom::Image>&,
                 esprom::Progress& progress) {
    if (const auto log = fake_setting("FAKE_REQUEST_LOG")) {
        std::string line;
        for (const std::string& entry : request) line += (line.empty() ? "" : "\t") + entry;
        // One board at a time: the boards' threads log at the same time, and
        // the Windows C library's append mode is a seek then a write.
        static std::mutex log_mutex;
        const std::lock_guard lock(log_mutex);
        std::ofstream(*log, std::ios::binary | std::ios::app) << line + "\n" << std::flush;
    }
    std::string outcome = outcome_for(port_of(request));
    if (outcome.starts_with("mac:") && outcome.find(' ') != std::string::npos) {
        progress.identified(outcome.substr(4, outcome.find(' ') - 4));
        outcome.erase(0, outcome.find(' ') + 1);
    }
    if (outcome.starts_with("ok:")) progress.identified(outcome.substr(3));
    if (outcome == "absent") {
        throw esprom::PortMissingError("Le port série " + esprom::in_quotes(port_of(request)) +
                                       " n'existe pas : la carte est-elle bien branchée ?\nLa mémoire de la carte n'a pas été modifiée.");
    }
    if (outcome.starts_with("fail:")) throw std::runtime_error(with_line_breaks(outcome.substr(5)));
    if (outcome.starts_with("sleep:")) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(outcome.c_str() + 6)));
    if (outcome.starts_with("bar:")) {
        progress.image("firmware.bin");
        progress.start_bar(100);
        progress.advance_bar(47);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(outcome.c_str() + 4)));
        progress.finish_bar();
    }
    if (outcome == "wait") {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}
