/*
 * Turns a program's arguments into a Command, then answers at once the ones that need no run.
 * read_command_line only classifies and writes nothing; its result goes to answer_at_once, whose
 * empty optional means the caller should carry on with the operands, and whose number is an exit
 * status.
 */
#include "command_line.hpp"

#include "console_io.hpp"

#include "flasher/text/safe_text.hpp"

namespace {

constexpr std::string_view SHORT_HELP_OPTION = "-h";
constexpr std::string_view HELP_OPTION = "--help";
constexpr std::string_view VERSION_OPTION = "--version";
constexpr std::string_view UNKNOWN_OPTION = "Option inconnue : « ";
constexpr std::string_view UNKNOWN_OPTION_END = " ».";
constexpr int ANSWERED_STATUS = 0;

}  // namespace

Command read_command_line(std::span<const std::string> args) {
    for (const std::string& arg : args) {
        // An empty argument has no leading dash and stays an operand, while a lone "-" ends up as
        // an unknown option.
        if (!arg.starts_with('-')) continue;
        if (arg == SHORT_HELP_OPTION || arg == HELP_OPTION) return {.kind = CommandKind::help, .option = {}, .operands = {}};
        if (arg == VERSION_OPTION) return {.kind = CommandKind::version, .option = {}, .operands = {}};
        return {.kind = CommandKind::unknown_option, .option = arg, .operands = {}};
    }
    return {.kind = CommandKind::run, .option = {}, .operands = {args.begin(), args.end()}};
}

std::optional<int> answer_at_once(const Command& command, std::string_view version_line, std::string_view usage) {
    switch (command.kind) {
    case CommandKind::run: return std::nullopt;
    case CommandKind::help: write_line(usage); return ANSWERED_STATUS;
    case CommandKind::version: write_line(version_line); return ANSWERED_STATUS;
    case CommandKind::unknown_option:
        return usage_error(std::string(UNKNOWN_OPTION) + esprom::safe_text(command.option) + std::string(UNKNOWN_OPTION_END), usage);
    }
    // Reached only if kind holds a value outside the four enumerators.
    return std::nullopt;
}

int usage_error(std::string_view reason, std::string_view usage) {
    std::string text(reason);
    text += '\n';
    text += usage;
    // write_error adds no line break of its own.
    text += '\n';
    write_error(text);
    return USAGE_ERROR_STATUS;
}
