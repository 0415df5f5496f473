#pragma once

// Single-dash word options: "-name", "-name=value", "-name value" ("--" works as a prefix
// too, and alone ends the options). Boolean options never take the next argument but
// accept "-b=true"/"-b=false". Parsing stops at the first argument that is not an option.

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace vardel::command {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // The returned pointers stay valid for the life of the set.
  const bool* Bool(const std::string& name, bool def, const std::string& usage);
  const std::string* String(const std::string& name, const std::string& def,
                            const std::string& usage);
  // `name` stands for the defined option `target`, and is not listed in the usage (the
  // "--version" every tool answers).
  void Alias(const std::string& name, const std::string& target);

  // kHelp after "-h"/"-help", kError for an undefined option, a missing value or a bad
  // boolean; both have written the usage listing (and the error line) to `err`.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& err);

  // Whether the command line gave the option (its value may still equal the default).
  bool IsSet(const std::string& name) const;

  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }

  // One entry per option, sorted by name.
  void PrintDefaults(std::ostream& err) const;
  // "Usage of PROGRAM:" followed by the entries.
  void Usage(std::ostream& err) const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string def;
    bool is_bool = false;
    bool bool_value = false;
    std::string string_value;
    bool set = false;
  };

  // One argument; false when parsing should stop.
  bool ParseOne(const std::vector<std::string>& args, size_t* index, std::ostream& err,
                Outcome* outcome);
  Outcome Fail(const std::string& message, std::ostream& err) const;

  std::string program_;
  std::map<std::string, Flag> flags_;  // sorted by name; node addresses are stable
  std::map<std::string, std::string> aliases_;
  std::vector<std::string> rest_;
};

// Boolean words: 1 t T TRUE true True and 0 f F FALSE false False.
bool ParseBoolWord(const std::string& text, bool* out);

}  // namespace vardel::command
