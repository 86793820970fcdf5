// FAKE_REQUEST_LOG: file that receives the request, one entry a line.
// FAKE_FLASHER: unset or "ok" succeeds; "fail:TEXT" throws TEXT; "exit:N" ends
// the process with status N; "wait" blocks until the process is interrupted;
// "sleep:MS" succeeds after MS milliseconds; "fail-after:MS" fails after MS
// milliseconds; "real" hands the request to the real flasher (for a port that
// is not there, whose refusal is the flasher's own).
#include "fake_settings.hpp"
#include "platform/flasher.hpp"

#include "flasher/flasher.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>

void run_flasher(const std::vector<std::string>& request) {
    if (const auto log = fake_setting("FAKE_REQUEST_LOG")) {
        std::ofstream out(*log, std::ios::binary);
        for (const std::string& entry : request) out << entry << '\n';
    }
    const std::string outcome = fake_setting("FAKE_FLASHER").value_or("ok");
    std::cout << "(flasheur de test)\n" << std::flush;
    if (outcome == "real") esprom::flash(request, std::cout);
    if (outcome.starts_with("fail:")) throw std::runtime_error(outcome.substr(5));
    if (outcome.starts_with("exit:")) std::exit(std::atoi(outcome.c_str() + 5));
    if (outcome.starts_with("sleep:")) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(outcome.c_str() + 6)));
    if (outcome.starts_with("fail-after:")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(outcome.c_str() + 11)));
        throw std::runtime_error("La carte ne répond plus.");
    }
    if (outcome == "wait") {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}
