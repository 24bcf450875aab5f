/*
 * Tests the command-line layer of orvaControl against its fixed outputs: option parsing into
 * ControlArgs and its Dargs, the length, byte and digit rules of each option, the copying and
 * wiping of password values in argv, password files and standard input, the masking that dumps and
 * the start record use, and the walk before the parse. A parse that must end the process runs in a
 * forked child through inChild, whose standard error is read from a pipe and compared byte for
 * byte, usually as a message followed by kUsage. A parse that must succeed runs in the test
 * process and must return argc. Each test makes its own record with makeArgs, freed through the
 * Args deleter.
 */
#include "control/control_args.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "control/daemon_config.h"
#include "tests/file_text.h"
#include "tests/test_dir.h"

namespace {

// A writable argv like the one the process gets, program name first.
class Argv {
 public:
  // Delegates to the vector form, so both spellings build the same argument vector.
  Argv(std::initializer_list<std::string> args) : Argv(std::vector<std::string>(args)) {}
  // ptrs_ is filled only after store_ holds every string, because a later push_back could move the
  // strings and leave earlier pointers dangling. The parser and wipeSecretArguments then write
  // into store_'s own buffers, which is what visible and raw read back.
  explicit Argv(const std::vector<std::string>& args) {
    store_.emplace_back("orvaControl");
    for (const auto& a : args) store_.push_back(a);
    for (auto& s : store_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
  }
  // Counts the program name, so Argv{"--GetTZ"} gives 2; the trailing null pointer is not counted.
  int argc() const { return static_cast<int>(store_.size()); }
  char** argv() { return ptrs_.data(); }
  // The pointer itself, so a test can look at bytes past the first NUL that a wipe leaves.
  const char* raw(int i) const { return ptrs_[i]; }
  // Text of argument i up to its first NUL, as /proc/PID/cmdline would show it.
  std::string visible(int i) const { return std::string(ptrs_[i]); }

 private:
  std::vector<std::string> store_;
  std::vector<char*> ptrs_;
};

// Lets Args release a record through freeControlArgs, which also accepts the null that a failed
// createControlArgs leaves.
struct ArgsDeleter {
  void operator()(ControlArgs* a) const { freeControlArgs(a); }
};
using Args = std::unique_ptr<ControlArgs, ArgsDeleter>;

// EXPECT rather than ASSERT, because an ASSERT cannot return a value; a failed creation is
// recorded and the null record is still returned.
Args makeArgs() {
  ControlArgs* a = nullptr;
  EXPECT_EQ(createControlArgs(&a), 0);
  return Args(a);
}

// Passes the Argv's own writable pointers, so any wiping the parse does shows up in v.
int parse(Argv& v, ControlArgs* a) { return parseControlArgs(v.argc(), v.argv(), a); }

// The whole usage text as printUsage writes it when standard error is no terminal, as in inChild's
// pipe. The terminal-only lines and the bytes unit of --ControlMaxLog therefore never appear here,
// and every spelling in it is compared byte for byte.
const char* const kUsage =
    "usage:\n"
    "\nDaemon Parameters\n"
    "\t\t--DaemonBackLog number\n"
    "\t\t--DaemonPort number\n"
    "\t\t--IOThMax number\n"
    "\t\t--IOThMin number\n"
    "\t --DaemonLogLevel level\n"
    "\t\t --DaemonMaxLog size [kb]\n"
    "\t\t --DaemonLogQLen length\n"
    "\t\t --DaemonProxyIP IP_Addr\n"
    "\t\t --DaemonProxyPass password\n"
    "\t\t --DaemonProxyPort Port_number\n"
    "\t\t--DaemonProxyUser username\n"
    "\t\t --WorkThMax number\n"
    "\t\t--WorkThM number\n"
    "\n\nControl Paramers\n"
    "\t\t --ControlLogLevel level\n"
    "\t\t --ControlMaxLog size [kb]\n"
    "\t\t --ControlLogQLen length\n"
    "\t\t--ControlUsername username\n"
    "\t\t--ControlPassword password\n"
    "\t\t--ControlDaemonIP IPAddr\n"
    "\n\nAction Paramers\n"
    "\t\t--AddUserName username\n"
    "\t\t--AddUserPass password\n"
    "\t\t--DBType kra | krl | ...\n"
    "\t\t--DataFile /path/to/datafile.csv\n"
    "\t\t--DBStart start date in epoch sec\n"
    "\t\t--DBEnd end date in epoch sec\n"
    "\n\nActions\n"
    "\t\t--ReadConfig\n"
    "\t\t--WriteConfig\n"
    "\t\t--AddUser\n"
    "\t\t--DeleteUser\n"
    "\t\t--GetDBInfo\n"
    "\t\t--ClearDB\n"
    "\t\t--UploadData\n"
    "\t\t--ExportDB\n"
    "\t\t--Login\n"
    "\t\t--GetDaemonTimeStamp\n"
    "\t\t--ListUsers\n"
    "\t\t--GetDaemonVersion\n"
    "\t\t--GetTZ\n"
    "\t\t--RunDiagnostics\n"
    "\t\t--help\n";

// Runs f in a child with standard error on a pipe; f is expected to end the
// process. Returns the exit status and what the child wrote.
struct ChildResult {
  // Stays -1 when the pipe cannot be made, so a caller's status check fails instead of passing by
  // chance.
  int status = -1;
  std::string err;
};
template <class F>
ChildResult inChild(F f) {
  ChildResult r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  // Flushes every stdio buffer before the fork, so text buffered in the parent is not written a
  // second time by the child.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Only the child's standard error goes to the pipe; its standard output stays as inherited.
    dup2(fds[1], 2);
    f();
    // Reached only when f returns instead of ending the process; 99 matches no status the tests
    // expect, and _exit leaves the inherited test framework state alone.
    _exit(99);
  }
  // The parent drops its write end, otherwise read would never see end of file and the loop below
  // would wait forever.
  close(fds[1]);
  char buf[4096];
  // Reads until the child's last copy of the write end closes, which happens when it exits.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) r.err.append(buf, n);
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  // A death by signal is reported as 128 plus the signal number, as a shell does: SIGABRT, 6,
  // gives 134, which no test expects.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// The Argv and the record are made inside the child, so nothing the parse changes reaches the
// parent.
ChildResult parseInChild(const std::vector<std::string>& args) {
  return inChild([&] {
    Argv v(args);
    Args a = makeArgs();
    parseControlArgs(v.argc(), v.argv(), a.get());
  });
}

TEST(PrintUsage, WritesTheExactTextAndExitsWithOne) {
  ChildResult r = inChild([] { printUsage(); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kUsage);
}

// Each case pairs an argument list with the exact text ahead of the usage text; --help ends with
// the bare usage even after other options and ahead of an action.
TEST(ParseControlArgs, HelpAndMalformedOptionsEndWithUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* before;  // expected text ahead of the usage text
  };
  // A wrong case of a real option name is refused, a lone "-" gets an empty name, a value given to
  // an action with "=" is an erroneous argument, and the misspelt password option is named without
  // its value.
  const Case cases[] = {
      {{"--help"}, ""},
      {{"--ControlUsername", "admin", "--help", "--GetTZ"}, ""},
      {{"--NoSuchOption"}, "orvaControl: invalid option: --NoSuchOption\nbad options\n"},
      {{"--controlusername", "admin"}, "orvaControl: invalid option: --controlusername\nbad options\n"},
      {{"-"}, "orvaControl: invalid option: \nbad options\n"},  // APR names nothing here
      {{"-x"}, "orvaControl: invalid option character: x\nbad options\n"},
      {{"--GetTZ=1"}, "orvaControl: erroneous argument: --GetTZ\nbad options\n"},
      {{"--ControlUsername"}, "orvaControl: missing argument: --ControlUsername\nbad options\n"},
      // A misspelt password option: its value is not echoed.
      {{"--ControlPasword=s3cret"}, "orvaControl: invalid option: --ControlPasword\nbad options\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ChildResult r = parseInChild(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(c.before) + kUsage);
  }
}

// For each option a value of exactly `accepted` characters must parse, and one more must end the
// process with the option's own message, which uses an internal name instead of the option's:
// DaemonLogLevel takes "111" and refuses "1111".
TEST(ParseControlArgs, LengthLimitsAcceptTheLimitAndRefuseOneMore) {
  struct Case {
    const char* option;
    size_t accepted;  // longest accepted length
    const char* message;
  };
  const Case cases[] = {
      {"DaemonBackLog", 10, "--DParamBackLog invalid value\n"},
      {"DaemonPort", 10, "--DParamDaemonPort invalid value\n"},
      {"IOThMax", 10, "--DParamIOThMax invalid value\n"},
      {"IOThMin", 10, "--DParamIOThMin invalid value\n"},
      {"DaemonLogLevel", 3, "--DParamLogLevel invalid value\n"},
      {"DaemonMaxLog", 10, "--DParamMaxLog invalid value\n"},
      {"DaemonLogQLen", 1000, "--DParamLogQLen invalid value\n"},
      {"DaemonProxyIP", 1024, "--DParamProxyIP invalid value\n"},
      {"DaemonProxyPass", 256, "--DParamProxyPass invalid value\n"},
      {"DaemonProxyPort", 10, "--DParamProxyPort invalid value\n"},
      {"DaemonProxyUser", 256, "--DParamProxyUser invalid value\n"},
      {"WorkThMax", 10, "--DParamWorkThMax invalid value\n"},
      {"WorkThMin", 10, "--DParamWorkThMin invalid value\n"},
      {"ControlLogLevel", 3, "--CParamLogLevel invalid value\n"},
      {"ControlMaxLog", 10, "--CParamMaxLog invalid value\n"},
      {"ControlLogQLen", 1000, "--CParamLogQLen invalid value\n"},
      {"ControlUsername", 256, "--CParamLoginUser invalid Username\n"},
      {"ControlPassword", 256, "--CParamLoginPass invalid password\n"},
      {"ControlDaemonIP", 256, "--CParamDaemonIP invalid IP Address\n"},
      {"AddUserName", 256, "--AddUserName invalid username\n"},
      {"AddUserPass", 256, "--AddUserPass invalid password\n"},
      {"DBType", 10, "--DBType invalid DB (kra | daemondata)\n"},
      {"DBStart", 10, "--DBStart invalid date\n"},
      {"DBEnd", 10, "--DBEnd invalid date\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    std::string opt = std::string("--") + c.option;
    // Digits only, so the numeric options also get a value they accept and only the length is
    // under test.
    Argv ok{opt, std::string(c.accepted, '1')};
    Args a = makeArgs();
    EXPECT_EQ(parse(ok, a.get()), ok.argc());
    // The refused value goes in the "=" form, so that form is shown to be checked against the same
    // limit.
    ChildResult r = parseInChild({opt + "=" + std::string(c.accepted + 1, '1')});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(c.message) + kUsage);
  }
}

// The five settings that go into the configuration file refuse each of the four texts with their
// usual message, while the other options keep whatever bytes they are given.
TEST(ParseControlArgs, SettingsRefuseBytesXmlCannotHold) {
  struct Case {
    const char* option;
    const char* message;
  };
  const Case options[] = {
      {"DaemonPort", "--DParamDaemonPort invalid value\n"},
      {"DaemonProxyIP", "--DParamProxyIP invalid value\n"},
      {"DaemonProxyPass", "--DParamProxyPass invalid value\n"},
      {"DaemonProxyPort", "--DParamProxyPort invalid value\n"},
      {"DaemonProxyUser", "--DParamProxyUser invalid value\n"},
  };
  for (const auto& o : options) {
    // The literal is split after \x01 because a hex escape takes every hex digit that follows;
    // written together, the b would become part of the escape.
    for (const char* bad : {"a\x01" "b", "\xff\xfe", "x\x0c", "\xed\xa0\x80"}) {
      SCOPED_TRACE(std::string(o.option) + " " + testing::PrintToString(std::string(bad)));
      ChildResult r = parseInChild({std::string("--") + o.option, bad});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, std::string(o.message) + kUsage);
    }
  }
  // Other texts stay as they were: a password of any bytes may still log in.
  Argv v{"--DaemonProxyPass", "p\xc3\xa4ssw\xc3\xb6rd\xe2\x82\xac", "--DaemonProxyUser", "tab\there",
         "--ControlPassword", "latin1 \xe4", "--AddUserName", "a\x01"};
  Args a = makeArgs();
  ASSERT_EQ(parse(v, a.get()), v.argc());
  EXPECT_STREQ(a->dargs->proxyPass, "p\xc3\xa4ssw\xc3\xb6rd\xe2\x82\xac");
  EXPECT_STREQ(a->dargs->proxyUser, "tab\there");
  EXPECT_STREQ(a->controlPassword, "latin1 \xe4");
}

TEST(ParseControlArgs, PortsAreDecimalDigits) {
  struct Case {
    const char* option;
    const char* message;
  };
  const Case options[] = {
      {"DaemonPort", "--DParamDaemonPort invalid value\n"},
      {"DaemonProxyPort", "--DParamProxyPort invalid value\n"},
  };
  for (const auto& o : options) {
    // A sign, a blank, a hex prefix or a letter anywhere refuses the port.
    for (const char* bad : {"abc", "80x", " 80", "-1", "+80", "0x50", "8 0"}) {
      SCOPED_TRACE(std::string(o.option) + " " + bad);
      ChildResult r = parseInChild({std::string("--") + o.option, bad});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, std::string(o.message) + kUsage);
    }
  }
  // A leading zero is accepted and kept, since ports are stored as the text given, not as numbers.
  Argv v{"--DaemonPort", "16700", "--DaemonProxyPort", "03128"};
  Args a = makeArgs();
  ASSERT_EQ(parse(v, a.get()), v.argc());
  EXPECT_STREQ(a->dargs->daemonPort, "16700");
  EXPECT_STREQ(a->dargs->proxyPort, "03128");
}

TEST(ParseControlArgs, DatesNeedNineOrTenCharacters) {
  // Lengths 8, 11 and 0 are refused; the accepted case below uses 9 and 10.
  for (size_t len : {8u, 11u, 0u}) {
    SCOPED_TRACE(len);
    ChildResult r = parseInChild({"--DBStart", std::string(len, '7')});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("--DBStart invalid date\n") + kUsage);
  }
  // "99999999zz" is ten characters, so the length rule passes it; only its leading digits give the
  // value 99999999.
  Argv v{"--DBStart", "123456789", "--DBEnd=99999999zz"};
  Args a = makeArgs();
  ASSERT_EQ(parse(v, a.get()), v.argc());
  EXPECT_EQ(a->dbStart, 123456789u);
  EXPECT_EQ(a->dbEnd, 99999999u);  // no check of the digits
}

