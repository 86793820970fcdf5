#include "flasher/console.hpp"

#include "flasher/wide_text_windows.hpp"

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <memory>
#include <windows.h>
#include <shellapi.h>

namespace esprom {
namespace {

struct LocalFreeDeleter {
    void operator()(LPWSTR* block) const { ::LocalFree(block); }
};

// Gives the console back the code page it had, when the program ends.
class OutputCodePage {
public:
    OutputCodePage() : previous_(::GetConsoleOutputCP()) { ::SetConsoleOutputCP(CP_UTF8); }
    ~OutputCodePage() {
        std::fflush(stdout);
        std::fflush(stderr);
        if (previous_ != 0) ::SetConsoleOutputCP(previous_);
    }
    OutputCodePage(const OutputCodePage&) = delete;
    OutputCodePage& operator=(const OutputCodePage&) = delete;

private:
    UINT previous_;
};

}  // namespace

void use_utf8_console() {
    static const OutputCodePage code_page;
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
}

bool standard_output_is_terminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    // The narrow argv went through the ANSI code page; the wide command line did not.
    int count = 0;
    const std::unique_ptr<LPWSTR, LocalFreeDeleter> wide(::CommandLineToArgvW(::GetCommandLineW(), &count));
    if (!wide) return {argv + (argc > 0 ? 1 : 0), argv + argc};
    std::vector<std::string> arguments;
    for (int i = 1; i < count; ++i) arguments.push_back(from_wide(wide.get()[i]));
    return arguments;
}

}  // namespace esprom
