/*
 * Table-driven tests of the prompt's answer check and the command-line parser. Each table row is
 * one input and what is expected; SCOPED_TRACE puts that input into any failure message, so a
 * failing row can be told from the others. The parser cases cover plain words, the help and
 * version actions, refusals of unknown options, words after "--", and the forms and errors of
 * --password-file.
 */
#include "lan/tools/diagnostics/driver.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace sitediag {
namespace {

TEST(AnswerContinues, FirstOrSecondCharacterIsY) {
  struct Case { const char* answer; bool want; };
  // Only the first two characters are looked at. " y" and "ny" pass on their second character,
  // while "  y" has its 'y' third and fails. An empty string stops at the first character, so its
  // second is never read.
  const Case cases[] = {{"y\n", true},  {"Y\n", true},  {"yes\n", true}, {" y\n", true}, {"ny\n", true},
                        {"\n", false},  {"n\n", false}, {"N\n", false},  {"", false},    {"  y\n", false},
                        {"no\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(answerContinues(c.answer), c.want);
  }
}

TEST(ParseCommandLine, OptionsWordsAndRefusals) {
  using A = CommandLine::Action;
  // The advice every unknown-option refusal ends with, shared by the rows that expect one.
  const std::string dash = "; a password that starts with a dash goes after --: sitediag -- PASSWORD";
  // The refusal for an option that is not named. "-Secr3t!" fails the name check on '!', "-" is
  // too short, and "--x y" fails on its space.
  const std::string hidden = "sitediag: unknown option (not shown: it may be a password)" + dash;
  struct Case {
    std::vector<std::string_view> args;
    A action;
    std::vector<size_t> words;
    // An empty refusal or file means none is expected; file is also what decides whether
    // --password-file should count as given.
    std::string refusal = "";
    std::string file = "";
  };
  const Case cases[] = {
      {{}, A::Run, {}},
      {{"pw"}, A::Run, {0}},
      {{""}, A::Run, {0}},  // an empty password: as today, the daemon step is skipped
      {{"a", "b"}, A::Run, {0, 1}},
      {{"-h"}, A::Help, {}},
      {{"--help"}, A::Help, {}},
      {{"--version"}, A::Version, {}},
      {{"pw", "--help"}, A::Help, {0}},
      // Mistyped options are never the password.
      {{"-v"}, A::Refuse, {}, "sitediag: unknown option -v" + dash},
      {{"-V"}, A::Refuse, {}, "sitediag: unknown option -V" + dash},
      {{"--verison"}, A::Refuse, {}, "sitediag: unknown option --verison" + dash},
      {{"--pass=secret"}, A::Refuse, {}, "sitediag: unknown option --pass" + dash},
      {{"pw", "-v"}, A::Refuse, {0}, "sitediag: unknown option -v" + dash},
      {{"-v", "--help"}, A::Refuse, {}, "sitediag: unknown option -v" + dash},
      // What may be a password is not named.
      {{"-Secr3t!"}, A::Refuse, {}, hidden},
      {{"-"}, A::Refuse, {}, hidden},
      {{"--x y"}, A::Refuse, {}, hidden},
      // After --, every argument is a word.
      {{"--", "-Secr3t!"}, A::Run, {1}},
      {{"--", "--help"}, A::Run, {1}},
      {{"--"}, A::Run, {}},
      {{"--", "a", "--"}, A::Run, {1, 2}},
      // The password file.
      {{"--password-file", "/root/pw"}, A::Run, {}, "", "/root/pw"},
      {{"--password-file=/root/pw"}, A::Run, {}, "", "/root/pw"},
      {{"--password-file", "-"}, A::Run, {}, "", "-"},
      {{"--password-file", "--help"}, A::Run, {}, "", "--help"},  // the option's value, whatever it looks like
      {{"--password-file"}, A::Refuse, {}, "sitediag: --password-file needs a file name, or - for standard input"},
      {{"--password-file="}, A::Refuse, {}, "sitediag: --password-file needs a file name, or - for standard input"},
      {{"--password-file", "a", "--password-file", "b"}, A::Refuse, {}, "sitediag: --password-file is given twice"},
      {{"--password-file", "f", "pw"}, A::Refuse, {2},
       "sitediag: the password is given both by --password-file and as an argument; give it once"},
  };
  for (const auto& c : cases) {
    std::string trace;
    // Each argument is put in brackets so that empty arguments and arguments holding spaces stay
    // visible in the trace.
    for (auto a : c.args) trace += "[" + std::string(a) + "]";
    SCOPED_TRACE(trace);
    CommandLine cl = parseCommandLine(c.args);
    EXPECT_EQ(cl.action, c.action);
    // For a refusal only its text is compared. Words and the password path are not checked, so the
    // {0} in rows such as {"pw", "-v"} is never tested.
    if (c.action == A::Refuse) {
      EXPECT_EQ(cl.refusal, c.refusal);
      continue;
    }
    EXPECT_EQ(cl.words, c.words);
    // passwordFile must be true exactly when a path is expected.
    EXPECT_EQ(cl.passwordFile, !c.file.empty());
    EXPECT_EQ(cl.passwordPath, c.file);
  }
}

}  // namespace
}  // namespace sitediag
