/*
 * Starts a program with its three standard streams on pipes, then feeds its input and drains its
 * outputs from one poll loop, so that neither side blocks on a full pipe. The loop also watches
 * the clock and the output gathered so far, to send signals, close standard output or kill the
 * child at the timeout. Once both output pipes have closed, the child is reaped and its end turned
 * into one status number. Helpers choose the command, keep a temporary directory and read and
 * write whole files.
 */
#include "support/process.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {
namespace {

// Resets the descriptor to -1, which makes a second call harmless and makes poll() skip its entry.
void close_quietly(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

ProcessResult run_process(const ProcessOptions& options) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // O_CLOEXEC leaves the new program only the copies that dup2() makes, which lose the flag. If
    // it inherited the write end of its own input, it would never see that input end.
    if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC)) {
        throw std::runtime_error("pipe");
    }
    // Looked up before the fork: the child only makes system calls.
    std::optional<passwd> user;
    if (options.user) {
        const passwd* entry = ::getpwnam(options.user->c_str());
        if (entry == nullptr) throw std::runtime_error("no user " + *options.user);
        user = *entry;
    }
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::dup2(in_pipe[0], STDIN_FILENO);
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        ::setpgid(0, 0);
        for (const auto& [name, value] : options.env) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
        // Groups first, user last: after setuid() to an ordinary user the process could no longer
        // change its groups.
        if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->pw_gid) != 0 || ::setuid(user->pw_uid) != 0)) {
            ::_exit(126);
        }
        std::vector<char*> argv;
        for (const std::string& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // Made non-blocking just below: input larger than the pipe holds would otherwise stall this
    // side while the child waits for its output to be read.
    int to_child = in_pipe[1];
    int from_out = out_pipe[0];
    int from_err = err_pipe[0];
    ::fcntl(to_child, F_SETFL, O_NONBLOCK);

    ProcessResult result;
    std::size_t input_sent = 0;
    // With nothing to write, the loop never gets to its own closing of the input, so it is closed
    // here.
    if (options.input.empty() && options.close_input) close_quietly(to_child);
    const auto start = std::chrono::steady_clock::now();
    bool interrupted = false;
    bool signalled = false;
    // Runs until both outputs are closed, not until the child exits: a process that inherited them
    // keeps it going, up to the timeout.
    while (from_out >= 0 || from_err >= 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now - start > options.timeout) {
            // The negative pid reaches the whole group made by setpgid() in the child, so a
            // program started through a runner is killed too.
            result.timed_out = true;
            ::kill(-pid, SIGKILL);
            break;
        }
        if (options.interrupt_after && !interrupted && now - start >= *options.interrupt_after) {
            ::kill(pid, SIGINT);
            interrupted = true;
        }
        // Searches everything received so far, so a text split between two reads is still found.
        if (options.signal_when_out_holds && !signalled && result.out.find(*options.signal_when_out_holds) != std::string::npos) {
            ::kill(pid, options.signal_number);
            signalled = true;
        }
        if (options.close_out_when_it_holds && from_out >= 0 &&
            result.out.find(*options.close_out_when_it_holds) != std::string::npos) {
            close_quietly(from_out);
        }
        const int writing = input_sent < options.input.size() ? to_child : -1;
        std::array<pollfd, 3> fds = {{{from_out, POLLIN, 0}, {from_err, POLLIN, 0}, {writing, POLLOUT, 0}}};
        ::poll(fds.data(), fds.size(), 20);
        std::array<char, 65536> buffer{};
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? from_out : from_err;
            if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            const ssize_t count = ::read(fd, buffer.data(), buffer.size());
            if (count > 0) (i == 0 ? result.out : result.err).append(buffer.data(), static_cast<std::size_t>(count));
            else if (count == 0 || errno != EINTR) close_quietly(fd);
        }
        if (writing >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t count = ::write(to_child, options.input.data() + input_sent, options.input.size() - input_sent);
            if (count > 0) input_sent += static_cast<std::size_t>(count);
            if (count < 0 && errno != EAGAIN) close_quietly(to_child);
            if (input_sent == options.input.size() && options.close_input) close_quietly(to_child);
        }
    }
    close_quietly(from_out);
    close_quietly(from_err);
    int status = 0;
    if (!result.timed_out && options.interrupt_after && !interrupted) ::kill(pid, SIGINT);
    ::waitpid(pid, &status, 0);
    close_quietly(to_child);
    // A child killed at the timeout gives 128 + 9 = 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::vector<std::string> command_under_test(const char* under_test, const char* runner, const std::string& default_program) {
    std::vector<std::string> command;
    const char* runner_path = std::getenv(runner);
    const char* program = std::getenv(under_test);
    if (runner_path != nullptr && *runner_path != '\0') command.push_back(runner_path);
    command.push_back(program != nullptr ? program : default_program);
    return command;
}

TempDir::TempDir() {
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
        // create_directory() returns false when the name is taken, and another number is drawn.
        path_ = base / ("flash-test-" + std::to_string(random()));
        if (std::filesystem::create_directory(path_)) break;
    }
}

TempDir::~TempDir() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace testsupport
