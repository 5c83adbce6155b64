// Whether the Node.js an adapter needs is there: a `node` on the PATH that
// runs and is at least the adapter's minNode. A failed check is a setup step
// for the user, not a fault of the program, so it comes back as a
// NodeRequiredError with a sentence and the one fix to make.
//
//   auto st = manifest::CheckNode(stop, manifest::SystemProbe(), *adapter);
//   if (const auto* need = base::As<manifest::NodeRequiredError>(st.error())) show(need->Fix);
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "acp/manifest/manifest.h"
#include "base/error.h"

namespace quillmoor::acp::manifest {

// How the check reaches the system.
struct Probe {
  // Finds a program on the PATH.
  std::function<base::Result<std::string>(std::string_view name)> LookPath;
  // Runs a program and gives what it printed on its standard output.
  std::function<base::Result<std::string>(std::stop_token stop, const std::string& path,
                                          const std::vector<std::string>& args)>
      Output;
};

// The outcome of a failed check.
struct NodeRequiredError {
  std::string Adapter;  // the adapter's id
  std::string Name;     // its name
  std::string Problem;  // "missing", "unusable" or "too old"
  std::string Found;    // the version found ("too old" only)
  std::string Need;     // minNode as the manifest has it
  std::string Detail;   // why node did not run ("unusable" only), made safe
  std::string Fix;      // the one step to take
  std::string Text() const;
};

// The time the probe gives `node --version`, and how much it keeps of what it
// prints.
inline constexpr std::chrono::seconds kNodeProbeLimit(5);
inline constexpr size_t kNodeProbeCapture = 4096;

// Passes an adapter that does not need Node, or when a new enough node
// answered; otherwise fails with an error carrying a NodeRequiredError.
base::Status CheckNode(std::stop_token stop, const Probe& probe, const Adapter& adapter);

// The real system: the PATH's absolute folders only, and `node --version` run
// with PATH as its whole environment, within kNodeProbeLimit.
Probe SystemProbe();

// The probe's environment out of entries: only those named PATH in any case.
std::vector<std::string> minimalEnvFrom(const std::vector<std::string>& entries);
// minimalEnvFrom of this program's environment.
std::vector<std::string> minimalEnv();

// "Install Node.js <major> or newer from <page> (Quillmoor does not include
// it), then restart Quillmoor."
std::string nodeFix(std::string_view min_node);

// text with control characters, invalid UTF-8 and U+FFFD as spaces, runs of
// white space as one, trimmed, and cut to limit bytes (on a character
// boundary) followed by "..." when longer.
std::string safeText(std::string_view text, size_t limit);

}  // namespace quillmoor::acp::manifest