TEST(ParseControlArgs, DataFileHasNoLimit) {
  // 5000 characters, far past every other option's limit, must be stored whole.
  Argv v{"--DataFile", std::string(5000, 'd')};
  Args a = makeArgs();
  ASSERT_EQ(parse(v, a.get()), v.argc());
  EXPECT_EQ(strlen(a->dataFile), 5000u);
}

TEST(ParseControlArgs, StoresValuesInBothFormsLastOneCounting) {
  // The first --ControlUsername is overridden by the second; "abc" for DaemonBackLog gives 0 and
  // "12x" for IOThMax gives 12, since numbers are taken from leading digits without refusal; "-1"
  // is taken as WorkThMin's value and not as an option.
  Argv v{"--ControlUsername", "first", "--ControlUsername=admin", "--DaemonBackLog", "abc",
         "--IOThMax=12x", "--WorkThMin", "-1", "--ControlLogLevel", "0", "--DaemonProxyUser",
         "proxy", "--DaemonPort=16800", "--ControlDaemonIP", "10.0.0.9", "--DBType", "kra",
         "--ListUsers", "--GetTZ", "--ControlMaxLog", "4096"};
  Args a = makeArgs();
  ASSERT_EQ(parse(v, a.get()), v.argc());
  EXPECT_STREQ(a->controlUsername, "admin");
  EXPECT_EQ(a->dargs->backlog, 0);
  EXPECT_EQ(a->dargs->ioMax, 12);
  EXPECT_EQ(a->dargs->workMin, -1);
  EXPECT_EQ(a->controlLogLevel, 0);
  EXPECT_EQ(a->controlMaxLog, 4096);
  EXPECT_STREQ(a->dargs->proxyUser, "proxy");
  EXPECT_STREQ(a->dargs->daemonPort, "16800");
  EXPECT_STREQ(a->controlDaemonIP, "10.0.0.9");
  EXPECT_STREQ(a->dbType, "kra");
  // Two actions are not refused: the later one, GetTZ, wins.
  EXPECT_EQ(a->action, ControlAction::GetTZ);
  // WriteConfig applies exactly the daemon settings this line gave.
  EXPECT_EQ(a->dargs->given, 1u << CONF_BACKLOG | 1u << CONF_IO_MAX | 1u << CONF_WORK_MIN |
                                 1u << CONF_PROXY_USER | 1u << CONF_DAEMON_PORT);
}

