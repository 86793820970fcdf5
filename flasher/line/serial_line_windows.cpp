// The serial line on Windows: the Win32 communications API on \\.\COMn.
#include "flasher/line/serial_line.hpp"

#include "flasher/line/modem_line_writes.hpp"
#include "flasher/line/port_errors.hpp"
#include "flasher/text/wide_text_windows.hpp"

#include <algorithm>
#include <array>
#include <windows.h>

namespace esprom {
namespace {

constexpr DWORD WRITE_TIMEOUT_MS = 10'000;
constexpr DWORD INPUT_BUFFER_SIZE = 64 * 1024;
constexpr DWORD OUTPUT_BUFFER_SIZE = 16 * 1024;
// Software flow control is off, but the driver still checks its settings:
// distinct characters, limits well inside the input buffer.
constexpr char XON = 0x11;
constexpr char XOFF = 0x13;
constexpr WORD FLOW_LIMIT = 512;
// Names already in the device namespace are used as they are.
constexpr std::wstring_view DEVICE_NAMESPACE = L"\\\\.\\";

// The system's own sentence for an error code, without its final full stop.
std::string system_message(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
        reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = length > 0 ? std::wstring(text, length) : std::wstring();
    ::LocalFree(text);
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ' ||
                                message.back() == L'.')) {
        message.pop_back();
    }
    if (message.empty()) return "erreur " + std::to_string(error);
    return from_wide(message);
}

// The message with the system's code after it, for support.
FlashError with_code(const FlashError& error, DWORD code) {
    return FlashError(std::string(error.what()) + " (code Windows " + std::to_string(code) + ")");
}

// Errors that mean the device went away under the open handle.
bool is_gone_error(DWORD error) {
    switch (error) {
        case ERROR_BAD_COMMAND:
        case ERROR_ACCESS_DENIED:
        case ERROR_OPERATION_ABORTED:
        case ERROR_GEN_FAILURE:
        case ERROR_INVALID_HANDLE:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_FILE_NOT_FOUND:
        case ERROR_NOT_READY:
        case ERROR_BROKEN_PIPE:
            return true;
        default:
            return false;
    }
}

std::wstring device_path(const std::string& port) {
    const std::wstring name = to_wide(port);
    if (name.starts_with(DEVICE_NAMESPACE)) return name;
    return std::wstring(DEVICE_NAMESPACE) + name;
}

// A handle from CreateFileW, closed with its owner.
class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

