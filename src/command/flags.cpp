/*
 * Turns a command line into typed option values and leftover arguments. Options and aliases are
 * defined first, and each option's definition hands back a pointer that reads the default until
 * Parse overwrites the value behind it. Parse walks the arguments with one index, which ParseOne
 * moves past an option and its separate value. When ParseOne stops with the outcome still kOk, the
 * options simply ended.
 */
#include "command/flags.h"

#include <algorithm>
#include <cstdio>

namespace vardel::command {

namespace {

// Double-quoted with backslash escapes, for defaults in the usage listing.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up do not compare as below 0x20: UTF-8 text passes through,
  // while an escape byte comes out as \x1b.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

// The match is exact: "yes" or "tRUE" returns false, and *out is then left as it was.
bool ParseBoolWord(const std::string& text, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  const auto is_text = [&text](const char* w) { return text == w; };
  if (std::ranges::any_of(kTrue, is_text)) {
    *out = true;
    return true;
  }
  if (std::ranges::any_of(kFalse, is_text)) {
    *out = false;
    return true;
  }
  return false;
}

// The pointer leads into the map's node, which later insertions do not move. Defining a name again
// reuses that node and replaces its default.
const bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  Flag& f = flags_[name];
  f.name = name;
  f.usage = usage;
  f.def = def ? "true" : "false";
  f.is_bool = true;
  f.bool_value = def;
  return &f.bool_value;
}

const std::string* FlagSet::String(const std::string& name, const std::string& def,
                                   const std::string& usage) {
  Flag& f = flags_[name];
  f.name = name;
  f.usage = usage;
  f.def = def;
  f.is_bool = false;
  f.string_value = def;
  return &f.string_value;
}

// The target is looked up only during parsing, and one step deep: an alias of an alias is not
// followed.
void FlagSet::Alias(const std::string& name, const std::string& target) { aliases_[name] = target; }

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  rest_.clear();
  size_t i = 0;
  Outcome outcome = Outcome::kOk;
  while (i < args.size()) {
    if (!ParseOne(args, &i, err, &outcome)) break;
  }
  // With a boolean v, "-v x y" stops at index 1 and leaves x and y. After help or an error the
  // list stays empty.
  if (outcome == Outcome::kOk) rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return outcome;
}

bool FlagSet::ParseOne(const std::vector<std::string>& args, size_t* index, std::ostream& err,
                       Outcome* outcome) {
  const std::string& s = args[*index];
  if (s.size() < 2 || s[0] != '-') return false;  // first non-option argument
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options
      ++*index;
      return false;
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *outcome = Fail("bad flag syntax: " + s, err);
    return false;
  }
  // Moved on before the value is looked for, so that *index already points at a separate value.
  ++*index;

  bool has_value = false;
  std::string value;
  // Only the first '=' splits: for a string option a, "-a=b=c" gives "b=c", and "-a=" gives an
  // empty value without taking the next argument.
  if (size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }

  if (auto a = aliases_.find(name); a != aliases_.end()) name = a->second;
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only when no such option is defined, so a program's own -h wins.
    if (name == "help" || name == "h") {
      Usage(err);
      *outcome = Outcome::kHelp;
      return false;
    }
    *outcome = Fail("flag provided but not defined: -" + name, err);
    return false;
  }
  Flag& f = it->second;
  f.set = true;
  if (f.is_bool) {
    if (has_value) {
      bool b = false;
      if (!ParseBoolWord(value, &b)) {
        *outcome =
            Fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error", err);
        return false;
      }
      f.bool_value = b;
    } else {
      f.bool_value = true;
    }
    return true;
  }
  if (!has_value) {
    if (*index >= args.size()) {
      *outcome = Fail("flag needs an argument: -" + name, err);
      return false;
    }
    // Taken whatever it looks like: for a string option c, "-c -v" gives it the value "-v".
    value = args[*index];
    ++*index;
  }
  f.string_value = value;
  return true;
}

// Aliases are not resolved here: ask by the target's name.
bool FlagSet::IsSet(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

FlagSet::Outcome FlagSet::Fail(const std::string& message, std::ostream& err) const {
  err << message << "\n";
  Usage(err);
  return Outcome::kError;
}

void FlagSet::PrintDefaults(std::ostream& err) const {
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.is_bool) line += " string";
    // A short entry keeps its text on the same line.
    if (line.size() <= 4) {
      // Four characters is "  -v", a one-letter boolean; a string option is already longer through
      // its " string".
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (char c : f.usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (f.is_bool) {
      if (f.def != "false") line += " (default " + f.def + ")";
    } else if (!f.def.empty()) {
      line += " (default " + Quote(f.def) + ")";
    }
    err << line << "\n";
  }
}

void FlagSet::Usage(std::ostream& err) const {
  err << "Usage of " << program_ << ":\n";
  PrintDefaults(err);
}

}  // namespace vardel::command
