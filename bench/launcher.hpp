// Runs benchmark commands from a small process started before the benchmark
// grew: the kernel counts the memory of the process a program is started
// from in the program's peak, so it must be small.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

// What a run of a command cost, as its parent saw it.
struct Cost {
    int status = -1;
    double seconds = 0;
    double cpu_seconds = 0;  // user and system
    long peak_kib = 0;
};

class Launcher {
public:
    Launcher();
    ~Launcher();
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    // Runs the command (its standard input from `input_file`, its output
    // dropped) and gives what it cost.
    Cost run(const std::vector<std::string>& args, const std::filesystem::path& input_file = "/dev/null");

private:
    static void serve(int requests, int answers);

    pid_t pid_ = -1;
    int requests_ = -1;
    int answers_ = -1;
};

}  // namespace bench