class WindowsSerialLine final : public SerialLine {
public:
    WindowsSerialLine(const std::string& port, unsigned baud) : port_(port), handle_(open_port(port)) {
        DCB current{};
        current.DCBlength = sizeof current;
        if (!::GetCommState(handle_.get(), &current)) throw not_a_port(port_);
        // The buffers first: the driver checks the flow limits against them.
        ::SetupComm(handle_.get(), INPUT_BUFFER_SIZE, OUTPUT_BUFFER_SIZE);
        apply(baud);
        set_read_wait(0);
        ::PurgeComm(handle_.get(), PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
    }

    void write(std::span<const std::uint8_t> bytes) override {
        while (!bytes.empty()) {
            const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
            DWORD written = 0;
            if (!::WriteFile(handle_.get(), bytes.data(), wanted, &written, nullptr)) fail(::GetLastError());
            if (written == 0) {
                // The write time-out ran out with nothing sent.
                throw port_blocked(port_);
            }
            bytes = bytes.subspan(written);
        }
    }

    std::size_t read(std::span<std::uint8_t> buffer, std::chrono::microseconds timeout) override {
        if (buffer.empty()) return 0;
        const DWORD waiting = bytes_waiting();
        if (waiting > 0) {
            set_read_wait(0);
            return read_some(buffer.first(std::min<std::size_t>(buffer.size(), waiting)));
        }
        const DWORD wait_ms = timeout_ms(timeout);
        if (wait_ms == 0) return 0;
        // Nothing there yet: a read of one byte ends the moment it arrives,
        // with every driver; the rest comes with the next call.
        set_read_wait(wait_ms);
        return read_some(buffer.first(1));
    }

    void set_baud(unsigned baud) override { apply(baud); }

    bool set_modem_lines(bool dtr, bool rts) override {
        for (const ModemLineWrite& write : modem_line_writes(dtr, rts)) {
            const bool is_dtr = write.line == ModemLine::dtr;
            const DWORD function = is_dtr ? (write.asserted ? SETDTR : CLRDTR) : (write.asserted ? SETRTS : CLRRTS);
            if (!::EscapeCommFunction(handle_.get(), function)) return false;
            (is_dtr ? dtr_ : rts_) = write.asserted;
        }
        return true;
    }

    void discard_input() override { ::PurgeComm(handle_.get(), PURGE_RXCLEAR); }

    bool is_usb_adapter() const override { return is_usb_serial_port(port_); }

    // The port's requests run one after the other: a read waiting for its
    // time-out would hold back the restart pulse's modem line changes.
    void cancel_pending_read() noexcept override { ::CancelIoEx(handle_.get(), nullptr); }

private:
    static HANDLE open_port(const std::string& port) {
        // Share mode 0: nobody else may open the port while we hold it.
        const HANDLE handle = ::CreateFileW(device_path(port).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) return handle;
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_BAD_PATHNAME ||
            error == ERROR_INVALID_NAME) {
            throw port_missing(port);
        }
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) throw port_busy(port);
        switch (error) {
            case ERROR_SEM_TIMEOUT: throw with_code(port_open_timed_out(port), error);
            case ERROR_TOO_MANY_OPEN_FILES:
            case ERROR_NOT_ENOUGH_MEMORY:
            case ERROR_OUTOFMEMORY:
            case ERROR_NO_SYSTEM_RESOURCES: throw with_code(port_no_resources(port), error);
            case ERROR_GEN_FAILURE:
            case ERROR_IO_DEVICE:
            case ERROR_CRC: throw with_code(port_device_failed(port), error);
            case ERROR_DEVICE_NOT_CONNECTED:
            case ERROR_DEV_NOT_EXIST:
            case ERROR_NOT_READY:
            case ERROR_DEVICE_REMOVED: throw with_code(port_missing(port), error);
            default: throw with_code(port_cannot_open(port, system_message(error)), error);
        }
    }

    static DWORD timeout_ms(std::chrono::microseconds timeout) {
        if (timeout.count() <= 0) return 0;
        const auto ms = (timeout.count() + 999) / 1000;
        return static_cast<DWORD>(std::min<std::int64_t>(ms, MAXDWORD - 1));
    }

    // Throws the error of a failed call: the port gone, or what the system says.
    [[noreturn]] void fail(DWORD error) const {
        if (is_gone_error(error)) throw port_gone(port_);
        throw port_error(port_, system_message(error));
    }

    // The bytes received and not read yet.
    DWORD bytes_waiting() {
        DWORD errors = 0;
        COMSTAT status{};
        if (!::ClearCommError(handle_.get(), &errors, &status)) fail(::GetLastError());
        return status.cbInQue;
    }

    std::size_t read_some(std::span<std::uint8_t> buffer) {
        DWORD count = 0;
        if (!::ReadFile(handle_.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr)) {
            fail(::GetLastError());
        }
        return count;
    }

    // Reads give what is there at once (0 ms), or wait up to `read_ms` for
    // the bytes asked; writes give up after WRITE_TIMEOUT_MS.
    void set_read_wait(DWORD read_ms) {
        if (read_ms == read_ms_) return;
        COMMTIMEOUTS timeouts{};
        timeouts.ReadIntervalTimeout = read_ms == 0 ? MAXDWORD : 0;
        timeouts.ReadTotalTimeoutMultiplier = 0;
        timeouts.ReadTotalTimeoutConstant = read_ms;
        timeouts.WriteTotalTimeoutMultiplier = 0;
        timeouts.WriteTotalTimeoutConstant = WRITE_TIMEOUT_MS;
        if (!::SetCommTimeouts(handle_.get(), &timeouts)) fail(::GetLastError());
        read_ms_ = read_ms;
    }

    // Sets the speed and the framing. Every field is ours, none is kept from
    // the program that used the port last: some drivers report XonChar and
    // XoffChar as 0, which SetCommState refuses when given back. The modem
    // lines keep the state last asked for, since the driver applies the
    // DCB's as well.
    void apply(unsigned baud) {
        if (!is_supported_baud(baud)) throw speed_unsupported(baud);
        DCB settings{};
        settings.DCBlength = sizeof settings;
        settings.BaudRate = baud;
        settings.fBinary = TRUE;
        settings.fParity = FALSE;
        settings.fOutxCtsFlow = FALSE;
        settings.fOutxDsrFlow = FALSE;
        settings.fDtrControl = dtr_ ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
        settings.fDsrSensitivity = FALSE;
        settings.fTXContinueOnXoff = TRUE;
        settings.fOutX = FALSE;
        settings.fInX = FALSE;
        settings.fErrorChar = FALSE;
        settings.fNull = FALSE;
        settings.fRtsControl = rts_ ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
        settings.fAbortOnError = FALSE;
        settings.XonLim = FLOW_LIMIT;
        settings.XoffLim = FLOW_LIMIT;
        settings.ByteSize = 8;
        settings.Parity = NOPARITY;
        settings.StopBits = ONESTOPBIT;
        settings.XonChar = XON;
        settings.XoffChar = XOFF;
        settings.ErrorChar = 0;
        settings.EofChar = 0;
        settings.EvtChar = 0;
        if (!::SetCommState(handle_.get(), &settings)) {
            throw speed_refused(port_, baud);
        }
    }

    std::string port_;
    Handle handle_;
    bool dtr_ = false;
    bool rts_ = false;
    DWORD read_ms_ = MAXDWORD;  // none set yet
};

}  // namespace

std::unique_ptr<SerialLine> open_serial_line(const std::string& port, unsigned baud) {
    return std::make_unique<WindowsSerialLine>(port, baud);
}

}  // namespace esprom
