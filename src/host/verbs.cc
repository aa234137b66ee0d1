/*
 * Keeps the command line's verbs in one table and derives from it the recognition of a verb, the
 * usage texts and the parsing of arguments, so these follow the table together. A verb's run
 * starts with parse_verb_args, which either fills a VerbArgs or yields an exit status;
 * enter_verb_dirs then turns the configuration argument into the process-wide host directories.
 * The functions that read the configuration path from host_dirs() rely on that order.
 * check_config_main shows the whole sequence, while print_config_notes gives the same findings as
 * side notes for another verb.
 */
#include "host/verbs.h"

#include <CLI/CLI.hpp>
#include <cstdio>

#include "base/dirs.h"
#include "base/text.h"
#include "config/check.h"
#include "host/entry.h"
#include "platform/platform.h"

namespace qn {
namespace {

// One row describes one verb. The texts are fragments that verb_usage joins, so their endings
// matter: about must bring its own final newline, and exits must have no closing period because ",
// 2 usage error." is appended to it.
struct Verb {
  const char* word;
  // Read in three places that have to agree: the synopsis, the required positional in
  // parse_verb_args, and the hint about naming another configuration.
  bool takes_name;
  const char* summary;  // one line for the program's usage
  const char* about;    // what --help adds, each line ending in a newline
  const char* exits;    // the exit statuses
};

constexpr char kConfigHelp[] =
    "  config path   the configuration file (default: quill_nest.cfg beside the program;\n"
    "                without one there, the installed service's)\n";

// The order of the rows is the order in which usage_text prints the verbs. A new row is recognised
// and listed without further changes here, and it accepts a configuration path unless takes_config
// excludes it.
constexpr Verb kVerbs[] = {
    {"add-phone", true, "pair a phone: add its section with a new id and key, and print them",
     "Adds a [phone NAME] section with a new id and key and prints what to enter in the\n"
     "phone's app; writes a new configuration with the defaults when there is none.\n"
     "  NAME          1 to 63 of A-Z a-z 0-9 _ -\n",
     "0 paired, 1 refused or failed"},
    {"remove-phone", true, "remove a phone's section; its received files and list stay",
     "Removes the [phone NAME] section and nothing else; the phone is refused from its next\n"
     "connection on. Its received files and its received list stay.\n"
     "  NAME          the phone's name as in its section\n",
     "0 removed, 1 no such phone or failed"},
    {"rekey-phone", true, "give a phone a new key (same id) and print it, for a lost phone",
     "Replaces the key of the [phone NAME] section with a new one and prints it once; the\n"
     "old key is refused from the next connection on.\n"
     "  NAME          the phone's name as in its section\n",
     "0 done, 1 no such phone or failed"},
    {"list-phones", false, "list the phones: name, id, folder, last connection, files received",
     "Lists every phone the server takes: name, id, folder, last connection (from the log)\n"
     "and the number of files received. Never a key.\n",
     "0 listed, 1 the configuration cannot be read"},
    {"check-config", false, "report what the server ignores or reads differently than it looks",
     "Reads the configuration as the server does and prints, one line each with its line\n"
     "number, everything the server ignores or reads differently than it looks.\n",
     "0 nothing to report, 1 something reported or the file cannot be read"},
    {"rebuild-list", true, "rebuild a phone's received list from its folder (or --all)",
     "Adds to the phone's received list a key for each file its folder holds under its own\n"
     "name, so the phone is not asked for them again; see 'quill_nest rebuild-list --help'.\n",
     "0 done, 1 no such phone or a list cannot be written"},
    {"install-service", false, "register the service with this configuration and open the port",
     "Registers (or updates) the service quill_nest to run with this configuration and opens\n"
     "its port in the firewall.\n",
     "0 registered, 1 failed"},
    {"allow-public", false, "let phones in on networks Windows treats as Public too",
     "Adds firewall rules of the public profile for the port of this configuration, for\n"
     "phones of the local subnet only, as the setup's checkbox and the tray's menu do;\n"
     "uninstall-service removes them with the others. Needs an administrator.\n",
     "0 allowed, 1 failed"},
    {"stop-service", false, "stop the service (before the program is replaced)",
     "Stops the service quill_nest and waits until it has stopped.\n", "0 stopped, 1 failed"},
    {"uninstall-service", false, "stop and remove the service",
     "Stops the service quill_nest and removes its registration.\n", "0 removed, 1 failed"},
};

// Compares whole words, case included, so "add" does not match "add-phone". The pointer leads into
// the constant table and stays valid for the whole run; null means no such verb.
const Verb* find_verb(std::string_view word) {
  for (const Verb& v : kVerbs) {
    if (word == v.word) return &v;
  }
  return nullptr;
}

// Exclusion by word: a verb not named here gets the config argument in its synopsis, help and
// parser alike.
bool takes_config(const Verb& v) {
  return std::string_view(v.word) != "stop-service" &&
         std::string_view(v.word) != "uninstall-service";
}

// The pieces stand in the order in which parse_verb_args adds its positionals, NAME before the
// path. usage_text cuts the leading "quill_nest " off again, so that prefix must stay the same in
// both.
std::string synopsis(const Verb& v) {
  std::string s = "quill_nest ";
  s += v.word;
  if (v.takes_name) s += " NAME";
  if (takes_config(v)) s += " [config path]";
  return s;
}

}  // namespace

bool is_verb(std::string_view word) { return find_verb(word) != nullptr; }

std::string usage_text() {
  std::string s =
      "usage: quill_nest [console] [config path] | VERB ... | --help | --version\n"
      "Run modes:\n"
      "  quill_nest [service [config path]]      as the service (the service manager starts it "
      "so)\n"
      "  quill_nest console [config path]        in this window, showing the log; Ctrl+C stops\n"
      "Verbs (quill_nest VERB --help tells more):\n";
  for (const Verb& v : kVerbs) {
    std::string line = "  " + synopsis(v).substr(std::string_view("quill_nest ").size());
    // Summaries start at column 42, in line with the hand-spaced texts around them. "  add-phone
    // NAME [config path]" has 30 characters and gets 12 blanks; a line of 42 or more would still
    // get one blank before its summary.
    line.resize(std::max<std::size_t>(line.size() + 1, 42), ' ');
    s += line;
    s += v.summary;
    s += '\n';
  }
  s += "Options:\n"
       "  -h, --help                              print this text\n"
       "  --version                               print the version\n"
       "The config path defaults to quill_nest.cfg beside the program; a verb, when there is\n"
       "none, takes the installed service's.\n"
       "Exit status: 0 done, 1 failed (or, for check-config, something found), 2 usage error;\n"
       "outside the service manager the service mode prints a hint and exits 1.\n";
  return s;
}

std::string verb_usage(std::string_view verb) {
  const Verb* v = find_verb(verb);
  // An unknown word gets the program's whole usage instead of an empty text.
  if (!v) return usage_text();
  std::string s = "usage: " + synopsis(*v) + "\n";
  s += v->about;
  if (takes_config(*v)) s += kConfigHelp;
  s += "  -h, --help    print this text\n";
  s += "Exit status: ";
  s += v->exits;
  s += ", 2 usage error.\n";
  return s;
}

// The table row decides which positionals exist. For "add-phone phone1 my.cfg" the parser receives
// {my.cfg, phone1}, the verb itself left out, and fills NAME with phone1 and config with my.cfg.
std::optional<int> parse_verb_args(const std::vector<std::string>& args, VerbArgs& out) {
  const Verb* v = args.empty() ? nullptr : find_verb(args[0]);
  // Tested before args[0] is used again, and covers an empty command line too. This is the one
  // usage error that prints no line here.
  if (!v) return 2;
  CLI::App app;
  app.set_help_flag("-h,--help");
  std::string config;
  CLI::Option* config_opt = nullptr;
  if (v->takes_name) app.add_option("NAME", out.name)->required();
  // config_opt stays null for a verb without a configuration, so a path given to stop-service
  // counts as a surplus argument and ends in status 2.
  if (takes_config(*v)) config_opt = app.add_option("config", config);
  // An argument beyond the last one a verb takes is refused: a path with a blank that was
  // not quoted would otherwise name a file the person did not mean.
  // CLI11 takes the arguments last first.
  std::vector<std::string> rest(args.rbegin(), args.rend() - 1);
  // CLI11 reports help by an exception derived from ParseError, so CallForHelp must be caught
  // first; in the other order --help would end as a usage error.
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    std::fputs(verb_usage(v->word).c_str(), stdout);
    std::fflush(stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "quill_nest %s: %s (usage: %s); see 'quill_nest %s --help'\n", v->word,
                 e.what(), synopsis(*v).c_str(), v->word);
    return 2;
  }
  // The count tells a path that was given from one left out, so config_arg stays empty in the
  // second case and enter_verb_dirs can choose the default.
  if (config_opt && config_opt->count() > 0) out.config_arg = config;
  return std::nullopt;
}

