// The keys the operator types while the continuous line runs, taken one by
// one as they are typed, without Enter and without being shown: on a
// terminal (Linux: its line editing and echo off while this lives) or a
// Windows console (its input events); nothing is read from a pipe or a file.
// Ctrl+C still interrupts. The terminal is given back as it was when this
// ends, and on the program's interruption.
#pragma once

#include <memory>
#include <string>

class TypedKeys {
public:
    TypedKeys();
    ~TypedKeys();
    TypedKeys(const TypedKeys&) = delete;
    TypedKeys& operator=(const TypedKeys&) = delete;

    // The keys typed since the last call (ASCII ones; others are dropped),
    // without waiting; empty when none, or when input is no terminal.
    std::string take();

    // Whether keys are read (input is a terminal or a console).
    bool reads_keys() const { return terminal_ != nullptr; }

private:
    struct Terminal;
    std::unique_ptr<Terminal> terminal_;
};
