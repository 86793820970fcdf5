// Runs a program as a child process for end-to-end tests: its standard input
// given, its output and exit status captured, its time bounded.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
    std::string out;
    std::string err;
    int status = -1;        // exit status, 128 + signal when killed by one
    bool timed_out = false;
};

struct ProcessOptions {
    std::vector<std::string> argv;                        // program first
    std::map<std::string, std::optional<std::string>> env; // set (value) or removed (nullopt)
    std::string input;                                    // written to standard input
    bool close_input = true;                              // end of input after `input`
    std::filesystem::path cwd;                            // empty: the test's own
    std::chrono::milliseconds timeout{60000};
    // Sends SIGINT this long after the start (for Ctrl+C tests).
    std::optional<std::chrono::milliseconds> interrupt_after;
    // Sends `signal_number` once standard output holds this text: a stage of
    // the run (connecting, erasing, writing).
    std::optional<std::string> signal_when_out_holds;
    int signal_number = 2;  // SIGINT
    // Stops reading standard output, and closes it, once it holds this text:
    // a reader that goes away (`| head`).
    std::optional<std::string> close_out_when_it_holds;
    // Runs the program as this user, in that user's group alone (the caller
    // must be root); the program ends with status 126 when that fails.
    std::optional<std::string> user;
};

ProcessResult run_process(const ProcessOptions& options);

// The command that starts a program under test: `default_program`, or the
// program that the variable `under_test` names, run through the one that
// `runner` names (a Windows build under Wine, an arm one under qemu-user).
std::vector<std::string> command_under_test(const char* under_test, const char* runner, const std::string& default_program);

// A fresh, empty directory removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

}  // namespace testsupport
