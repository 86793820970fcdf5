// Errors of the flasher: each carries a French sentence for the user.
#pragma once

#include "flasher/text/safe_text.hpp"

#include <stdexcept>
#include <string>
#include <string_view>

namespace esprom {

// A name or value set in French quotation marks inside a message: « text ».
// It comes from outside (a file or port name): no control byte of it gets
// through (safe_text.hpp).
inline std::string in_quotes(std::string_view text) { return "« " + safe_text(text) + " »"; }

// Anything that stops a flashing: the message is shown to the user as it is.
class FlashError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The line to the chip does not carry the conversation: replies lost or
// damaged, data that reached the chip damaged, every time. At a high speed,
// a lower one may do.
class LinkError : public FlashError {
public:
    using FlashError::FlashError;
};

// The port is held by another program for now.
class PortBusyError : public FlashError {
public:
    using FlashError::FlashError;
};

// There is no port of that name: nothing is plugged there. Nothing was opened.
class PortMissingError : public FlashError {
public:
    using FlashError::FlashError;
};

// The port went away under the open line (the cable unplugged).
class PortGoneError : public FlashError {
public:
    using FlashError::FlashError;
};

// The argument vector itself is malformed; nothing was opened.
class RequestError : public FlashError {
public:
    using FlashError::FlashError;
};

}  // namespace esprom
