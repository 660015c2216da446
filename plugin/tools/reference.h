// The command reference (docs/commands.md) is made from two sources: the
// command table (host/command_list.h), which gives every command's number,
// name, result and parameters, and one prose file (docs/command_prose.md),
// which gives what the table cannot: what a command does, what each parameter
// and result means, and an example. Signatures therefore never drift from the
// table, and the prose is checked against it.
//
// Prose file format (everything not listed here is copied as it stands):
//   ### UVO_Name          starts the section of a command; the next paragraph
//                         is its one-line summary (what uvo.help prints)
//   @param name text      what a parameter means, one line per parameter of
//                         the table; the parameter table is written where the
//                         first @param stands
//   @result text          what the result means (only for commands with one)
//   @index                the table of all commands by number
// A "## " heading starts a group; within a group commands go in number order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace uvo::reference {

struct Generated {
  std::string text;                   // the reference, in Markdown
  std::vector<std::string> problems;  // empty when prose and table agree
};

// The reference for the prose, against the command table.
Generated Generate(std::string_view prose);

// One command's signature line, as the reference writes it:
//   UVO_StreamStatus (stream : Longint; item : Longint) : Longint
std::string Signature(int number);

}  // namespace uvo::reference
