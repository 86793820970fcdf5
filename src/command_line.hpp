// What a program's command line asks for: an answer at once (its version, its
// usage), a usage error, or a run with the arguments that are not options.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int USAGE_ERROR_STATUS = 2;

enum class CommandKind { run, help, version, unknown_option };

struct Command {
    CommandKind kind = CommandKind::run;
    std::string option;                 // unknown_option: the option as typed
    std::vector<std::string> operands;  // run: the arguments, in their order
};

// The first argument that starts with "-" decides: "-h" and "--help" ask for
// the usage, "--version" for the version, anything else is an unknown option
// (never a port). Without any, the run gets every argument.
Command read_command_line(std::span<const std::string> args);

// Answers what the command asks for at once: the version line or the usage on
// standard output (status 0), an unknown option with the usage on standard
// error (status 2). Nothing for a run.
std::optional<int> answer_at_once(const Command& command, std::string_view version_line, std::string_view usage);

// Reports a usage error (`reason` then the usage) on standard error; gives status 2.
int usage_error(std::string_view reason, std::string_view usage);
