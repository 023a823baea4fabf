// The usage text of the tarnwick command (`tarnwick --help`), written as a
// manual page: synopsis, commands, list syntax, options, output formats,
// exit statuses, environment and examples. Constant text.
#pragma once

#include <string_view>

namespace tarnwick::cli {

std::string_view UsageText();
// The synopsis and the --help pointer: for no arguments and usage errors.
std::string_view ShortUsage();
// How to register the server, for every command that finds it is not
// (one or two lines, ending in a newline).
std::string_view RegisterHint();

// Exit statuses, as the usage text documents them.
inline constexpr int kExitOk = 0;
inline constexpr int kExitError = 1;       // the server or a database reported an error
inline constexpr int kExitUsage = 2;       // the command line is wrong
inline constexpr int kExitUnreachable = 3; // no bus, no server, or no type library
inline constexpr int kExitTimeout = 4;     // the lists did not load in time

}  // namespace tarnwick::cli
