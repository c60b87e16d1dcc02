// The front command's table of commands: each one's name, one-line
// summary, help (its synopsis, its options and what it does) and handler.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "front/front.h"

namespace front {

struct Command {
  std::string_view name;
  std::string_view summary;  // for the short list of commands
  std::string_view help;     // "  NAME SYNOPSIS", its text from column 25
  int (*handler)(Context&, const Args&);
};

const std::vector<Command>& commands();
const Command* find_command(std::string_view name);

// ./phstation --help: every command's help and the exit statuses.
std::string full_usage();
// ./phstation alone: a line a command.
std::string short_usage();

// The edits (a character put in, taken out or changed, or two neighbours
// swapped) between two words.
size_t edit_distance(std::string_view a, std::string_view b);
// The command a misspelt WORD was likely meant for: the one it starts, or the
// nearest within one edit (two for a word of five letters or more) when only
// one is that near; empty when none.
std::string suggestion(std::string_view word);

}  // namespace front
