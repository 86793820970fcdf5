/*
 * Runs commands through a child forked at construction, which starts and measures each one for the
 * parent. A request goes down one pipe as a 32-bit length and then NUL-terminated strings, the
 * input file before the arguments; a raw Cost comes back on the other. Calls must not overlap,
 * since an answer carries nothing that ties it to its request.
 */
#include "launcher.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace bench {

using Seconds = std::chrono::duration<double>;

Launcher::Launcher() {
    int to_launcher[2];
    int from_launcher[2];
    if (::pipe(to_launcher) != 0 || ::pipe(from_launcher) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    // The child must drop its copy of the write end, or its read would never see end of file.
    if (pid_ == 0) {
        ::close(to_launcher[1]);
        ::close(from_launcher[0]);
        serve(to_launcher[0], from_launcher[1]);
        ::_exit(0);
    }
    ::close(to_launcher[0]);
    ::close(from_launcher[1]);
    requests_ = to_launcher[1];
    answers_ = from_launcher[0];
}

// Closing the request pipe first ends serve's loop, so that waitpid can return.
Launcher::~Launcher() {
    ::close(requests_);
    ::close(answers_);
    ::waitpid(pid_, nullptr, 0);
}

Cost Launcher::run(const std::vector<std::string>& args, const std::filesystem::path& input_file) {
    std::string request = input_file.string() + '\0';
    for (const std::string& arg : args) request += arg + '\0';
    const auto length = static_cast<std::uint32_t>(request.size());
    Cost cost;
    if (::write(requests_, &length, sizeof length) != sizeof length ||
        ::write(requests_, request.data(), length) != static_cast<ssize_t>(length) ||
        ::read(answers_, &cost, sizeof cost) != sizeof cost) {
        throw std::runtime_error("the launcher does not answer");
    }
    return cost;
}

void Launcher::serve(int requests, int answers) {
    for (std::uint32_t length = 0; ::read(requests, &length, sizeof length) == sizeof length;) {
        std::string request(length, '\0');
        if (::read(requests, request.data(), length) != static_cast<ssize_t>(length)) return;
        std::vector<char*> parts;
        // Each step passes one string and its NUL: in "in\0a\0bc\0" the parts start at 0, 3 and 5.
        // An empty argument keeps its place.
        for (std::size_t at = 0; at < request.size(); at += std::strlen(request.c_str() + at) + 1) {
            parts.push_back(request.data() + at);
        }
        // parts[0] is the input file, so the command starts at the second part; the pointers stay
        // valid while request lives.
        std::vector<char*> argv(parts.begin() + 1, parts.end());
        argv.push_back(nullptr);
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = ::fork();
        if (child == 0) {
            const int input = ::open(parts[0], O_RDONLY);
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(input, STDIN_FILENO);
            ::dup2(quiet, STDOUT_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        int status = 0;
        rusage usage{};
        ::wait4(child, &status, 0, &usage);
        Cost cost;
        cost.seconds = Seconds(std::chrono::steady_clock::now() - start).count();
        // Death by signal 9 gives 137; a failed execv gives 127.
        cost.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        cost.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        cost.peak_kib = usage.ru_maxrss;
        if (::write(answers, &cost, sizeof cost) != sizeof cost) return;
    }
}

}  // namespace bench
