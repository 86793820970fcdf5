// A program run on a pseudo-terminal, answered as a user would: each answer
// typed once the expected text is on the screen.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace testsupport {

class TerminalSession {
public:
    // How the terminal treats the keys typed.
    enum class Keys {
        cooked,  // a Linux terminal: line editing, Enter ends a line
        raw,     // as Wine's console sets it up: keys reach it as typed, Ctrl+C still interrupts
    };

    // `columns`: the terminal's width; 0 leaves it untold, as a terminal that
    // does not know its size.
    TerminalSession(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
                    Keys keys = Keys::cooked, unsigned short columns = 0);
    ~TerminalSession();
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    // Waits until the screen shows `text`; false when it never does.
    bool wait_for(const std::string& text);

    // Whether the program is still running after `wait`, reading its output meanwhile.
    bool still_running_after(std::chrono::milliseconds wait);

    void type(const std::string& keys);

    // Sends `signal` to the program.
    void send(int signal);

    // The exit status once the program has ended; -1 when it does not end in time.
    int finish();

    // Whether the terminal shows the keys typed (its echo), as the program left it.
    bool shows_typed_keys() const;

    // The text on the screen: cursor and erase sequences and carriage returns left out.
    std::string shown() const;

private:
    // Reads what the program wrote; false once the terminal is closed.
    bool pump(std::chrono::milliseconds wait);

    int terminal_ = -1;
    pid_t pid_ = -1;
    int status_ = -1;
    std::string raw_;
};

}  // namespace testsupport
