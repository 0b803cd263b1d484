#include "updater/cli/usage_words.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "device/utf8_text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace usage {
namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Edits (insert, delete, replace a letter) that turn one word into the other.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Characters, not bytes: a help text may hold UTF-8.
std::size_t Columns(std::string_view text) {
  std::size_t columns = 0;
  for (std::size_t at = 0; at < text.size(); ++columns) {
    char32_t c = 0;
    at += std::max<std::size_t>(1, utf8::DecodeAt(text, at, c));
  }
  return columns;
}

// Where a continuation of the line starts: below the text after a label and two or more spaces
// ("  --device N     index of ...", "  0    success"), else at the line's own indentation.
std::size_t HangingIndent(const std::string& line) {
  const std::size_t text = line.find_first_not_of(' ');
  if (text == std::string::npos) return 0;
  const std::size_t gap = line.find("  ", text);
  if (gap != std::string::npos && gap < line.size() / 2) {
    const std::size_t after = line.find_first_not_of(' ', gap);
    if (after != std::string::npos) return after;
  }
  return text;
}

// The end of the last word after which the line fits in `columns`, or of the first word when
// even that does not fit; npos for a line of one word.
std::size_t BreakAt(const std::string& line, std::size_t columns) {
  std::size_t best = std::string::npos;
  for (std::size_t space = line.find(' ', line.find_first_not_of(' ')); space != std::string::npos;
       space = line.find(' ', space + 1)) {
    if (line[space - 1] == ' ') continue;
    if (best != std::string::npos && Columns(std::string_view(line).substr(0, space)) > columns) break;
    best = space;
  }
  return best;
}

// One line broken at spaces into lines of at most `columns` (a word longer than that stays whole).
void AppendWrapped(std::string line, std::size_t columns, std::string& out) {
  const std::string indent(std::min(HangingIndent(line), columns / 2), ' ');
  while (Columns(line) > columns) {
    const std::size_t cut = BreakAt(line, columns);
    const std::size_t next = cut == std::string::npos ? cut : line.find_first_not_of(' ', cut);
    if (next == std::string::npos) break;
    out += line.substr(0, cut) + "\n";
    line = indent + line.substr(next);
  }
  out += line;
}

// "Examples:", "Exit status:": a line that heads what follows.
bool IsHeading(const std::string& line) {
  return line.ends_with(':') && std::count(line.begin(), line.end(), ' ') <= 1;
}

// The lines after `first` that continue its text: a paragraph's lines, or those indented where a
// label's text continues ("  0    success"), but no heading, nothing after a sentence's end, and
// no second line of indented lines without a label (the examples).
std::size_t ParagraphEnd(const std::vector<std::string>& lines, std::size_t first) {
  const std::size_t text = lines[first].find_first_not_of(' ');
  const std::size_t indent = HangingIndent(lines[first]);
  std::size_t end = first + 1;
  if (text == std::string::npos || (text > 0 && indent == text)) return end;
  while (end < lines.size() && !lines[end - 1].ends_with('.') && !IsHeading(lines[end]) &&
         lines[end].find_first_not_of(' ') == indent && lines[end].size() > indent) {
    ++end;
  }
  return end;
}

}  // namespace

std::string Nearest(const std::string& word, const std::vector<std::string>& candidates) {
  // A word that begins one candidate alone is taken as short for it ("hist" for history).
  std::vector<std::string> begun;
  for (const std::string& candidate : candidates) {
    if (word.size() >= 2 && Lower(candidate).starts_with(Lower(word))) begun.push_back(candidate);
  }
  if (begun.size() == 1) return begun.front();
  std::string nearest;
  std::size_t best = 3;  // at most two edits away
  for (const std::string& candidate : candidates) {
    const std::size_t distance = EditDistance(Lower(word), Lower(candidate));
    if (distance < best) {
      best = distance;
      nearest = candidate;
    }
  }
  return nearest;
}

std::vector<std::string> LongOptions(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::App* app = &command; app != nullptr; app = app->get_parent()) {
    for (const CLI::Option* option : app->get_options()) {
      for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    }
  }
  return names;
}

std::string UnknownOption(const std::string& argument, const CLI::App& command) {
  const std::string name = argument.substr(0, argument.find('='));
  const std::string nearest = name.starts_with("--") ? Nearest(name, LongOptions(command)) : std::string();
  return "unknown option " + utf8::Quoted(argument, 64) + (nearest.empty() ? "" : "; did you mean " + nearest + "?");
}

