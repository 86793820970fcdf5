#include "typed_keys.hpp"

#include <array>
#include <windows.h>

// A console's input events are read as they come, without echo: nothing to
// change in its modes, nothing to give back.
struct TypedKeys::Terminal {
    HANDLE input = INVALID_HANDLE_VALUE;
};

TypedKeys::TypedKeys() {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD modes = 0;
    if (input == INVALID_HANDLE_VALUE || ::GetConsoleMode(input, &modes) == 0) return;
    terminal_ = std::make_unique<Terminal>();
    terminal_->input = input;
}

TypedKeys::~TypedKeys() = default;

std::string TypedKeys::take() {
    std::string keys;
    if (!terminal_) return keys;
    // The input handle is signalled while events wait; a wait of no time
    // never holds (under Wine's console, asking for the number of events was
    // seen to stall for as long as another thread wrote to the screen).
    while (::WaitForSingleObject(terminal_->input, 0) == WAIT_OBJECT_0) {
        std::array<INPUT_RECORD, 32> records{};
        DWORD count = 0;
        if (::ReadConsoleInputW(terminal_->input, records.data(), static_cast<DWORD>(records.size()), &count) == 0) break;
        for (DWORD at = 0; at < count; ++at) {
            const INPUT_RECORD& record = records[at];
            if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;
            const wchar_t key = record.Event.KeyEvent.uChar.UnicodeChar;
            if (key > 0 && key < 0x80) keys += static_cast<char>(key);
        }
    }
    return keys;
}