TEST(ParseControlArgs, DefaultsStandWithoutOptions) {
  Argv v{};
  Args a = makeArgs();
  // With no options the first argument not consumed is the one after the program name.
  ASSERT_EQ(parse(v, a.get()), 1);
  EXPECT_EQ(a->controlLogLevel, 2);
  EXPECT_EQ(a->controlLogQLen, 500);
  EXPECT_EQ(a->controlMaxLog, 20000000);
  EXPECT_STREQ(a->controlDaemonIP, "127.0.0.1");
  EXPECT_EQ(a->controlUsername, nullptr);
  EXPECT_EQ(a->action, ControlAction::None);
  EXPECT_EQ(a->dargs->given, 0u);
}

TEST(ParseControlArgs, StopsAtTheFirstWordOrAfterALoneDoubleDash) {
  struct Case {
    std::vector<std::string> args;
    int index;
  };
  // A stray word stops the parse at its own index, as with index 2 here; a lone "--" is consumed,
  // so "--GetTZ --" returns 3, equal to argc, while "-- --GetTZ" returns 2 and leaves GetTZ
  // unparsed.
  const Case cases[] = {
      {{"--GetTZ", "stray", "--ListUsers"}, 2},
      {{"stray"}, 1},
      {{"--GetTZ", "--"}, 3},
      {{"--", "--GetTZ"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    Argv v(c.args);
    Args a = makeArgs();
    EXPECT_EQ(parse(v, a.get()), c.index);
  }
}

// The passwords must land in the record intact while their bytes in argv become NUL; other
// arguments are left as they were.
TEST(ParseControlArgs, PasswordValuesAreCopiedThenWipedFromArgv) {
  Argv v{"--ControlPassword", "pw one", "--AddUserPass=pw2", "--DaemonProxyPass", "pw3",
         "--ControlUsername", "admin"};
  Args a = makeArgs();
  ASSERT_EQ(parse(v, a.get()), v.argc());
  EXPECT_STREQ(a->controlPassword, "pw one");
  EXPECT_STREQ(a->addUserPass, "pw2");
  EXPECT_STREQ(a->dargs->proxyPass, "pw3");
  // "pw one" is six bytes, all of them zeroed.
  EXPECT_EQ(v.visible(2), "");
  EXPECT_EQ(std::string(v.raw(2), 6), std::string(6, '\0'));
  // In the "=" form the option name and the "=" stay visible; only the 3 bytes of "pw2" after the
  // 14-character prefix are zeroed.
  EXPECT_EQ(v.visible(3), "--AddUserPass=");
  EXPECT_EQ(std::string(v.raw(3) + 14, 3), std::string(3, '\0'));
  EXPECT_EQ(v.visible(5), "");
  EXPECT_EQ(v.visible(7), "admin");
}

// Each password file option fills the option it stands for, as that one
// would be filled: the proxy password is a setting WriteConfig applies.
TEST(ParseControlArgs, PasswordFilesGiveThePasswordAndStayShown) {
  TestDir dir;
  std::string path = dir.path() + "/pw";
  // Two lines in the file: only the first is the password, without its newline, and its bytes and
  // markup characters are kept as written.
  writeFileText(path, "from file \xc3\xa4 <&>\nsecond line\n");
  chmod(path.c_str(), 0600);
  const char* const want = "from file \xc3\xa4 <&>";
  struct Case {
    const char* option;
    // Pointer to the member the option fills; the proxy password lives in dargs and has no such
    // member.
    char* ControlArgs::*field;  // null: dargs->proxyPass
  };
  const Case cases[] = {{"--ControlPasswordFile", &ControlArgs::controlPassword},
                        {"--AddUserPassFile", &ControlArgs::addUserPass},
                        {"--DaemonProxyPassFile", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    Argv v{"--ControlUsername", "admin", c.option, path, "--GetTZ"};
    Args a = makeArgs();
    // What the configuration file held is no second form of the password.
    a->dargs->proxyPass = strdup("from the configuration file");
    ASSERT_EQ(parse(v, a.get()), v.argc());
    EXPECT_STREQ(c.field ? a.get()->*c.field : a->dargs->proxyPass, want);
    // Only the proxy password is a daemon setting, so only its file sets a given bit.
    EXPECT_EQ(a->dargs->given, c.field ? 0u : 1u << CONF_PROXY_PASS);
    // The path is neither wiped nor masked.
    EXPECT_EQ(v.visible(4), path);  // a path is no secret
    EXPECT_EQ(maskedArguments(v.argc(), v.argv())[4], path);
  }
}

// Several "-" share standard input: one line each, the control password
// first, then the new user's, then the proxy's, whatever the command line's
// order; the lines after them are left unread.
TEST(ParseControlArgs, PasswordsFromStandardInputInTheirOrder) {
  const std::vector<std::vector<std::string>> lines = {
      {"--DaemonProxyPassFile", "-", "--AddUserPassFile=-", "--ControlPasswordFile", "-"},
      {"--ControlPasswordFile", "-", "--AddUserPassFile", "-", "--DaemonProxyPassFile", "-"},
      {"--AddUserPassFile", "-", "--DaemonProxyPassFile", "-", "--ControlPasswordFile=-"}};
  // Keeps the real standard input to put back at the end, since each case replaces it with a pipe.
  int saved = dup(STDIN_FILENO);
  for (const auto& line : lines) {
    SCOPED_TRACE(line[0]);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Four lines: after the three passwords only "not read\n", 9 bytes, may remain, which shows
    // nothing was read ahead past the third line.
    const std::string written = "control pw\nnew --user=pw\nproxy \xe2\x82\xac\nnot read\n";
    ASSERT_EQ(write(p[1], written.data(), written.size()), static_cast<ssize_t>(written.size()));
    close(p[1]);
    dup2(p[0], STDIN_FILENO);
    close(p[0]);
    // Each of the three orders must give the same assignment, since the reading order is fixed and
    // not the order on the line.
    Argv v(line);
    Args a = makeArgs();
    ASSERT_EQ(parse(v, a.get()), v.argc());
    EXPECT_STREQ(a->controlPassword, "control pw");
    EXPECT_STREQ(a->addUserPass, "new --user=pw");
    EXPECT_STREQ(a->dargs->proxyPass, "proxy \xe2\x82\xac");
    char rest[16] = {};
    EXPECT_EQ(read(STDIN_FILENO, rest, sizeof rest), 9);
  }
  // Two of them: the proxy's line is the second.
  int p[2];
  // With the new user's option absent, the proxy password takes the second line, "x".
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "c\nx\n", 4), 4);
  close(p[1]);
  dup2(p[0], STDIN_FILENO);
  close(p[0]);
  Argv v{"--DaemonProxyPassFile", "-", "--ControlPasswordFile", "-"};
  Args a = makeArgs();
  ASSERT_EQ(parse(v, a.get()), v.argc());
  EXPECT_STREQ(a->controlPassword, "c");
  EXPECT_STREQ(a->dargs->proxyPass, "x");
  dup2(saved, STDIN_FILENO);
  close(saved);
}

TEST(ParseControlArgs, PasswordFileRefusals) {
  // Each refused file is made with exactly one fault: wrong mode, a symbolic link, a FIFO, an
  // over-long line, a byte the settings refuse, or no file at all.
  TestDir dir;
  const std::string pw = dir.path() + "/pw", open644 = dir.path() + "/open", link = dir.path() + "/link",
                    fifo = dir.path() + "/fifo", longPw = dir.path() + "/long";
  writeFileText(pw, "s3cret\n");
  chmod(pw.c_str(), 0600);
  writeFileText(open644, "s3cret\n");
  chmod(open644.c_str(), 0644);
  writeFileText(longPw, std::string(257, 'p') + "\n");
  chmod(longPw.c_str(), 0600);
  const std::string ctrl = dir.path() + "/ctrl";  // a byte XML cannot hold
  writeFileText(ctrl, "a\x01" "b\n");
  chmod(ctrl.c_str(), 0600);
  // The link points at a valid 0600 file, yet it is refused with the system's symbolic-link error
  // text, so a link is not followed even to an acceptable file.
  ASSERT_EQ(symlink(pw.c_str(), link.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the whole of standard error
  };
  // File refusals print one prefixed line and no usage text; two forms of one password print the
  // conflict line and the usage text, whichever form comes first.
  const Case cases[] = {
      {{"--ControlPasswordFile", open644},
       "orvaControl: password file " + open644 +
           " is accessible by others (mode 0644); it must be readable by its owner only (chmod 600)\n"},
      {{"--ControlPasswordFile", link},
       "orvaControl: cannot open password file " + link + ": Too many levels of symbolic links\n"},
      // Refused without waiting for a writer.
      {{"--ControlPasswordFile", fifo}, "orvaControl: password file " + fifo + " is not a regular file\n"},
      {{"--ControlPasswordFile", longPw},
       "orvaControl: password file " + longPw + " must hold one line of 1 to 256 characters\n"},
      {{"--ControlPasswordFile", dir.path() + "/none"},
       "orvaControl: cannot open password file " + dir.path() + "/none: No such file or directory\n"},
      {{"--ControlPassword", "x", "--ControlPasswordFile", pw},
       std::string("--ControlPassword and --ControlPasswordFile exclude each other\n") + kUsage},
      {{"--ControlPasswordFile=" + pw, "--ControlPassword=x"},
       std::string("--ControlPassword and --ControlPasswordFile exclude each other\n") + kUsage},
      // The same rules for the other passwords, under the limits and texts
      // of the options they stand for.
      {{"--AddUserPassFile", open644},
       "orvaControl: password file " + open644 +
           " is accessible by others (mode 0644); it must be readable by its owner only (chmod 600)\n"},
      {{"--DaemonProxyPassFile", longPw},
       "orvaControl: password file " + longPw + " must hold one line of 1 to 256 characters\n"},
      {{"--AddUserPassFile", pw, "--AddUserPass", "x"},
       std::string("--AddUserPass and --AddUserPassFile exclude each other\n") + kUsage},
      {{"--DaemonProxyPass=x", "--DaemonProxyPassFile", pw},
       std::string("--DaemonProxyPass and --DaemonProxyPassFile exclude each other\n") + kUsage},
      // Both forms refused before anything is read: the missing file is not named.
      {{"--ControlPasswordFile", dir.path() + "/none", "--AddUserPass", "x", "--AddUserPassFile", pw},
       std::string("--AddUserPass and --AddUserPassFile exclude each other\n") + kUsage},
      {{"--DaemonProxyPassFile", ctrl}, std::string("--DParamProxyPass invalid value\n") + kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    ChildResult r = parseInChild(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // A line with a stray word is refused as such (by the caller) before
  // anything is read: the missing file is not looked at.
  Argv v{"--ControlPasswordFile", dir.path() + "/none", "stray"};
  Args a = makeArgs();
  EXPECT_EQ(parse(v, a.get()), 3);
  EXPECT_EQ(a->controlPassword, nullptr);
}

TEST(MaskedArguments, HidesPasswordValuesInEveryForm) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  const std::string m = kPasswordMask;
  // After the first "=" the whole rest is masked, "x=y" included; a word after a password option
  // is masked even when it is itself an option name; an empty "=" value is still masked; a
  // password option as the last argument masks nothing.
  const Case cases[] = {
      {{"orvaControl", "--ControlPassword", "secret", "--GetTZ"},
       {"orvaControl", "--ControlPassword", m, "--GetTZ"}},
      {{"orvaControl", "--ControlPassword=secret", "--AddUserPass=x=y"},
       {"orvaControl", "--ControlPassword=" + m, "--AddUserPass=" + m}},
      {{"orvaControl", "--DaemonProxyPass", "--ControlPassword"},
       {"orvaControl", "--DaemonProxyPass", m}},
      // Whatever the parse makes of it, the word after a password option's
      // name is masked: here the parser takes "--ControlPassword" for the
      // user name and leaves the password as a stray word.
      {{"orvaControl", "--ControlUsername", "--ControlPassword", "SECRET", "--Login"},
       {"orvaControl", "--ControlUsername", "--ControlPassword", m, "--Login"}},
      {{"orvaControl", "--DataFile", "--ControlPassword", "SECRET"},
       {"orvaControl", "--DataFile", "--ControlPassword", m}},
      {{"orvaControl", "--DataFile", "--DaemonProxyPass=SECRET"},
       {"orvaControl", "--DataFile", "--DaemonProxyPass=" + m}},
      // Past a stray word the parser stops, the masking does not.
      {{"orvaControl", "stray", "--ControlPassword", "secret"},
       {"orvaControl", "stray", "--ControlPassword", m}},
      {{"orvaControl", "--ControlPassword="}, {"orvaControl", "--ControlPassword=" + m}},
      {{"orvaControl", "--ControlPassword"}, {"orvaControl", "--ControlPassword"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in[1]);
    std::vector<const char*> p;
    for (const auto& s : c.in) p.push_back(s.c_str());
    EXPECT_EQ(maskedArguments(static_cast<int>(p.size()), p.data()), c.want);
  }
}

// Misspellings by extra or missing dashes, letter case, an underscore, swapped letters, dropped
// letters or a shortened name still hide their value, in both forms.
TEST(MaskedArguments, MisspeltPasswordOptionsHideTheirValuesToo) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  const std::string m = kPasswordMask;
  // The second group must stay shown: names of other options, however few letters they differ by,
  // names too far off, a lone "-", a word without dashes and a password file option, whose value
  // is a path.
  const Case cases[] = {
      {{"--ControlPasword=s1"}, {"--ControlPasword=" + m}},
      {{"--ControlPass", "s2"}, {"--ControlPass", m}},
      {{"-ControlPassword", "s3"}, {"-ControlPassword", m}},
      {{"-ControlPassword=s4"}, {"-ControlPassword=" + m}},
      {{"---ControlPassword=s5"}, {"---ControlPassword=" + m}},
      {{"--controlpassword", "s6"}, {"--controlpassword", m}},
      {{"--ControlPasswrod=s7"}, {"--ControlPasswrod=" + m}},  // two letters swapped
      {{"--ControlPasswd", "s8"}, {"--ControlPasswd", m}},      // two edits
      {{"--Control_Password=s8"}, {"--Control_Password=" + m}},
      {{"--AddUserPas=s9"}, {"--AddUserPas=" + m}},
      {{"--AddUserP", "s10"}, {"--AddUserP", m}},
      {{"--daemonproxypass", "s11"}, {"--daemonproxypass", m}},
      {{"--DaemonProxyPasss=s12"}, {"--DaemonProxyPasss=" + m}},
      // Other options' names, however close, and names too far off.
      {{"--DaemonProxyPort", "8080"}, {"--DaemonProxyPort", "8080"}},
      {{"--DaemonProxyUser=pu"}, {"--DaemonProxyUser=pu"}},
      {{"--AddUserName", "bob"}, {"--AddUserName", "bob"}},
      {{"--AddUser", "word"}, {"--AddUser", "word"}},
      {{"--ControlUsername", "admin"}, {"--ControlUsername", "admin"}},
      {{"--Control", "x"}, {"--Control", "x"}},
      {{"--ControlPw", "x"}, {"--ControlPw", "x"}},
      {{"--ControlPasswordFile=x"}, {"--ControlPasswordFile=x"}},
      {{"-", "x"}, {"-", "x"}},
      {{"ControlPassword", "x"}, {"ControlPassword", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in[0]);
    std::vector<const char*> p{"orvaControl"};
    for (const auto& s : c.in) p.push_back(s.c_str());
    std::vector<std::string> want{"orvaControl"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(maskedArguments(static_cast<int>(p.size()), p.data()), want);
    // The process list shows the same: the value wiped in place.
    std::vector<std::string> texts(p.begin(), p.end());
    std::vector<char*> raw;
    for (auto& t : texts) raw.push_back(t.data());
    wipeSecretArguments(static_cast<int>(raw.size()), raw.data());
    for (size_t i = 0; i < want.size(); ++i) {
      size_t masked = want[i].find(m);
      std::string shown = raw[i];  // up to the first NUL
      EXPECT_EQ(shown, masked == std::string::npos ? want[i] : want[i].substr(0, masked)) << i;
    }
  }
}

TEST(DumpParams, FramesEachMaskedArgumentOnItsLine) {
  // A stray word is dumped too; the dump masks and frames, it does not judge.
  const char* args[] = {"orvaControl", "--ControlPassword=secret", "stray"};
  testing::internal::CaptureStderr();
  dumpParams(3, args);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "============PARAM DUMP==============\norvaControl\n--ControlPassword=********\n"
            "stray\n============END==============\n");
}

TEST(CommandLineRecord, PrefixThenEachArgumentAndABlank) {
  // The program name is recorded as given, path and all, and a blank follows every argument
  // including the last.
  const char* args[] = {"/etc/orvantide/bin/orvaControl", "--AddUserPass", "secret", "--AddUser"};
  EXPECT_EQ(commandLineRecord(4, args),
            "\norvaControl started with: /etc/orvantide/bin/orvaControl --AddUserPass ******** "
            "--AddUser ");
}

}  // namespace

namespace {

// The walk before the parse finds --json and the last action wherever they
// stand, but never in an option's value.
TEST(ScanCommandLine, FindsJsonAndTheActionOutsideValues) {
  struct Case {
    std::vector<std::string> args;
    bool json;
    ControlAction action;
  };
  // A too-long DaemonPort value is still skipped as a value; "--json=yes" counts as --json; after
  // "--ControlPassword" the next word is its value, so "--json" there does not count, nor does
  // "--GetTZ" as DataFile's value; nothing after "--" counts, and neither do "-json" nor "json".
  const Case cases[] = {
      {{"--Bogus", "--json", "--WriteConfig"}, true, ControlAction::WriteConfig},
      {{"--DaemonPort", "123456789012", "--GetTZ", "stray", "--json"}, true, ControlAction::GetTZ},
      {{"--json=yes", "--ListUsers", "--GetTZ"}, true, ControlAction::GetTZ},
      {{"--ControlPassword", "--json", "--DataFile", "--GetTZ"}, false, ControlAction::None},
      {{"--GetTZ", "--", "--json"}, false, ControlAction::GetTZ},
      {{"-json", "json"}, false, ControlAction::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    Argv v(c.args);
    CommandLineScan s = scanCommandLine(v.argc(), v.argv());
    EXPECT_EQ(s.json, c.json);
    EXPECT_EQ(s.action, c.action);
  }
}

TEST(ParseControlArgs, ModifiersTakeNoValue) {
  // --json and --DryRun are flags: neither takes the next word, so --WriteConfig is still parsed
  // as the action.
  Argv v{"--json", "--WriteConfig", "--DryRun"};
  Args a = makeArgs();
  ASSERT_EQ(parse(v, a.get()), v.argc());
  EXPECT_TRUE(a->json);
  EXPECT_TRUE(a->dryRun);
  EXPECT_EQ(a->action, ControlAction::WriteConfig);
  Args none = makeArgs();
  Argv plain{"--WriteConfig"};
  ASSERT_EQ(parse(plain, none.get()), plain.argc());
  // Both modifiers default to false when absent.
  EXPECT_FALSE(none->json || none->dryRun);
}

TEST(SettingOptions, EveryOptionOfASettingWithItsField) {
  std::vector<std::string> names;
  // Every setting option must carry a field of the configuration, none negative.
  for (const auto& o : settingOptions()) {
    names.emplace_back(o.name);
    EXPECT_GE(o.field, 0);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"DaemonBackLog", "DaemonPort", "IOThMax", "IOThMin", "DaemonLogLevel",
                                             "DaemonMaxLog", "DaemonLogQLen", "DaemonProxyIP", "DaemonProxyPass",
                                             "DaemonProxyPort", "DaemonProxyUser", "WorkThMax", "WorkThMin"}));
  // Index 1 is DaemonPort in the expected list above, tying the table order to the field the
  // header names.
  EXPECT_EQ(settingOptions()[1].field, CONF_DAEMON_PORT);
}

}  // namespace
