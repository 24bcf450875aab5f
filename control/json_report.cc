/*
 * Builds the one-line JSON document of --json: schema, action, ok, code, message and result, kept
 * in that order by ordered_json. jsonActionReport takes the code from jsonCode(). A negative code
 * gives failureMessage's text and a null result; any other code lets typedResult shape the result
 * by action. Every public builder goes through render, which replaces bytes that are not UTF-8 and
 * returns a fixed document if building throws. endWithJsonFailure writes to standard error, then
 * prints the document, then exits.
 */
#include "control/json_report.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/clock_skew.h"
#include "common/result_code.h"
#include "common/std_streams.h"
#include "control/action_result.h"
#include "control/actions.h"
#include "control/hints.h"
#include "control/result_codes.h"

namespace {

using json = nlohmann::ordered_json;  // members in the documented order

// Indexed by the DaemonState value in typedResult, so the entries must keep that enum's order,
// with NotRunning at 1.
constexpr const char* kDaemonStates[] = {"running", "not running", "undetermined"};

// The user names, one a line, in the daemon's order; empty lines are none.
json userList(std::string_view text) {
  json out = json::array();
  while (!text.empty()) {
    // Splits on '\n', cuts one trailing '\r' from each line and skips lines that end up empty. For
    // example, "admin\noperator\r\n\nbob" gives three names. The last line needs no newline,
    // because npos stops the loop after it.
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.push_back(std::string(line));
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 1);
  }
  return out;
}

json settings(const ActionResult& r) {
  json out = json::object();
  for (const auto& s : r.settings) {
    // A secret setting only ever shows "present" or "absent", never its value. An absent plain
    // setting is null; otherwise isText picks text or number.
    if (s.secret)
      out[s.option] = s.present ? "present" : "absent";
    else if (!s.present)
      out[s.option] = nullptr;
    else if (s.isText)
      out[s.option] = s.text;
    else
      out[s.option] = s.number;
  }
  return out;
}

json typedResult(const ActionResult& r) {
  switch (r.action) {
    case ControlAction::GetDaemonVersion:
      return r.text;
    case ControlAction::ListUsers:
      return userList(r.text);
    case ControlAction::GetDaemonTimeStamp: {
      const ClockSkew skew = clockSkew(r.daemonUsec, r.localBefore, r.localAfter);
      // Microseconds become seconds as a double, so 1700000010250000 gives 1700000010.25.
      return {{"epoch", static_cast<double>(r.daemonUsec) / 1e6},
              {"text", formatDaemonTime(r.daemonUsec)},
              {"skew_seconds", skew.seconds},
              {"skew_window_seconds", skew.windowSeconds}};
    }
    case ControlAction::GetDBInfo:
      // The daemon's information text has no documented layout: it stays
      // one text.
      return {{"store", r.store}, {"info", {{"text", r.text}}}};
    case ControlAction::ReadConfig:
      return {{"daemon", kDaemonStates[static_cast<int>(r.daemon)]}, {"settings", settings(r)}};
    case ControlAction::WriteConfig:
      return {{"changed", r.changed}, {"written", r.written}};
    case ControlAction::AddUser:
    case ControlAction::DeleteUser:
    case ControlAction::Login:
      return {{"user", r.user}};
    case ControlAction::GetTZ:
      return {{"zone", r.zone}};
    case ControlAction::ClearDB:
    case ControlAction::UploadData:
    case ControlAction::ExportDB:
    case ControlAction::RunDiagnostics:
      return json::object();
    case ControlAction::None:
      break;
  }
  // ControlAction::None gives a null result.
  return nullptr;
}

json document(const char* action, int32_t code, bool ok, const std::string& message, json result) {
  json doc = json::object();
  doc["schema"] = kJsonSchema;
  doc["action"] = action ? json(action) : json(nullptr);
  doc["ok"] = ok;
  doc["code"] = code;
  doc["message"] = message;
  doc["result"] = std::move(result);
  return doc;
}

// One line; bytes that are not UTF-8 become U+FFFD. A document that cannot
// be made (memory) is still one, saying so.
template <class Make>
std::string render(Make make) {
  try {
    // dump(-1) adds no indentation, so the document is one line. The replace handler swaps invalid
    // UTF-8 for U+FFFD instead of throwing.
    return make().dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  } catch (const std::exception&) {
    // A literal that the json library does not build, so a failure inside the library still leaves
    // one parseable document.
    return "{\"schema\":1,\"action\":null,\"ok\":false,\"code\":-5004,\"message\":\"Daemon memory error\","
           "\"result\":null}\n";
  }
}

}  // namespace

std::string failureMessage(int32_t code) {
  char* text = nullptr;
  // resultMessage may allocate a text, which is freed below. When it gives none, resultCodeText's
  // fixed text is used instead. Trailing line ends are then cut to keep the message on one line.
  resultMessage(code, &text, nullptr);
  std::string out = text ? text : resultCodeText(code);
  std::free(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string jsonActionReport(const ActionResult& r, const char* action) {
  return render([&] {
    const int32_t code = r.jsonCode();
    // jsonCode() can differ from code: a RunDiagnostics whose hand-over file was not written
    // reports -3003 here, although its code is 0.
    if (code < 0) return document(action, code, false, failureMessage(code), nullptr);
    return document(action, code, true, "", typedResult(r));
  });
}

std::string jsonFailureReport(const char* action, int32_t code, const std::string& message) {
  return render([&] { return document(action, code, false, message, nullptr); });
}

std::string jsonVersionReport(const char* version) {
  return render([&] { return document("version", 0, true, "", version); });
}

void printJsonDocument(const std::string& document) { fputs(document.c_str(), stdout); }

void endWithJsonFailure(const char* action, int32_t code, const std::string& message, const std::string& hint,
                        int status) {
  fprintf(stderr, "orvaControl: %s\n", message.c_str());
  showHints({hint});
  printJsonDocument(jsonFailureReport(action, code, message));
  // The requested status holds only if standard output was written; otherwise the run ends with
  // kExitOutputLost.
  exit(stdoutWritten("orvaControl") ? status : kExitOutputLost);
}