std::string other_config_hint(std::string_view verb) {
  std::string s = "; name the configuration file: quill_nest ";
  s += verb;
  const Verb* v = find_verb(verb);
  if (v && v->takes_name) s += " NAME";
  // Appended directly to " NAME", giving "quill_nest rebuild-list NAME|--all PATH".
  if (verb == "rebuild-list") s += "|--all";
  s += " PATH";
  return s;
}

bool enter_verb_dirs(std::string_view verb, const std::optional<std::string>& config_arg) {
  const Platform& p = platform();
  std::optional<std::string> exe = p.sys->sys_exe_path();
  std::optional<HostDirs> dirs;
  // The optional is handed on as it is, so an absent path stays distinct from a given one. A
  // failure to get the program's own path ends in the same message as a refused configuration
  // path.
  if (exe) dirs = derive_verb_dirs(*exe, config_arg);
  if (!dirs) {
    const std::string v(verb);
    std::fprintf(stderr,
                 "quill_nest %s: the configuration path is too long, has no folder, or cannot "
                 "be made absolute\n",
                 v.c_str());
    return false;
  }
  // Reached only with complete directories; on failure the host directories are left as they were.
  set_host_dirs(std::move(*dirs));
  return true;
}

// Call it after enter_verb_dirs, since the path shown comes from host_dirs(). The notes go to
// standard error, which keeps them apart from what the verb prints on standard output.
void print_config_notes(std::string_view verb) {
  const std::optional<std::vector<ConfigFinding>> found = check_config_file();
  if (!found) return;
  const std::string v(verb);
  for (const ConfigFinding& f : *found) {
    std::fprintf(stderr, "quill_nest %s: note: %s\n", v.c_str(),
                 finding_line(host_dirs().config_path, f).c_str());
  }
  // The pointer to check-config is printed once after all notes, and not at all when there were
  // none.
  if (!found->empty()) {
    std::fprintf(stderr, "quill_nest %s: note: 'quill_nest check-config' checks it again\n",
                 v.c_str());
  }
}

int check_config_main(const std::vector<std::string>& args) {
  VerbArgs va;
  // Tests whether a status is present, not its value: the 0 returned after --help must end the
  // verb as well.
  if (std::optional<int> done = parse_verb_args(args, va)) return *done;
  if (!enter_verb_dirs("check-config", va.config_arg)) return 1;
  const std::string& path = host_dirs().config_path;
  const std::optional<std::vector<ConfigFinding>> found = check_config_file();
  // No result means the file could not be read, while an empty list means it was read and nothing
  // was found. Both cases must stay apart, as they give 1 and 0.
  if (!found) {
    std::fprintf(stderr, "quill_nest check-config: cannot read %s; the server waits for it%s\n",
                 shown_text(path).c_str(), other_config_hint("check-config").c_str());
    return 1;
  }
  for (const ConfigFinding& f : *found) std::printf("%s\n", finding_line(path, f).c_str());
  if (found->empty()) std::printf("%s: nothing to report\n", shown_text(path).c_str());
  std::fflush(stdout);
  return found->empty() ? 0 : 1;
}

}  // namespace qn
