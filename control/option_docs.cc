// Prints what the documents derive from orvaControl's option table, so that
// none of them is kept by hand:
//   orva_option_docs rows              one tab-separated line per row
//   orva_option_docs bash-completion   the bash completion script
//   orva_option_docs exit-statuses     status TAB meaning, one per line
//   orva_option_docs transport-messages  code TAB the line printed, for each
//                                      transport failure class with a hint
// With a second argument the text goes to that file instead of stdout.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "control/control_args.h"
#include "control/hints.h"
#include "control/result_codes.h"

namespace {

// Values offered after an option; the rest of the table offers none.
struct ValueWords {
  const char* option;
  const char* words;  // for compgen -W; empty: file names
};
constexpr ValueWords kValueWords[] = {
    {"DBType", "kra daemondata"},
    {"DataFile", ""},
    {"ControlPasswordFile", ""},
    {"AddUserPassFile", ""},
    {"DaemonProxyPassFile", ""},
};

std::string rows() {
  std::string out;
  for (const auto& o : optionTable()) {
    char line[512];
    snprintf(line, sizeof line, "%s\t%s\t%d\t%zu\t%zu\t%d\t%s\n", o.name, o.group,
             o.takesValue ? 1 : 0, o.minLen, o.maxLen, o.secret ? 1 : 0, o.usage);
    out += line;
  }
  return out;
}

std::string joined(bool (*pick)(const OptionInfo&), const char* sep) {
  std::string out;
  for (const auto& o : optionTable()) {
    if (!pick(o)) continue;
    if (!out.empty()) out += sep;
    out += "--";
    out += o.name;
  }
  return out;
}

bool isValueWordsRow(const OptionInfo& o) {
  for (const auto& v : kValueWords)
    if (std::string_view(v.option) == o.name) return true;
  return false;
}

// Returns an empty text when a row named in kValueWords has left the table.
std::string bashCompletion() {
  for (const auto& v : kValueWords) {
    bool found = false;
    for (const auto& o : optionTable()) found = found || (std::string_view(v.option) == o.name && o.takesValue);
    if (!found) {
      fprintf(stderr, "orva_option_docs: --%s is no longer a value option\n", v.option);
      return {};
    }
  }
  std::string s =
      "# bash completion for orvaControl -*- shell-script -*-\n"
      "# Generated from orvaControl's option table at build time; do not edit.\n\n"
      "_orvaControl()\n{\n"
      "    local cur prev words cword split\n"
      "    _init_completion -s || return\n\n"
      "    case $prev in\n";
  for (const auto& v : kValueWords) {
    s += std::string("        --") + v.option + ")\n";
    if (*v.words)
      s += std::string("            COMPREPLY=($(compgen -W '") + v.words + "' -- \"$cur\"))\n";
    else
      s += "            _filedir\n";
    s += "            return\n            ;;\n";
  }
  std::string secret = joined([](const OptionInfo& o) { return o.secret; }, "|");
  if (!secret.empty())
    s += "        " + secret + ")\n            # a password: nothing to offer\n            return\n            ;;\n";
  std::string other =
      joined([](const OptionInfo& o) { return o.takesValue && !o.secret && !isValueWordsRow(o); }, "|");
  if (!other.empty()) s += "        " + other + ")\n            return\n            ;;\n";
  s += "    esac\n"
       "    $split && return\n\n"
       "    COMPREPLY=($(compgen -W '" +
       joined([](const OptionInfo&) { return true; }, " ") +
       "' -- \"$cur\"))\n"
       "} &&\n"
       "    complete -F _orvaControl orvaControl\n\n"
       "# ex: filetype=sh\n";
  return s;
}

std::string exitStatuses() {
  std::string out;
  for (const auto& e : exitStatusTable())
    out += std::to_string(e.status) + "\t" + e.meaning + "\n";
  return out;
}

// The text printed on standard output for each code, without its line end
// (the -44xx texts carry one of their own).
std::string transportMessages() {
  std::string out;
  for (int32_t code : transportHintCodes()) {
    char* text = nullptr;
    resultMessage(code, &text, nullptr);
    std::string shown = text ? text : resultCodeText(code);
    free(text);
    while (!shown.empty() && shown.back() == '\n') shown.pop_back();
    out += std::to_string(code) + "\t" + shown + "\n";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fputs("usage: orva_option_docs rows|bash-completion|exit-statuses|transport-messages [OUTPUT]\n",
          stderr);
    return 2;
  }
  std::string text;
  if (strcmp(argv[1], "rows") == 0) {
    text = rows();
  } else if (strcmp(argv[1], "bash-completion") == 0) {
    text = bashCompletion();
    if (text.empty()) return 1;
  } else if (strcmp(argv[1], "exit-statuses") == 0) {
    text = exitStatuses();
  } else if (strcmp(argv[1], "transport-messages") == 0) {
    text = transportMessages();
  } else {
    fprintf(stderr, "orva_option_docs: unknown output %s\n", argv[1]);
    return 2;
  }
  FILE* f = argc == 3 ? fopen(argv[2], "w") : stdout;
  if (!f) {
    perror(argv[2]);
    return 1;
  }
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = (argc == 3 ? fclose(f) : fflush(f)) == 0 && ok;
  return ok ? 0 : 1;
}
