/*
 * Runs a program on a pseudo-terminal and plays the user at its other end. pump() is the one place
 * that reads the terminal; the waiting methods call it in a loop, and what it gathers in raw_ is
 * what shown() cleans up and wait_for() searches. status_ stays at -1 until the program has been
 * reaped, which tells the destructor whether it still has a process to kill.
 */
#include "support/terminal_session.hpp"

#include <array>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <stdexcept>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto PROMPT_WAIT = std::chrono::seconds(30);

}  // namespace

TerminalSession::TerminalSession(const std::vector<std::string>& command,
                                 const std::vector<std::pair<std::string, std::string>>& env, Keys keys,
                                 unsigned short columns) {
    std::vector<char*> argv;
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    pid_ = ::forkpty(&terminal_, nullptr, nullptr, columns == 0 ? nullptr : &size);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
        if (keys == Keys::raw) {
            termios settings{};
            ::tcgetattr(STDIN_FILENO, &settings);
            // With ICANON and ECHO off, keys arrive one by one and unechoed; without ICRNL, Enter
            // arrives as '\r' (13) and not '\n' (10). ISIG is left as it is, so Ctrl+C still
            // raises SIGINT. Done before the exec, so the program finds the terminal this way.
            settings.c_lflag &= ~(ICANON | ECHO);
            settings.c_iflag &= ~ICRNL;
            ::tcsetattr(STDIN_FILENO, TCSANOW, &settings);
        }
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
}

TerminalSession::~TerminalSession() {
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::close(terminal_);
}

bool TerminalSession::wait_for(const std::string& text) {
    const auto give_up = Clock::now() + PROMPT_WAIT;
    // Searches all the output since the start, so a text shown before the call matches at once.
    while (shown().find(text) == std::string::npos) {
        if (Clock::now() > give_up || !pump(std::chrono::milliseconds(50))) return false;
    }
    return true;
}

bool TerminalSession::still_running_after(std::chrono::milliseconds wait) {
    // Reading goes on during the wait, or a program with much to say would block on a full
    // terminal and look alive.
    const auto until = Clock::now() + wait;
    while (Clock::now() < until) pump(std::chrono::milliseconds(20));
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

void TerminalSession::type(const std::string& keys) {
    if (::write(terminal_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
        throw std::runtime_error("could not type on the terminal");
    }
}

void TerminalSession::send(int signal) { ::kill(pid_, signal); }

int TerminalSession::finish() {
    if (status_ >= 0) return status_;
    const auto give_up = Clock::now() + PROMPT_WAIT;
    while (Clock::now() < give_up) {
        pump(std::chrono::milliseconds(50));
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // Output written just before the end may still be queued; it is read until the
            // terminal reports that the other side is closed.
            while (pump(std::chrono::milliseconds(50))) {
            }
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
    }
    // status_ is still -1 here, so the destructor kills the program.
    return -1;
}

bool TerminalSession::shows_typed_keys() const {
    termios settings{};
    return ::tcgetattr(terminal_, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
}

std::string TerminalSession::shown() const {
    static const std::regex CONTROL_SEQUENCE("\x1b\\[[0-9;?]*[A-Za-z]");
    // Applied to the whole of raw_, so a sequence split between two reads is still removed:
    // "\x1b[1;32mOK\x1b[0m\r\n" becomes "OK\n".
    std::string text = std::regex_replace(raw_, CONTROL_SEQUENCE, "");
    std::erase(text, '\r');
    return text;
}

bool TerminalSession::pump(std::chrono::milliseconds wait) {
    pollfd entry{terminal_, POLLIN, 0};
    // Nothing to read yet counts as still open; only a read that fails or gives nothing returns
    // false.
    if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return true;
    std::array<char, 4096> buffer{};
    const ssize_t count = ::read(terminal_, buffer.data(), buffer.size());
    if (count <= 0) return false;
    raw_.append(buffer.data(), static_cast<std::size_t>(count));
    return true;
}

}  // namespace testsupport
