// The nine daemon operations and every failure of the exchange, end to end
// against the stand-in daemon over HTTPS on 127.0.0.1:16699. Runs inside the
// sandbox (run.sh): /etc/orvantide and /tmp are private to it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "build_settings.h"
#include "runtime/log.h"
#include "orvasoap/daemon_requests.h"
#include "orvasoap/field_record.h"
#include "orvasoap/payload_codec.h"
#include "orvasoap/soap_exchange.h"
#include "tests/file_text.h"

namespace {

constexpr char kHost[] = "127.0.0.1";
constexpr char kPort[] = "16699";
constexpr char kAdmin[] = "admin";
constexpr char kAdminPw[] = "Adm1n&pass<word>";
constexpr char kOperator[] = "operator";
constexpr char kOperatorPw[] = "op-Secret-77";
// Writing a line here selects how the daemon answers the next exchanges (see ScriptedReplies);
// TearDown deletes it so later tests get ordinary replies.
constexpr char kScript[] = "/tmp/standin/script";
// The daemon leaves copies of the last request, headers and envelope it received here, which the
// assertions read back.
constexpr char kRecord[] = "/tmp/standin/record/";

// Owns a C string returned by an operation and frees it; str() shows null as <null> so a failed
// comparison stays readable.
struct Text {
  char* p = nullptr;
  ~Text() { free(p); }
  std::string str() const { return p ? p : "<null>"; }
};

// Names of the root's child elements of the last request the daemon decoded.
std::vector<std::string> lastRequestFields() {
  // Depends on the recorded document putting each child of the root on its own line, indented by
  // two spaces.
  std::string doc = readFileText(std::string(kRecord) + "last-request.xml");
  std::vector<std::string> names;
  // Starting at the root tag skips earlier lines; with no root tag pos is npos, the find below
  // also returns npos, and the result is empty.
  size_t pos = doc.find("<tamberserver");
  while ((pos = doc.find("\n  <", pos)) != std::string::npos) {
    // Skips the newline, the two spaces and '<' to reach the name, which ends at '>', '/' or a
    // space, so attributes and empty-element slashes are cut off.
    pos += 4;
    names.push_back(doc.substr(pos, doc.find_first_of(">/ ", pos) - pos));
  }
  return names;
}

class Daemon : public ::testing::Test {
 protected:
  void TearDown() override { unlink(kScript); }
  // Truncates the script on each call, so only the latest line is in effect.
  static void script(const std::string& line) { std::ofstream(kScript) << line << "\n"; }
};

TEST_F(Daemon, ServerVersionAndRequestLayout) {
  Text text;
  ASSERT_EQ(dGetServerVersion(&text.p, kHost, kPort, kAdmin, kAdminPw, nullptr), 0);
  EXPECT_EQ(text.str(), "orvadaemon 4.0.0.29 (stand-in)");
  // The field order is compared exactly; the other operations insert their own fields between
  // these fixed ones.
  EXPECT_EQ(lastRequestFields(),
            (std::vector<std::string>{"clientname", "clientversion", "keynumber1", "keynumber2",
                                      "clientdate", "username", "password", "transactionid"}));
  std::string req = readFileText(std::string(kRecord) + "last-request.xml");
  EXPECT_NE(req.find("<tamberserver type=\"dGetServerVersion\">"), std::string::npos) << req;
  // The second key number, 7769 in request(), goes out zero-padded to five digits.
  EXPECT_NE(req.find("<keynumber2>07769</keynumber2>"), std::string::npos) << req;
  std::string headers = readFileText(std::string(kRecord) + "last-headers.txt");
  // Our headers in their order; the empty Expect: suppresses curl's own.
  EXPECT_NE(headers.find("User-Agent: OrvantideDAEMON/3.0.0.29\n"
                         "Connection: close\n"
                         "Content-Type: application/soap+xml; charset=utf-8; "
                         "action=\"http://orvantide.local/OrvaActServ/dGetServerVersion\"\n"),
            std::string::npos)
      << headers;
  EXPECT_EQ(headers.find("Expect"), std::string::npos) << headers;
  // A port text that already starts with ':' is used as it is.
  Text again;
  EXPECT_EQ(dGetServerVersion(&again.p, kHost, ":16699", kAdmin, kAdminPw, nullptr), 0);
}

TEST_F(Daemon, SystemDateTime) {
  uint64_t usec = 0;
  ASSERT_EQ(GetSystemDateTime(&usec, kHost, kPort, kOperator, kOperatorPw, nullptr), 0);
  // Allows five seconds between the daemon's clock and this one, covering the exchange time.
  EXPECT_NEAR(static_cast<double>(usec) / 1e6, static_cast<double>(time(nullptr)), 5.0);
}

TEST_F(Daemon, UserAdministration) {
  Text list;
  ASSERT_EQ(dListUser(&list.p, kHost, kPort, kAdmin, kAdminPw, nullptr), 0);
  EXPECT_EQ(list.str(), "admin\noperator");

  ASSERT_EQ(dAddUser("newbie", "n3w-pw", kHost, kPort, kAdmin, kAdminPw, nullptr), 0);
  EXPECT_EQ(lastRequestFields(),
            (std::vector<std::string>{"clientname", "clientversion", "keynumber1", "keynumber2",
                                      "clientdate", "username", "password", "addUsername",
                                      "addPassword", "transactionid"}));
  std::string file = readFileText("/etc/orvantide/orvawd");
  // The user file holds 4 bytes before one 75-byte record per user, so a third user makes it 4 +
  // 225 = 229 bytes.
  ASSERT_EQ(file.size(), 4u + 3 * 75);
  // The third record starts at byte 4 + 150 = 154: the name, a NUL, then a hash text starting with
  // $1$; the eleventh character is taken from the file itself, so only ten are fixed.
  EXPECT_EQ(file.substr(4 + 2 * 75, 11), std::string("newbie\0$1$", 10) + file[4 + 2 * 75 + 10]);
  // The last byte of the file, which ends the last record, must be a newline.
  EXPECT_EQ(file[4 + 3 * 75 - 1], '\n');
  // The daemon checks the new user's password with its own hash.
  Text version;
  EXPECT_EQ(dGetServerVersion(&version.p, kHost, kPort, "newbie", "n3w-pw", nullptr), 0);

  // Adding an existing name gives -5034, and the operator account lacks the right to add or
  // delete, giving -5109.
  EXPECT_EQ(dAddUser("newbie", "x", kHost, kPort, kAdmin, kAdminPw, nullptr), -5034);
  EXPECT_EQ(dAddUser("other", "x", kHost, kPort, kOperator, kOperatorPw, nullptr), -5109);
  EXPECT_EQ(dDeluser("newbie", kHost, kPort, kOperator, kOperatorPw, nullptr), -5109);
  ASSERT_EQ(dDeluser("newbie", kHost, kPort, kAdmin, kAdminPw, nullptr), 0);
  // The delete request carries the name under addUsername, at the same place an add puts it.
  EXPECT_EQ(lastRequestFields().at(7), "addUsername");
  EXPECT_EQ(lastRequestFields().at(8), "transactionid");
  // Deleting again gives -5032, the same code a login with an unknown name gets.
  EXPECT_EQ(dDeluser("newbie", kHost, kPort, kAdmin, kAdminPw, nullptr), -5032);
  Text after;
  ASSERT_EQ(dListUser(&after.p, kHost, kPort, kAdmin, kAdminPw, nullptr), 0);
  EXPECT_EQ(after.str(), "admin\noperator");
}

TEST_F(Daemon, LoginIsCheckedByTheDaemon) {
  Text text;
  EXPECT_EQ(dGetServerVersion(&text.p, kHost, kPort, "nobody", "x", nullptr), -5032);
  // A failed operation leaves the output null, so there is nothing to free.
  EXPECT_EQ(text.p, nullptr);
  EXPECT_EQ(dGetServerVersion(&text.p, kHost, kPort, kAdmin, "wrong", nullptr), -5033);
  // Null credentials end with the unknown-user code rather than a failure before sending.
  EXPECT_EQ(dListUser(&text.p, kHost, kPort, nullptr, nullptr, nullptr), -5032);  // RIRUZO
}

TEST_F(Daemon, DataStores) {
  Text info;
  ASSERT_EQ(dGetDBInfo(&info.p, "kra", kHost, kPort, kAdmin, kAdminPw, nullptr), 0);
  EXPECT_EQ(info.str(), "kra: 0 records");
  EXPECT_EQ(lastRequestFields(),
            (std::vector<std::string>{"clientname", "clientversion", "keynumber1", "keynumber2",
                                      "dbTablename", "clientdate", "username", "password",
                                      "transactionid"}));
  Text none;
  // A null table name goes out as an empty dbTablename element and is refused with -5120, the same
  // code as an unknown table below.
  EXPECT_EQ(dGetDBInfo(&none.p, nullptr, kHost, kPort, kAdmin, kAdminPw, nullptr), -5120);
  EXPECT_NE(readFileText(std::string(kRecord) + "last-request.xml").find("<dbTablename></dbTablename>"),
            std::string::npos);

  // The times 0 and 0 are sent as written, as the dbstartdate check below shows.
  EXPECT_EQ(dClearDB("daemondata", 0, 0, kHost, kPort, kAdmin, kAdminPw, nullptr), 0);
  EXPECT_EQ(lastRequestFields(),
            (std::vector<std::string>{"clientname", "clientversion", "keynumber1", "keynumber2",
                                      "dbTablename", "dbstartdate", "dbenddate", "clientdate",
                                      "username", "password", "transactionid"}));
  EXPECT_NE(readFileText(std::string(kRecord) + "last-request.xml").find("<dbstartdate>0</dbstartdate>"),
            std::string::npos);
  // Export is allowed for the operator, unlike user administration; a start after the end is
  // refused with -5118.
  EXPECT_EQ(dExportDB("kra", 100, 200, kHost, kPort, kOperator, kOperatorPw, nullptr), 0);
  EXPECT_EQ(dExportDB("kra", 300, 200, kHost, kPort, kAdmin, kAdminPw, nullptr), -5118);
  EXPECT_EQ(dClearDB("nosuch", 0, 0, kHost, kPort, kAdmin, kAdminPw, nullptr), -5120);

  // Any readable file can be uploaded, here the user file; a missing file ends with -5119.
  EXPECT_EQ(dUploadData("/etc/orvantide/orvawd", kHost, kPort, kAdmin, kAdminPw, nullptr), 0);
  EXPECT_EQ(lastRequestFields().at(4), "dataFilepath");
  EXPECT_EQ(dUploadData("/nonexistent/data.csv", kHost, kPort, kAdmin, kAdminPw, nullptr), -5119);
}

TEST_F(Daemon, ScriptedReplies) {
  struct Case {
    const char* script;
    int rc;
  };
  // Each row pairs a script line with the exact code expected; the returnvalue rows show that
  // without the marker 0 is still success, while -6 becomes -4206 and 5 becomes -4195.
  const Case cases[] = {
      {"http-error 500", 0},          // the status is not looked at
      {"empty-body", -4006},
      {"not-xml", -4006},
      {"soap-fault boom", -4007},
      {"soap-fault-empty", -4007},
      {"empty-result", -4006},
      {"returnvalue 0 nomarker", 0},
      {"returnvalue 00", 0},
      {"returnvalue -6", -6},
      {"returnvalue -6 nomarker", -4206},
      {"returnvalue 5", 0},
      {"returnvalue 5 nomarker", -4195},
      {"minus32", -4037},
      {"remote-function -5031", -5031},
      {"remote-function-empty", -6003},
      {"no-returnvalue", -4038},
      {"wrong-transid", -4010},
      {"no-transid", -6003},
      {"no-message", -6003},
      {"corrupt-payload", -4023},
      {"bomb-envelope", -4006},
      {"bomb-document", -6008},
      {"untrusted-cert", -4460},
      {"tls11-only", -4435},  // the handshake fails: nothing older than TLS 1.2
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    if (!ORVA_SECURE_TRANSPORT && (c.rc == -4460 || c.rc == -4435)) continue;  // plain HTTP: no TLS
    script(c.script);
    Text text;
    EXPECT_EQ(dGetServerVersion(&text.p, kHost, kPort, kAdmin, kAdminPw, nullptr), c.rc);
    // Every failing row must also leave the text output null.
    if (c.rc != 0) {
      EXPECT_EQ(text.p, nullptr);
    }
  }
}

TEST_F(Daemon, MissingMessageIsOptionalForListAndInfo) {
  script("no-message");
  Text list, info;
  // no-message fails dGetServerVersion with -6003, but these two accept it and return 0 with a
  // null text.
  EXPECT_EQ(dListUser(&list.p, kHost, kPort, kAdmin, kAdminPw, nullptr), 0);
  EXPECT_EQ(list.p, nullptr);
  EXPECT_EQ(dGetDBInfo(&info.p, "kra", kHost, kPort, kAdmin, kAdminPw, nullptr), 0);
  EXPECT_EQ(info.p, nullptr);
}

TEST_F(Daemon, MinusThirtyTwoFailsEveryRequest) {
  script("minus32");
  uint64_t t = 1;
  // minus32 fails every operation with -4037, not only those that return text.
  EXPECT_EQ(GetSystemDateTime(&t, kHost, kPort, kAdmin, kAdminPw, nullptr), -4037);
  EXPECT_EQ(dClearDB("kra", 0, 0, kHost, kPort, kAdmin, kAdminPw, nullptr), -4037);
  EXPECT_EQ(dAddUser("x", "y", kHost, kPort, kAdmin, kAdminPw, nullptr), -4037);
}

TEST_F(Daemon, ConnectionFailures) {
  Text text;
  // Nothing listens on 16698, giving -4304; a name under .invalid never resolves, giving -4303.
  EXPECT_EQ(dGetServerVersion(&text.p, kHost, "16698", kAdmin, kAdminPw, nullptr), -4304);
  EXPECT_EQ(dGetServerVersion(&text.p, "no-such-host.invalid", kPort, kAdmin, kAdminPw, nullptr),
            -4303);
}

struct RecordFree {
  void operator()(TambXML* r) const { freeFieldRecord(r, nullptr); }
};
using Record = std::unique_ptr<TambXML, RecordFree>;

// Builds a request record directly so the tests can call soapExchange with chosen limits and key
// numbers; the identification block is freed on return.
Record request(uint32_t key1, const char* op) {
  TambXML* raw = nullptr;
  EXPECT_EQ(createIdentificationBlock(key1, 7769, &raw, nullptr), 0);
  Record block(raw);
  // block now owns the first record, so raw is cleared before it receives the request document.
  raw = nullptr;
  EXPECT_EQ(buildRequestDocument(&raw, block.get(), op, kAdmin, kAdminPw, nullptr), 0);
  return Record(raw);
}

TEST_F(Daemon, ExchangeTimeOut) {
  script("slow 5");
  Record req = request(40213, "dGetServerVersion");
  TambXML* reply = nullptr;
  // With limits of 1000 and 500 instead of 30000, the slow script ends the exchange with -4308 and
  // no reply record.
  EXPECT_EQ(soapExchange("DAEMON", kCodecAesGcm, 1000, 500, kHost, ":16699", "dGetServerVersion",
                         req.get(), &reply, nullptr),
            -4308);
  EXPECT_EQ(reply, nullptr);
}

TEST_F(Daemon, MinusThirtyTwoHandsBackTheReplyRecord) {
  script("minus32");
  Record req = request(40213, "dGetServerVersion");
  TambXML* reply = nullptr;
  EXPECT_EQ(soapExchange("DAEMON", kCodecAesGcm, 30000, 30000, kHost, ":16699", "dGetServerVersion",
                         req.get(), &reply, nullptr),
            -4037);
  // Unlike the operations, soapExchange hands back the parsed reply even with -4037, and its
  // message reads back as -32.
  ASSERT_NE(reply, nullptr);
  Text message;
  EXPECT_EQ(readReplyMessage(reply, &message.p, nullptr), -32);
  freeFieldRecord(reply, nullptr);
}

TEST_F(Daemon, KeyNumberAboveFiveDigitsSendsNothing) {
  std::string envelope = std::string(kRecord) + "last-envelope.xml";
  // The recorded envelope is removed first, so its absence afterwards shows nothing was sent.
  unlink(envelope.c_str());
  // 100000 has six digits; the exchange refuses it with -2900 before sending.
  Record req = request(100000, "dGetServerVersion");
  TambXML* reply = nullptr;
  EXPECT_EQ(soapExchange("DAEMON", kCodecAesGcm, 30000, 30000, kHost, ":16699", "dGetServerVersion",
                         req.get(), &reply, nullptr),
            -2900);
  EXPECT_EQ(reply, nullptr);
  EXPECT_NE(access(envelope.c_str(), F_OK), 0);
}

long peakRssKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // On Linux ru_maxrss is in kilobytes and never falls, so a difference of two readings bounds the
  // extra peak.
  return ru.ru_maxrss;
}

