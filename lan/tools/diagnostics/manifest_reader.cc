/*
 * Parses manifest.json text into a Manifest. It refuses only text nested beyond 32 levels, text
 * that is not a JSON object, and a version other than kManifestVersion. Past those checks every
 * field is optional: a missing or wrongly typed value keeps its default, through small helpers for
 * strings, unsigned byte counts and numbers. Steps, children, cut files and file systems are
 * capped in count, and file-system sizes are kept only when they are consistent.
 */
#include "lan/tools/diagnostics/manifest_reader.h"

#include <nlohmann/json.hpp>

#include "lan/tools/diagnostics/archive_contract.h"

namespace sitediag {
namespace {

using nlohmann::json;
namespace key = manifest_key;

constexpr int kMaxDepth = 32;
constexpr size_t kMaxSteps = 64;
constexpr size_t kMaxFileSystems = 64;
constexpr size_t kMaxChildren = 16;
constexpr size_t kMaxCutFiles = 64;

// Nesting deeper than any manifest needs is refused before the parser sees it.
bool shallow(std::string_view t) {
  // Counts brackets only outside strings, skipping escaped characters, so "[[" inside a string
  // does not count; the 33rd nested opening fails. Syntax is left to the parser.
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : t) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

std::string str(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bytes(const json& o, const char* key, uint64_t& v) {
  auto it = o.find(key);
  // Only unsigned integers count; a negative or fractional value returns false and leaves v
  // unchanged.
  if (it == o.end() || !it->is_number_unsigned()) return false;
  v = it->get<uint64_t>();
  return true;
}

double num(const json& o, const char* key) {
  auto it = o.find(key);
  // Accepts any number, integer or float; anything else gives 0.
  return it != o.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

bool parseManifest(std::string_view text, Manifest& out, std::string& error) {
  out = Manifest{};
  if (!shallow(text)) {
    error = "nested too deeply";
    return false;
  }
  // With no callback and exceptions off, bad text gives a discarded value instead of throwing.
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    error = "not valid JSON";
    return false;
  }
  auto v = j.find(key::kVersion);
  // Must be an integer equal to kManifestVersion; a float or a string form is refused even when
  // its value is equal.
  if (v == j.end() || !v->is_number_integer() || v->get<long long>() != kManifestVersion) {
    error = "unknown manifest version";
    return false;
  }
  out.version = kManifestVersion;
  out.program = str(j, key::kProgram);
  out.programVersion = str(j, key::kProgramVersion);
  out.host = str(j, key::kHost);
  out.kernel = str(j, key::kKernel);
  out.started = str(j, key::kStarted);
  out.seconds = num(j, key::kDuration);
  auto pw = j.find(key::kPasswordGiven);
  // False unless the key holds the boolean true.
  out.passwordGiven = pw != j.end() && pw->is_boolean() && pw->get<bool>();
  auto root = j.find(key::kRunAsRoot);
  // Stays unset unless the value is a boolean.
  if (root != j.end() && root->is_boolean()) out.runAsRoot = root->get<bool>();
  for (auto [k, dest] : {std::pair{key::kDaemonBefore, &out.daemonBefore}, std::pair{key::kDaemonAfter, &out.daemonAfter}}) {
    auto it = j.find(k);
    if (it != j.end() && it->is_string()) *dest = it->get<std::string>();
  }
  auto steps = j.find(key::kSteps);
  if (steps != j.end() && steps->is_array()) {
    for (const auto& st : *steps) {
      if (!st.is_object()) continue;
      // Steps past 64 end the loop; non-objects are skipped before the cap is checked, so they do
      // not count toward it.
      if (out.steps.size() == kMaxSteps) break;
      ManifestStep m;
      auto n = st.find(key::kNumber);
      if (n != st.end() && n->is_number_integer()) {
        long long x = n->get<long long>();
        // Outside 0 to 999 the number becomes 0; a missing or non-integer number also stays 0.
        m.number = x >= 0 && x < 1000 ? static_cast<int>(x) : 0;
      }
      m.name = str(st, key::kName);
      m.report = str(st, key::kReport);
      m.outcome = str(st, key::kOutcome);
      m.timedOutCommand = str(st, key::kTimedOutCommand);
      m.error = str(st, key::kError);
      m.seconds = num(st, key::kDuration);
      auto kids = st.find(key::kChildren);
      if (kids != st.end() && kids->is_array()) {
        for (const auto& k : *kids) {
          // continue, not break: children beyond 16 are still walked but dropped.
          if (!k.is_object() || m.children.size() == kMaxChildren) continue;
          ManifestChild c;
          auto argv = k.find(key::kArgv);
          // Only argv[0] is kept, and only when it is a string.
          if (argv != k.end() && argv->is_array() && !argv->empty() && argv->front().is_string())
            c.command = argv->front().get<std::string>();
          c.end = str(k, key::kEnd);
          auto code = k.find(key::kExitCode);
          if (code != k.end() && code->is_number_integer()) c.exitCode = static_cast<long>(code->get<long long>());
          c.error = str(k, key::kError);
          bytes(k, key::kOutputCutBytes, c.outputCutBytes);
          bytes(k, key::kOutputBytes, c.outputBytes);
          m.children.push_back(std::move(c));
        }
      }
      auto cut = st.find(key::kCutFiles);
      if (cut != st.end() && cut->is_array()) {
        for (const auto& f : *cut) {
          ManifestCutFile c;
          // An entry needs an unsigned cut size and a non-empty file name, or it is neither
          // counted nor kept.
          if (!f.is_object() || !bytes(f, key::kCutBytes, c.cutBytes)) continue;
          c.file = str(f, key::kFile);
          if (c.file.empty()) continue;
          ++m.cutFilesListed;
          // Counted past 64 but stored only up to 64, so a reader can tell how many were dropped.
          if (m.cutFiles.size() < kMaxCutFiles) m.cutFiles.push_back(std::move(c));
        }
      }
      out.steps.push_back(std::move(m));
    }
  }
  auto fss = j.find(key::kFileSystems);
  if (fss != j.end() && fss->is_array()) {
    // Set by the array alone, even when it is empty or every entry is dropped.
    out.hasFileSystems = true;
    for (const auto& f : *fss) {
      // The cap counts stored entries; skipped entries do not use it up.
      if (out.fileSystems.size() == kMaxFileSystems) break;
      ManifestFileSystem m;
      m.path = f.is_object() ? str(f, key::kPath) : std::string();
      if (m.path.empty()) continue;
      // An error key of any type keeps the path with ok false and no sizes.
      if (f.contains(key::kError)) {
        out.fileSystems.push_back(std::move(m));
        continue;
      }
      // Sizes that do not add up (statfs gives available <= free <= total)
      // are no sizes at all.
      if (!bytes(f, key::kTotalBytes, m.total) || !bytes(f, key::kFreeBytes, m.free) ||
          !bytes(f, key::kAvailableBytes, m.available) || m.free > m.total || m.available > m.free)
        continue;
      // Reached only when all three sizes are unsigned and available <= free <= total; e.g. 100,
      // 60, 50 passes, while 100, 50, 60 drops the entry.
      m.ok = true;
      out.fileSystems.push_back(std::move(m));
    }
  }
  return true;
}

}  // namespace sitediag
