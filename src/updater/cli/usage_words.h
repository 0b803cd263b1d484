// What the command-line programs (kesto-usb, ft232r-image) say about their own command line: usage
// errors in a user's words instead of the parser's, the nearest name for a mistyped one, and help
// texts that fit the terminal.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace usage {

// The candidate that `word` begins, where it begins one alone (at least two letters); otherwise
// the candidate nearest to it, letters compared without regard to case; empty when none is within
// two edits (insert, delete or replace a letter).
std::string Nearest(const std::string& word, const std::vector<std::string>& candidates);

// Every option name (-d, --device) of the program and of all its commands.
std::vector<std::string> OptionNames(const CLI::App& app);

// The long options (--name) of a command and of the commands above it.
std::vector<std::string> LongOptions(const CLI::App& command);

// "unknown option "--jsn"; did you mean --json?" (the part after "program: ").
std::string UnknownOption(const std::string& argument, const CLI::App& command);

// The width of the terminal that stdout is, in columns; 0 where stdout is none or its width is not known.
std::size_t TerminalColumns();

// The columns help is wrapped to: the terminal's where stdout is one whose width is known (40 to
// 100), otherwise 80.
std::size_t HelpColumns();

// A help text with every line longer than `columns` broken at spaces; a continuation starts
// below the text of its line (after an option's name, or a list item's label).
std::string Wrapped(const std::string& text, std::size_t columns);

// What each option that takes a value needs, said when it is missing or wrong:
// "--device needs a device number, such as 0; "abc" is not one".
class ValueWords {
 public:
  // The option takes a whole number from `min` to `max`, checked before the parser converts it.
  void Number(CLI::Option* option, std::uint32_t min, std::uint32_t max, const std::string& needs);
  // The option takes any text; only a missing value is an error.
  void Text(CLI::Option* option, const std::string& needs);

  // The words for a parse error about an option's value, or empty when the error is not one.
  std::string Of(const CLI::ParseError& error) const;

  // What the parser would not say of the arguments: an option of these given twice ("--device is
  // given twice"), or followed by one of optionNames where its value should be ("--serial needs
  // ...; "--json" is an option"; any other text, "-B" too, is a value). Empty when neither; the
  // arguments after "--" are not looked at.
  std::string Misused(const std::vector<std::string>& arguments, const std::vector<std::string>& optionNames) const;

 private:
  void Remember(const CLI::Option* option, const std::string& needs);

  std::map<std::string, std::string> needs_;  // by the option's long name
  std::map<std::string, std::string> names_;  // each name of such an option (-d, --device): its long name
  std::string rejected_;                      // the words of the last value a check refused
};

}  // namespace usage