TEST_F(Daemon, HugeReplyEndsInBoundedMemory) {
  long before = peakRssKb();
  script("huge-body 400");
  Text text;
  EXPECT_EQ(dGetServerVersion(&text.p, kHost, kPort, kAdmin, kAdminPw, nullptr), -4305);
  // The oversized reply must end with -4305 while the peak resident size grows by less than 64 *
  // 1024 KB.
  EXPECT_LT(peakRssKb() - before, 64 * 1024) << "peak RSS grew by more than 64 MiB";
}

TEST_F(Daemon, PasswordsNeverReachTheLogOrTheWire) {
  const char* path = "/var/log/orvasoap-e2e.log";
  unlink(path);
  LogHandle log = nullptr;
  // Size limit 50 MiB, queue length 256 and level 4, in logOpen's order of arguments.
  ASSERT_EQ(logOpen(&log, 50 * 1024 * 1024, 256, 4, path), 0);
  Text text;
  EXPECT_EQ(dGetServerVersion(&text.p, kHost, kPort, kAdmin, kAdminPw, log), 0);
  std::string envelope = readFileText(std::string(kRecord) + "last-envelope.xml");
  EXPECT_EQ(dAddUser("pwcheck", "Fresh-Pw-4711", kHost, kPort, kAdmin, kAdminPw, log), 0);
  std::string addEnvelope = readFileText(std::string(kRecord) + "last-envelope.xml");
  EXPECT_EQ(dDeluser("pwcheck", kHost, kPort, kAdmin, kAdminPw, log), 0);
  Text refused;
  EXPECT_EQ(dListUser(&refused.p, kHost, kPort, kAdmin, "Wrong-Pw-0815", log), -5033);
  script("returnvalue -6");
  Text failed;
  EXPECT_EQ(dGetServerVersion(&failed.p, kHost, kPort, kAdmin, kAdminPw, log), -6);
  logClose(log);

  std::string written = readFileText(path);
  // Requires the log to hold records at all, so an empty log cannot pass the searches below.
  EXPECT_NE(written.find("soap_exchange.cc"), std::string::npos) << "log is empty";
  // The admin password contains '&', which XML writes as &amp;, so its escaped start is searched
  // too; the envelopes are searched as well, so no password may travel in plain text.
  for (const char* secret : {kAdminPw, "Adm1n&amp;pass", "Fresh-Pw-4711", "Wrong-Pw-0815"}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(written.find(secret), std::string::npos);
    EXPECT_EQ(envelope.find(secret), std::string::npos);
    EXPECT_EQ(addEnvelope.find(secret), std::string::npos);
  }
}

}  // namespace
