// The machine-readable report of orvaControl (--json): one JSON document per
// run on standard output, on one line. The schema is orvaControl(8)'s:
//   {"schema": 1, "action": NAME|null, "ok": BOOL, "code": CODE,
//    "message": TEXT, "result": VALUE|null}
// Strings are valid UTF-8: bytes that are not are replaced by U+FFFD.
#pragma once

#include <cstdint>
#include <string>

struct ActionResult;

inline constexpr int kJsonSchema = 1;

// A failed run's message: the text the text mode prints for the code, on
// one line.
std::string failureMessage(int32_t code);

// The document of an action's result: ok and the typed result, or the
// failure's code and message.
std::string jsonActionReport(const ActionResult& r, const char* action);
// A run that ended without an action's result (a refused command line or
// login, a failure after the parse): action is the option's name or null.
std::string jsonFailureReport(const char* action, int32_t code, const std::string& message);
// --version: the version text as the result.
std::string jsonVersionReport(const char* version);

// Writes the document to standard output (not flushed: stdoutWritten finds
// a lost write with its cause).
void printJsonDocument(const std::string& document);

// Ends the run with a failure document: "orvaControl: <message>" on
// standard error, the hint after it on a terminal, the document on standard
// output, then exit with status (74 when standard output is lost).
[[noreturn]] void endWithJsonFailure(const char* action, int32_t code, const std::string& message,
                                     const std::string& hint, int status);
