/*
 * Tests the hint texts that orvaControl prints beside a failure: login hints, transport hints,
 * option hints, and the exit statuses it uses for itself. Each test calls a hint function with a
 * result code and the facts that the hint quotes, such as the file, user, address, port and trust
 * stores. Most tests look for substrings, while the option hints are compared whole. The login
 * cases make real paths in a TestDir, because the hint checks the file on disk. The last test
 * walks the known negative codes so that the program's own exit statuses never match a result
 * code's low byte.
 */
#include "control/hints.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/result_code.h"
#include "tests/test_dir.h"
#include "control/control_args.h"

namespace {

// Three different refusals must give one and the same text, so the hint never shows whether a user
// name exists. The text must still name the password file and point at both the user name and the
// password.
TEST(LoginHint, NeverTellsWhetherTheNameOrThePasswordWasWrong) {
  LoginFacts f{"/etc/orvantide/orvawd", "admin"};
  const std::string unknownUser = loginHint(RC_DAEMON_UNKNOWN_USER, f);
  EXPECT_EQ(loginHint(RC_DAEMON_BAD_PASSWORD, f), unknownUser);
  EXPECT_EQ(loginHint(RC_DAEMON_PASS_ENTRY, f), unknownUser);
  EXPECT_NE(unknownUser.find("/etc/orvantide/orvawd"), std::string::npos) << unknownUser;
  EXPECT_NE(unknownUser.find("user name and password"), std::string::npos) << unknownUser;
}

TEST(LoginHint, NamesTheFileAndTheCause) {
  TestDir dir("hints");
  const std::string present = (dir / "orvawd").string();
  // A regular file that exists, so that in the later cases only the code picks the cause
  // (permissions, damage, lock), not a missing path.
  std::ofstream(present) << "x";
  // A directory, so that RC_DAEMON_OPEN must report "is not a regular file" instead of "is
  // missing".
  mkdir((dir / "adir").c_str(), 0700);
  struct Case {
    int32_t code;
    std::string file;
    const char* want;  // a part of the text
  };
  const Case cases[] = {
      // -5012 is looked at again: the file is gone, or is no file at all.
      {RC_DAEMON_OPEN, (dir / "none").string(), "is missing"},
      {RC_DAEMON_OPEN, (dir / "adir").string(), "is not a regular file"},
      {RC_DAEMON_PASS_MISSING, (dir / "none").string(), "is missing"},
      {RC_DAEMON_PASS_PERMS, present, "not readable by user someone"},
      {RC_DAEMON_PASS_INVALID, present, "is damaged (Daemon password file invalid)"},
      {RC_DAEMON_READ, present, "is damaged (Daemon File Read Error)"},
      {RC_DAEMON_LOCK, present, "cannot lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Only the permissions case checks the user "someone". Every case checks both the cause and
    // the path as given, so a hint that drops the file fails even when its cause is right.
    std::string text = loginHint(c.code, {c.file, "someone"});
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    EXPECT_NE(text.find(c.file), std::string::npos) << text;
  }
  // A success gives an empty text, not a generic hint.
  EXPECT_EQ(loginHint(RC_OK, {present, "someone"}), "");
}

TEST(TransportHint, EachFailureClassNamesWhereAndWhatToCheck) {
  // The trust-store text is passed in as it is. The last two cases expect it to be copied word for
  // word.
  DaemonFacts f{"10.1.2.3", "16699", "the system store /etc/ssl/certs and /x/daemon-ca.pem"};
  struct Case {
    int32_t code;
    std::vector<const char*> parts;
  };
  // The host case quotes the bare address and names the option that sets it, not address:port.
  const Case cases[] = {
      {RC_NET_CONNECT, {"10.1.2.3:16699", "is orvadaemon running"}},
      {RC_NET_TIMEOUT, {"10.1.2.3:16699", "in time"}},
      {RC_NET_HOST, {"'10.1.2.3'", "--ControlDaemonIP"}},
      {RC_NET_EMPTY, {"10.1.2.3:16699", "without an answer"}},
      {RC_TRANSPORT_BASE - 35, {"10.1.2.3:16699", "TLS 1.2", "TLS 1.1"}},
      {RC_TRANSPORT_BASE - 60, {"10.1.2.3:16699", "/etc/ssl/certs and /x/daemon-ca.pem"}},
      {RC_TRANSPORT_BASE - 77, {"/etc/ssl/certs and /x/daemon-ca.pem"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    std::string text = transportHint(c.code, f);
    for (const char* p : c.parts) EXPECT_NE(text.find(p), std::string::npos) << text;
    // A '{' that is left over marks a placeholder that was not filled. Every hint must also stay
    // on a single line.
    EXPECT_EQ(text.find('{'), std::string::npos) << "unfilled field: " << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << "one line: " << text;
  }
  // transportHintCodes must have as many codes as there are cases above, so a new transport hint
  // without a case here fails this count.
  EXPECT_EQ(transportHintCodes().size(), std::size(cases));
  // The daemon's own answers and other codes are no transport failure.
  for (int32_t code : {RC_OK, RC_DAEMON_BAD_PASSWORD, RC_TRANSPORT_BASE - 7, RC_SOAP_INVALID_XML})
    EXPECT_EQ(transportHint(code, f), "") << code;
}

TEST(TransportHint, TrustStoresNameTheDaemonAnchorEitherWay) {
  std::string text = trustStoresText();
  // rfind with position 0 is a prefix test: the text must start with "the system store /".
  EXPECT_EQ(text.rfind("the system store /", 0), 0u) << text;
  // The daemon CA file must be named whichever system store comes first.
  EXPECT_NE(text.find("/etc/orvantide/ssl/daemon-ca.pem"), std::string::npos) << text;
}

TEST(OptionHints, NameTheOptionAsTyped) {
  // The arguments are the option name, the value's length, a minimum, a maximum, and a flag. A
  // minimum of 0 gives "at most 3"; 9 and 10 give "9 or 10"; the true flag gives "the value given"
  // where false gives "its value".
  EXPECT_EQ(refusedValueHint("ControlLogLevel", 4, 0, 3, false),
            "--ControlLogLevel refused: its value has 4 characters, at most 3 are accepted");
  EXPECT_EQ(refusedValueHint("DBStart", 8, 9, 10, false),
            "--DBStart refused: its value has 8 characters, 9 or 10 are accepted");
  EXPECT_EQ(refusedValueHint("ControlPassword", 300, 0, 256, true),
            "--ControlPassword refused: the value given has 300 characters, at most 256 are accepted");
}

TEST(OptionHints, RefusedCharacterSaysWhichByteAndWhere) {
  // The byte index is 0-based in the call and 1-based in the text, so 1 becomes "byte 2". The byte
  // is shown as 0x followed by two hex digits.
  EXPECT_EQ(refusedCharacterHint("DaemonProxyPass", 1, 0x01, "a control character", true),
            "--DaemonProxyPass refused: byte 2 of the value given (0x01) is a control character, which the "
            "configuration file cannot hold");
  EXPECT_EQ(refusedCharacterHint("DaemonProxyUser", 0, 0xff, "not valid UTF-8", false),
            "--DaemonProxyUser refused: byte 1 of its value (0xff) is not valid UTF-8, which the configuration "
            "file cannot hold");
}

TEST(OptionHints, MalformedOptions) {
  std::vector<std::string> names;
  // Suggestions are drawn from the names in the real option table, so the expected spellings
  // depend on that table.
  for (const auto& o : optionTable()) names.emplace_back(o.name);
  struct Case {
    const char* err;
    const char* arg;
    const char* want;
  };
  // A one-letter slip gets a suggestion, a name that differs only in case gets the case-sensitive
  // note, and a distant name gets none. An empty argument is reported as '-'.
  const Case cases[] = {
      {"invalid option", "--ControlPasword",
       "unknown option --ControlPasword; did you mean --ControlPassword?"},
      {"invalid option", "--controlusername",
       "unknown option --controlusername; did you mean --ControlUsername? (names are case-sensitive)"},
      {"invalid option", "--Bogus", "unknown option --Bogus"},
      {"invalid option character", "-h", "'-h' is no option: options are '--' and a name, such as --help"},
      {"invalid option", "", "'-' is no option: options are '--' and a name, such as --help"},
      {"missing argument", "--ControlUsername", "--ControlUsername needs a value"},
      {"erroneous argument", "--GetTZ", "--GetTZ takes no value"},
  };
  for (const auto& c : cases) EXPECT_EQ(malformedOptionHint(c.err, c.arg, names), c.want);
}

TEST(OptionHints, MissingPieces) {
  // One missing name gives "is missing" plus the rule. Two names are joined with "and" and take
  // "are missing", and only the first 49 characters of that text are compared.
  EXPECT_EQ(missingRequiredHint({"--ControlPassword"}),
            "--ControlPassword is missing: every action needs --ControlUsername and --ControlPassword or "
            "--ControlPasswordFile");
  EXPECT_EQ(missingRequiredHint({"--ControlUsername", "--ControlPassword"}).substr(0, 49),
            "--ControlUsername and --ControlPassword are missi");
  EXPECT_EQ(missingActionParamsHint("AddUser", {"--AddUserName", "--AddUserPass"}),
            "--AddUser needs --AddUserName and --AddUserPass");
}

}  // namespace

namespace {

// A start-up failure ends with its code's low eight bits: the status of a
// lost standard output may be none of them, or a script could not tell the
// two apart.
TEST(ExitStatuses, OwnStatusesAreNoResultCodesLowByte) {
  // Codes that resultCodeText does not know give "Invalid Error Code" and are skipped. code & 0xff
  // is the low byte that exit keeps, for example -5012 + 5120 = 108.
  for (int32_t code = -7000; code < 0; ++code) {
    if (std::string(resultCodeText(code)) != "Invalid Error Code") {
      EXPECT_NE(code & 0xff, kExitOutputLost) << code;
      EXPECT_NE(code & 0xff, kExitActionFailed) << code;
    }
  }
  // Nor a transport failure's, nor any other status of the program's own.
  for (int n = 0; n <= 98; ++n) EXPECT_NE((RC_TRANSPORT_BASE - n) & 0xff, kExitActionFailed) << n;
  int listed = 0;
  // exitStatusTable must list kExitActionFailed exactly once. The bool adds 1 for each row that
  // matches.
  for (const auto& e : exitStatusTable()) listed += e.status == kExitActionFailed;
  EXPECT_EQ(listed, 1);
}

}  // namespace
