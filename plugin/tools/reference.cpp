/*
 * Turns the prose and the command table into one Markdown text, together with a list of the places
 * where they disagree. Generate first cuts the prose into pieces, each with free text and perhaps
 * one command section, then reads the facts of every section and only then writes. That order is
 * needed because an index may stand ahead of the sections it summarises. A disagreement never
 * stops the work: it adds a line to the problem list, and the caller decides whether the text is
 * still used.
 */
#include "tools/reference.h"

#include <map>
#include <set>
#include <sstream>

#include "entry/command_table.h"

namespace uvo::reference {
namespace {

// How a 4D method's code names each host type.
std::string_view TypeName(ParamType type) {
  switch (type) {
    case ParamType::Longint: return "Longint";
    case ParamType::Integer: return "Integer";
    case ParamType::Boolean: return "Boolean";
    case ParamType::Time: return "Time";
    case ParamType::Date: return "Date";
    case ParamType::Text: return "Text";
    case ParamType::Blob: return "BLOB";
    case ParamType::Picture: return "Picture";
    case ParamType::LongintArray: return "Array Longint";
    case ParamType::IntegerArray: return "Array Integer";
    case ParamType::TextArray: return "Array Text";
    case ParamType::RealArray: return "Array Real";
    case ParamType::NumberArray: return "Array Longint or Array Integer";
    case ParamType::End: break;
  }
  // Reached for End and for a value outside the list. With no default case, a compiler can warn
  // when a new type is left out of the switch.
  return "?";
}

// None gives an empty name; SignatureOf and WriteParameterTable test for None first, so they never
// print it.
std::string_view ResultName(ResultType result) {
  switch (result) {
    case ResultType::Longint: return "Longint";
    case ResultType::Text: return "Text";
    case ResultType::Blob: return "BLOB";
    case ResultType::Picture: return "Picture";
    case ResultType::None: break;
  }
  return "";
}

// The 4D documentation's arrows: given to the command, given back, both.
std::string_view Arrow(Direction direction) {
  switch (direction) {
    case Direction::In: return "→";
    case Direction::Out: return "←";
    case Direction::InOut: return "↔";
  }
  return "";
}

std::string_view DirectionPrefix(Direction direction) {
  switch (direction) {
    case Direction::In: return "";
    case Direction::Out: return "out ";
    case Direction::InOut: return "in/out ";
  }
  return "";
}

// The whole name must match, case included. Null means the table has no such command, which
// Generate reports.
const CommandSpec* FindByName(std::string_view name) {
  for (const auto& c : CommandTable()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// Parameters are joined with "; ", and one that is not plain input gets its direction in front, as
// in "UVO_Name (key : Longint; out value : Text) : Longint". A command without parameters still
// shows "()", and one without a result ends there.
std::string SignatureOf(const CommandSpec& c) {
  std::string s = std::string(c.name) + " (";
  for (int i = 0; i < c.ParameterCount(); ++i) {
    const auto& p = c.parameters[static_cast<std::size_t>(i)];
    if (i > 0) s += "; ";
    s += std::string(DirectionPrefix(p.direction)) + p.name + " : " + std::string(TypeName(p.type));
  }
  s += ")";
  if (c.result != ResultType::None) s += " : " + std::string(ResultName(c.result));
  return s;
}

// A final newline adds no empty last line, but blank lines between others are kept: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// substr stops at the end of s, so a line shorter than the prefix compares unequal instead of
// being read past its end.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The command a "### UVO_Name" line starts, or an empty view.
std::string_view CommandHeading(std::string_view line) {
  if (!StartsWith(line, "### UVO_")) return {};
  // Drops the four characters "### " and keeps "UVO_Name". The result is a view into the line, so
  // it must not outlive it.
  return line.substr(4);
}

// The Markdown anchor GitHub gives a heading made of a command name.
std::string Anchor(std::string_view name) {
  std::string a;
  for (char ch : name) a += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  return a;
}

// One command's section while it is read from the prose.
struct Section {
  // Null when the heading names no command of the table. ReadFacts and WriteSection dereference
  // it, so test it before calling them.
  const CommandSpec* command = nullptr;
  std::vector<std::string> lines;  // prose lines after the heading
};

// What a section's prose says of its command.
struct ProseFacts {
  std::string summary;
  std::map<std::string, std::string> params;
  std::string result;
  // Tells a bare "@result" from none at all, so that a command without a result is reported even
  // when the directive has no text.
  bool hasResult = false;
};

ProseFacts ReadFacts(const Section& s, std::vector<std::string>& problems) {
  ProseFacts facts;
  const std::string name = s.command->name;
  std::size_t i = 0;
  while (i < s.lines.size() && s.lines[i].empty()) ++i;
  // Only the first line that is not blank is the summary. A second line of the same paragraph
  // reaches the section but not the index.
  if (i < s.lines.size() && !StartsWith(s.lines[i], "@")) facts.summary = s.lines[i];
  if (facts.summary.empty()) problems.push_back(name + ": no summary line after the heading");
  std::set<std::string> known;
  for (int p = 0; p < s.command->ParameterCount(); ++p) known.insert(s.command->parameters[static_cast<std::size_t>(p)].name);
  for (const auto& line : s.lines) {
    if (StartsWith(line, "@param ")) {
      const std::string rest = line.substr(7);
      // For "@param key The queue's key" the space is at 3, giving the name "key" and the text
      // "The queue's key". With no space, the whole rest is the name and the text is empty.
      const std::size_t space = rest.find(' ');
      const std::string param = rest.substr(0, space);
      const std::string text = space == std::string::npos ? "" : rest.substr(space + 1);
      if (!known.count(param)) {
        problems.push_back(name + ": @param " + param + " names no parameter of the command table");
      } else if (facts.params.count(param)) {
        problems.push_back(name + ": @param " + param + " given twice");
      } else if (text.empty()) {
        problems.push_back(name + ": @param " + param + " says nothing");
      }
      // Stored even after a problem: the last of two lines wins, and an empty one is not reported
      // again as missing. An unknown name never reaches the table, which is looked up by the
      // command's own parameters.
      facts.params[param] = text;
    } else if (StartsWith(line, "@result")) {
      facts.hasResult = true;
      facts.result = line.size() > 8 ? line.substr(8) : "";
    } else if (StartsWith(line, "@") && line != "@index") {
      problems.push_back(name + ": unknown directive " + line);
    }
  }
  for (const auto& p : known) {
    if (!facts.params.count(p)) problems.push_back(name + ": parameter " + p + " has no @param line");
  }
  if (s.command->result != ResultType::None && (!facts.hasResult || facts.result.empty())) {
    problems.push_back(name + ": the command has a result and no @result line");
  }
  if (s.command->result == ResultType::None && facts.hasResult) {
    problems.push_back(name + ": @result given, but the command has no result");
  }
  return facts;
}

// A table cell: a "|" of the prose must not end the cell.
std::string CellText(const std::string& text) {
  std::string cell;
  for (char ch : text) {
    if (ch == '|') cell += '\\';
    cell += ch;
  }
  return cell;
}

// Rows follow the command table's order, not that of the prose. A parameter without a description
// keeps its row with an empty cell.
void WriteParameterTable(std::ostringstream& out, const CommandSpec& c, const ProseFacts& facts) {
  out << "| Parameter | Type | | Description |\n|---|---|---|---|\n";
  for (int i = 0; i < c.ParameterCount(); ++i) {
    const auto& p = c.parameters[static_cast<std::size_t>(i)];
    const auto it = facts.params.find(p.name);
    out << "| " << p.name << " | " << TypeName(p.type) << " | " << Arrow(p.direction) << " | "
        << (it == facts.params.end() ? std::string() : CellText(it->second)) << " |\n";
  }
  if (c.result != ResultType::None) {
    out << "| Function result | " << ResultName(c.result) << " | ← | " << CellText(facts.result) << " |\n";
  }
}

void WriteSection(std::ostringstream& out, const Section& s, const ProseFacts& facts) {
  const CommandSpec& c = *s.command;
  out << "### " << c.name << "\n\n```\n" << SignatureOf(c) << "\n```\n\n*Command " << c.number << ".*\n\n";
  bool tableWritten = false;
  bool noParameters = c.ParameterCount() == 0 && c.result == ResultType::None;
  std::size_t i = 0;
  while (i < s.lines.size() && s.lines[i].empty()) ++i;
  // The summary paragraph, then the rest with the table in place of the first
  // @param (or after the summary when the command has no parameters).
  for (; i < s.lines.size(); ++i) {
    const std::string& line = s.lines[i];
    // Directive lines are never copied. The first one puts the whole table in its place, and the
    // later ones vanish because their text is already in it.
    if (StartsWith(line, "@param ") || StartsWith(line, "@result")) {
      if (!tableWritten && !noParameters) {
        WriteParameterTable(out, c, facts);
        tableWritten = true;
      }
      continue;
    }
    out << line << '\n';
  }
}

std::string FirstSentence(const std::string& summary) {
  // "Opens a file. Gives 0 on failure." becomes "Opens a file."; without a period followed by a
  // space the whole summary is used.
  const std::size_t dot = summary.find(". ");
  return dot == std::string::npos ? summary : summary.substr(0, dot + 1);
}

}  // namespace

// An unknown number gives an empty string.
std::string Signature(int number) {
  const CommandSpec* c = FindCommand(number);
  return c ? SignatureOf(*c) : std::string();
}

Generated Generate(std::string_view prose) {
  Generated g;
  const auto lines = SplitLines(prose);

  // First pass: cut the prose into the text between sections and the sections.
  struct Piece {
    std::vector<std::string> text;  // free text before the section
    Section section;
  };
  // One piece exists from the start, so back() is valid and text ahead of the first heading has a
  // place.
  std::vector<Piece> pieces(1);
  std::set<std::string> seen;
  int lastNumberInGroup = 0;
  bool inSection = false;
  for (const auto& line : lines) {
    const std::string_view heading = CommandHeading(line);
    if (!heading.empty()) {
      const CommandSpec* c = FindByName(heading);
      if (!c) {
        g.problems.push_back(std::string(heading) + ": the prose names a command that is not in the command table");
      } else if (!seen.insert(c->name).second) {
        g.problems.push_back(std::string(heading) + ": two sections");
      } else if (c->number < lastNumberInGroup) {
        g.problems.push_back(std::string(heading) + ": out of number order in its group");
      }
      // Updated even after an order problem, so one misplaced section is reported once: 10, 30,
      // 20, 25 reports only 20.
      if (c) lastNumberInGroup = c->number;
      // Outside a section, the current piece holds just the free text before this heading, and the
      // section joins it. Inside one, its section is taken, so a new piece is needed.
      if (inSection) pieces.emplace_back();
      pieces.back().section.command = c;
      inSection = true;
      continue;
    }
    if (StartsWith(line, "## ")) {
      lastNumberInGroup = 0;
      if (inSection) {
        pieces.emplace_back();
        inSection = false;
      }
    }
    // Lines under an unknown command match neither branch and are dropped, so they cannot slip
    // into a neighbouring section.
    if (inSection && pieces.back().section.command) {
      pieces.back().section.lines.push_back(line);
    } else if (!inSection) {
      pieces.back().text.push_back(line);
    }
  }
  // Planned commands count too, since Built() is not asked here.
  for (const auto& c : CommandTable()) {
    if (!seen.count(c.name)) g.problems.push_back(std::string(c.name) + ": no prose for this command");
  }

  // Second pass: write, with each section's facts checked.
  std::map<int, std::pair<std::string, std::string>> index;  // number -> name, summary
  std::vector<ProseFacts> facts;
  for (const auto& piece : pieces) {
    // Pieces without a command get empty facts, so that facts[p] always belongs to pieces[p] in
    // the writing loop.
    facts.push_back(piece.section.command ? ReadFacts(piece.section, g.problems) : ProseFacts{});
    if (piece.section.command) {
      index[piece.section.command->number] = {piece.section.command->name, FirstSentence(facts.back().summary)};
    }
  }
  std::ostringstream out;
  out << "<!-- Made by uvo-reference from docs/command_prose.md and the command table "
         "(plugin/host/command_list.h). Edit those, then build the update-reference target. -->\n";
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    for (const auto& line : pieces[p].text) {
      if (line == "@index") {
        out << "| No. | Command | What it does |\n|---|---|---|\n";
        for (const auto& [number, entry] : index) {
          out << "| " << number << " | [" << entry.first << "](#" << Anchor(entry.first) << ") | "
              << CellText(entry.second) << " |\n";
        }
      } else {
        out << line << '\n';
      }
    }
    if (pieces[p].section.command) WriteSection(out, pieces[p].section, facts[p]);
  }
  g.text = out.str();
  return g;
}

}  // namespace uvo::reference
