#include "flasher/text/console.hpp"

#include "flasher/text/wide_text_windows.hpp"

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <iostream>
#include <memory>
#include <streambuf>
#include <windows.h>
#include <shellapi.h>

namespace esprom {
namespace {

constexpr std::size_t WRITE_THRESHOLD = 4096;

struct LocalFreeDeleter {
    void operator()(LPWSTR* block) const { ::LocalFree(block); }
};

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return ::GetConsoleMode(handle, &mode) != 0;
}

// The length of `text` without an unfinished UTF-8 sequence at its end.
std::size_t complete_length(const std::string& text) {
    const std::size_t size = text.size();
    for (std::size_t back = 1; back <= 4 && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(text[size - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const std::size_t length = byte < 0x80 ? 1 : (byte & 0xE0) == 0xC0 ? 2 : (byte & 0xF0) == 0xE0 ? 3
                                 : (byte & 0xF8) == 0xF0 ? 4 : 1;
        return length > back ? size - back : size;
    }
    return size;
}

// Stream output to a console: UTF-8 text turned into UTF-16 and written with
// WriteConsoleW, which shows every character whatever the console's code
// page. A character is never cut between two writes.
class ConsoleBuffer : public std::streambuf {
public:
    explicit ConsoleBuffer(HANDLE console) : console_(console) {}
    ConsoleBuffer(const ConsoleBuffer&) = delete;
    ConsoleBuffer& operator=(const ConsoleBuffer&) = delete;

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        pending_ += traits_type::to_char_type(c);
        if (pending_.size() >= WRITE_THRESHOLD) write_complete();
        return c;
    }

    std::streamsize xsputn(const char* text, std::streamsize count) override {
        pending_.append(text, static_cast<std::size_t>(count));
        if (pending_.size() >= WRITE_THRESHOLD) write_complete();
        return count;
    }

    int sync() override {
        write_complete();
        return 0;
    }

private:
    void write_complete() {
        const std::size_t length = complete_length(pending_);
        const std::wstring wide = to_wide(std::string_view(pending_).substr(0, length));
        pending_.erase(0, length);
        DWORD written = 0;
        for (std::size_t done = 0; done < wide.size(); done += written) {
            if (!::WriteConsoleW(console_, wide.data() + done, static_cast<DWORD>(wide.size() - done), &written, nullptr) ||
                written == 0) {
                return;
            }
        }
    }

    HANDLE console_;
    std::string pending_;
};

// Puts a console buffer behind `stream` while the program runs, when `handle`
// is a console; the stream's own buffer comes back, flushed, at the end.
class ConsoleStream {
public:
    ConsoleStream(std::ostream& stream, DWORD handle_id)
        : stream_(stream), buffer_(::GetStdHandle(handle_id)), original_(nullptr) {
        if (is_console(::GetStdHandle(handle_id))) original_ = stream_.rdbuf(&buffer_);
    }
    ~ConsoleStream() {
        if (original_ == nullptr) return;
        stream_.flush();
        stream_.rdbuf(original_);
    }
    ConsoleStream(const ConsoleStream&) = delete;
    ConsoleStream& operator=(const ConsoleStream&) = delete;

private:
    std::ostream& stream_;
    ConsoleBuffer buffer_;
    std::streambuf* original_;
};

}  // namespace

void use_utf8_console() {
    // Pipes and files get the bytes as written: UTF-8, "\n" unchanged.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    static ConsoleStream output(std::cout, STD_OUTPUT_HANDLE);
    static ConsoleStream errors(std::cerr, STD_ERROR_HANDLE);
}

const std::string_view EXAMPLE_PORT = "COM3";

bool standard_output_is_terminal() { return is_console(::GetStdHandle(STD_OUTPUT_HANDLE)); }

namespace {

// The visible window's width, not the buffer's: what goes past it is not seen.
std::size_t columns_of(DWORD handle_name) {
    CONSOLE_SCREEN_BUFFER_INFO buffer{};
    if (!::GetConsoleScreenBufferInfo(::GetStdHandle(handle_name), &buffer)) return 0;
    const int columns = buffer.srWindow.Right - buffer.srWindow.Left + 1;
    return columns > 0 ? static_cast<std::size_t>(columns) : 0;
}

}  // namespace

std::size_t standard_output_columns() { return columns_of(STD_OUTPUT_HANDLE); }
std::size_t standard_error_columns() { return columns_of(STD_ERROR_HANDLE); }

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
