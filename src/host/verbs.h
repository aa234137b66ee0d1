// The command line's verbs: their usage texts, their arguments, the directories they work
// in, and `quill_nest check-config`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

struct VerbArgs {
  std::string name;                       // NAME, for the verbs that take one
  std::optional<std::string> config_arg;  // the configuration path, as given
};

// True for the words that name a verb ("add-phone", ...), compared exactly.
bool is_verb(std::string_view word);

// The program's usage: every run mode, verb and option, one line each.
std::string usage_text();

// One verb's usage, for `quill_nest VERB --help`.
std::string verb_usage(std::string_view verb);

// Reads a verb's arguments; args is the whole command line after the program name,
// starting with the verb. Nothing when the verb is to run, with out filled; otherwise the
// exit status, after printing: 0 after --help (the verb's usage on standard output), 2 for
// a usage error (one line on standard error), also for an argument after the last one the
// verb takes.
std::optional<int> parse_verb_args(const std::vector<std::string>& args, VerbArgs& out);

// Fixes the host's directories for a verb from its configuration path (the server's
// default without one). False, after one line on standard error, when they cannot be had.
bool enter_verb_dirs(std::string_view verb, const std::optional<std::string>& config_arg);

// The end of a verb's line about a configuration it cannot read, saying how to name
// another: "; name the configuration file: quill_nest list-phones PATH".
std::string other_config_hint(std::string_view verb);

// What check-config would say of the configuration file, each finding as one note on
// standard error for the verb; nothing when the file cannot be read.
void print_config_notes(std::string_view verb);

// `quill_nest check-config [config path]`: prints every finding, one line each; 0 when
// there is none, 1 when there is one or the file cannot be read, 2 for a usage error.
int check_config_main(const std::vector<std::string>& args);

}  // namespace qn