std::size_t TerminalColumns() {
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO console{};
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &console)) {
    return static_cast<std::size_t>(console.srWindow.Right - console.srWindow.Left + 1);
  }
#else
  winsize size{};
  if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) return size.ws_col;
#endif
  return 0;
}

std::size_t HelpColumns() {
#ifndef _WIN32
  winsize size{};
  if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return std::clamp<std::size_t>(size.ws_col, 40, 100);
  }
#endif
  return 80;
}

std::string Wrapped(const std::string& text, std::size_t columns) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::string out;
  for (std::size_t at = 0; at < lines.size();) {
    const std::size_t end = ParagraphEnd(lines, at);
    bool fits = true;
    for (std::size_t line = at; line < end; ++line) fits = fits && Columns(lines[line]) <= columns;
    if (fits) {
      for (std::size_t line = at; line < end; ++line) out += lines[line] + "\n";
    } else {
      std::string joined = lines[at];
      for (std::size_t line = at + 1; line < end; ++line)
        joined += " " + lines[line].substr(lines[line].find_first_not_of(' '));
      AppendWrapped(joined, columns, out);
      out += "\n";
    }
    at = end;
  }
  out.pop_back();  // the line end after the last line, which the text did not have
  return out;
}

void ValueWords::Remember(const CLI::Option* option, const std::string& needs) {
  const std::string name = option->get_name();
  needs_[name] = needs;
  for (const std::string& shortName : option->get_snames()) names_["-" + shortName] = name;
  for (const std::string& longName : option->get_lnames()) names_["--" + longName] = name;
}

void ValueWords::Number(CLI::Option* option, std::uint32_t min, std::uint32_t max, const std::string& needs) {
  const std::string name = option->get_name();
  Remember(option, needs);
  option->check(CLI::Validator(
      [this, name, min, max, needs](std::string& value) -> std::string {
        std::uint32_t number = 0;
        const char* end = value.data() + value.size();
        const auto [at, failure] = std::from_chars(value.data(), end, number);
        if (value.empty() || failure != std::errc{} || at != end || number < min || number > max) {
          rejected_ = name + " needs " + needs + "; " + utf8::Quoted(value, 64) + " is not one";
          return rejected_;
        }
        return {};
      },
      ""));
}

void ValueWords::Text(CLI::Option* option, const std::string& needs) { Remember(option, needs); }

std::vector<std::string> OptionNames(const CLI::App& app) {
  std::vector<std::string> names;
  const auto add = [&names](const CLI::App& command) {
    for (const CLI::Option* option : command.get_options()) {
      for (const std::string& name : option->get_snames()) names.push_back("-" + name);
      for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    }
  };
  add(app);
  for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) add(*command);
  return names;
}

std::string ValueWords::Misused(const std::vector<std::string>& arguments,
                                const std::vector<std::string>& optionNames) const {
  std::map<std::string, int> given;
  for (std::size_t at = 0; at < arguments.size() && arguments[at] != "--"; ++at) {
    const std::string& argument = arguments[at];
    const auto option = names_.find(argument.substr(0, argument.find('=')));
    if (option == names_.end()) continue;
    const std::string& name = option->second;
    if (++given[name] == 2) return name + " is given twice";
    if (argument.find('=') != std::string::npos || at + 1 >= arguments.size()) continue;
    const std::string& next = arguments[at + 1];
    const std::string nextName = next.substr(0, next.find('='));
    if (std::find(optionNames.begin(), optionNames.end(), nextName) != optionNames.end()) {
      return name + " needs " + needs_.at(name) + "; " + utf8::Quoted(next, 64) +
             " is an option (a value that begins with - is written " + name + "=VALUE)";
    }
  }
  return {};
}

std::string ValueWords::Of(const CLI::ParseError& error) const {
  if (dynamic_cast<const CLI::ValidationError*>(&error) && !rejected_.empty()) return rejected_;
  if (!dynamic_cast<const CLI::ArgumentMismatch*>(&error) && !dynamic_cast<const CLI::ConversionError*>(&error)) {
    return {};
  }
  // The parser's message names the option first ("--device: 1 required UINT missing"), or after
  // "Could not convert: " for a flag given a value that is no truth value ("--json=abc").
  std::string message = error.what();
  if (const std::string convert = "Could not convert: "; message.starts_with(convert)) {
    message.erase(0, convert.size());
  }
  const std::string name = message.substr(0, message.find_first_of(": "));
  if (!name.starts_with("-")) return {};
  const auto needs = needs_.find(name);
  return needs == needs_.end() ? name + " takes no value" : name + " needs " + needs->second;
}

}  // namespace usage
