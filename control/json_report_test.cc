/*
 * Tests the JSON report by parsing each document after checking that it is one line ending in a
 * newline. result() sets only the action and the code, and each test fills the fields its action
 * reads. The tests cover the envelope on success and failure, the typed result of each kind of
 * action, the clock-skew arithmetic, the hiding of secret settings, UTF-8 replacement, and reports
 * that have no action.
 */
#include "control/json_report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "control/action_result.h"

namespace {

using nlohmann::json;

json parsed(const std::string& doc) {
  // The framing checks use EXPECT, so a fault is recorded and parsing still goes ahead. A
  // malformed document makes json::parse throw, which fails the test.
  EXPECT_FALSE(doc.empty());
  EXPECT_EQ(doc.back(), '\n');
  EXPECT_EQ(doc.find('\n'), doc.size() - 1) << "one line";
  return json::parse(doc);
}

ActionResult result(ControlAction action, int32_t code = 0) {
  ActionResult r;
  r.action = action;
  r.code = code;
  return r;
}

TEST(JsonReport, EnvelopeOfSuccessAndFailure) {
  ActionResult ok = result(ControlAction::GetDaemonVersion);
  ok.text = "orvadaemon 4.0";
  json d = parsed(jsonActionReport(ok, "GetDaemonVersion"));
  EXPECT_EQ(d, json::parse(R"({"schema":1,"action":"GetDaemonVersion","ok":true,"code":0,"message":"",
                               "result":"orvadaemon 4.0"})"));

  // A failure carries the text the text mode prints, on one line (the
  // transport range's text ends in its own newline), and no result.
  struct Case {
    int32_t code;
    const char* message;
  };
  // -1 has no text of its own, so the generic "Invalid Error Code" is expected as its message.
  const Case cases[] = {{-5120, "Daemon invalid db table"},
                        {-4460, "SOAP transmission error 60"},
                        {-1, "Invalid Error Code"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ActionResult bad = result(ControlAction::GetDBInfo, c.code);
    // Text left in a failed result must not reach the document, whose result is null.
    bad.text = "left over";
    d = parsed(jsonActionReport(bad, "GetDBInfo"));
    EXPECT_EQ(d["ok"], false);
    EXPECT_EQ(d["code"], c.code);
    EXPECT_EQ(d["message"], c.message);
    EXPECT_TRUE(d["result"].is_null());
  }
}

TEST(JsonReport, TypedResults) {
  ActionResult users = result(ControlAction::ListUsers);
  // The '\r' after "operator" and the empty line are dropped, leaving three names.
  users.text = "admin\noperator\r\n\nbob";
  EXPECT_EQ(parsed(jsonActionReport(users, "ListUsers"))["result"], json({"admin", "operator", "bob"}));
  users.text = "";
  // An empty text gives an empty array, not null.
  EXPECT_EQ(parsed(jsonActionReport(users, "ListUsers"))["result"], json::array());

  ActionResult info = result(ControlAction::GetDBInfo);
  info.text = "kra: 0 records";
  info.store = "kra";
  EXPECT_EQ(parsed(jsonActionReport(info, "GetDBInfo"))["result"],
            json::parse(R"({"store":"kra","info":{"text":"kra: 0 records"}})"));

  ActionResult written = result(ControlAction::WriteConfig);
  written.changed = true;
  // written keeps its default and comes out as false next to changed.
  EXPECT_EQ(parsed(jsonActionReport(written, "WriteConfig"))["result"],
            json::parse(R"({"changed":true,"written":false})"));

  ActionResult empty = result(ControlAction::ClearDB);
  // Actions with nothing to report give an empty object, not null.
  EXPECT_EQ(parsed(jsonActionReport(empty, "ClearDB"))["result"], json::object());

  // The hand-over file not written: the text mode's result stays 0, the
  // document says it failed.
  ActionResult diag = result(ControlAction::RunDiagnostics);
  diag.handoverWritten = false;
  json d = parsed(jsonActionReport(diag, "RunDiagnostics"));
  EXPECT_EQ(d["ok"], false);
  EXPECT_EQ(d["code"], -3003);
  EXPECT_EQ(d["message"], "File write error");
}

TEST(JsonReport, SkewIsDaemonMinusTheMiddleOfTheRequest) {
  ActionResult t = result(ControlAction::GetDaemonTimeStamp);
  t.daemonUsec = 1700000010250000ull;  // 10.25 s after the start of the window
  t.localBefore = 1700000000.0;
  t.localAfter = 1700000000.5;
  // The middle of the request is 1700000000.25, so the daemon's 1700000010.25 is 10.0 s ahead. The
  // expected window is 0.250001, just over half of the 0.5 s request.
  json r = parsed(jsonActionReport(t, "GetDaemonTimeStamp"))["result"];
  EXPECT_DOUBLE_EQ(r["epoch"].get<double>(), 1700000010.25);
  EXPECT_NEAR(r["skew_seconds"].get<double>(), 10.0, 1e-6);
  EXPECT_NEAR(r["skew_window_seconds"].get<double>(), 0.250001, 1e-9);
  EXPECT_TRUE(r["text"].is_string());
  EXPECT_EQ(r["text"].get<std::string>().size(), 24u);
  // A whole second stays a number with a fraction.
  t.daemonUsec = 1700000000000000ull;
  // Checked on the raw text: a whole-second double is written with ".0", so the epoch still reads
  // as a fraction.
  EXPECT_NE(jsonActionReport(t, "GetDaemonTimeStamp").find("\"epoch\":1700000000.0"), std::string::npos);
}

TEST(JsonReport, ConfigSettingsNeverCarryThePassword) {
  ActionResult c = result(ControlAction::ReadConfig);
  c.configShown = true;
  c.daemon = DaemonState::NotRunning;
  // Judged by the expected result, the three flags are isText, secret and present, followed by the
  // number and the text.
  c.settings = {{"DaemonBackLog", false, false, true, 4294967295u, ""},
                {"DaemonPort", true, false, true, 0, "16700"},
                {"DaemonProxyUser", true, false, false, 0, ""},
                {"DaemonLogLevel", false, false, false, 0, ""},
                {"DaemonProxyPass", true, true, true, 0, "s3cret"}};
  std::string doc = jsonActionReport(c, "ReadConfig");
  // The raw document is searched, not only the parsed result, so the secret appears nowhere in the
  // output.
  EXPECT_EQ(doc.find("s3cret"), std::string::npos);
  EXPECT_EQ(parsed(doc)["result"], json::parse(R"({"daemon":"not running","settings":{
      "DaemonBackLog":4294967295,"DaemonPort":"16700","DaemonProxyUser":null,"DaemonLogLevel":null,
      "DaemonProxyPass":"present"}})"));
  c.settings.back().present = false;
  EXPECT_EQ(parsed(jsonActionReport(c, "ReadConfig"))["result"]["settings"]["DaemonProxyPass"], "absent");
}

TEST(JsonReport, BytesThatAreNotUtf8AreReplaced) {
  ActionResult v = result(ControlAction::GetDaemonVersion);
  v.text = std::string("ver\xff\xfe" "sion \xc3\xa9");
  // Each invalid byte becomes its own U+FFFD (EF BF BD), and the valid two-byte é passes through
  // unchanged.
  EXPECT_EQ(parsed(jsonActionReport(v, "GetDaemonVersion"))["result"], "ver\xef\xbf\xbd\xef\xbf\xbdsion \xc3\xa9");
  EXPECT_EQ(parsed(jsonFailureReport(nullptr, -3005, "unknown option --\xff"))["message"],
            "unknown option --\xef\xbf\xbd");
}

TEST(JsonReport, FailuresWithoutAnActionAndTheVersion) {
  // With no action, the action member is JSON null while all other members are still present.
  EXPECT_EQ(parsed(jsonFailureReport(nullptr, -3005, "no action given")),
            json::parse(R"({"schema":1,"action":null,"ok":false,"code":-3005,"message":"no action given",
                            "result":null})"));
  EXPECT_EQ(parsed(jsonFailureReport("WriteConfig", -5035, "Daemon user authentication failed"))["action"],
            "WriteConfig");
  EXPECT_EQ(parsed(jsonVersionReport("4.0.1"))["result"], "4.0.1");
}

}  // namespace
