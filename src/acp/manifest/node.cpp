#include "acp/manifest/node.h"

#include <unistd.h>

#include "base/lookpath.h"
#include "base/text.h"
#include "base/utf8.h"
#include "proctree/process.h"

extern char** environ;

namespace quillmoor::acp::manifest {

namespace {

constexpr char kNodeDownloads[] = "https://nodejs.org/en/download";
constexpr size_t kDetailLimit = 200;

base::Error needNode(const Adapter& a, std::string problem, std::string found = "",
                     std::string detail = "") {
  NodeRequiredError e;
  e.Adapter = a.ID;
  e.Name = a.Name;
  e.Problem = std::move(problem);
  e.Found = std::move(found);
  e.Need = a.MinNode;
  e.Detail = std::move(detail);
  e.Fix = nodeFix(a.MinNode);
  std::string text = e.Text();
  return base::Error::WithDetail(std::move(text), std::move(e));
}

}  // namespace

std::string NodeRequiredError::Text() const {
  if (Problem == "too old") {
    return fmt::format("{} needs Node.js {} or newer; found {}", Name, Need, Found);
  }
  if (Problem == "unusable") {
    return fmt::format("{} needs Node.js {} or newer; node did not run: {}", Name, Need, Detail);
  }
  return fmt::format("{} needs Node.js {} or newer; node was not found on PATH", Name, Need);
}

std::string nodeFix(std::string_view min_node) {
  std::string_view major = min_node;
  if (size_t dot = min_node.find('.'); dot != std::string_view::npos && dot > 0) {
    major = min_node.substr(0, dot);
  }
  return fmt::format(
      "Install Node.js {} or newer from {} (Quillmoor does not include it), then restart "
      "Quillmoor.",
      major, kNodeDownloads);
}

std::string safeText(std::string_view text, size_t limit) {
  std::string spaced;
  spaced.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    char32_t r = base::utf8::Decode(text.substr(i), &n);
    const bool bad = r == base::utf8::kRuneError || r < 0x20 || (r >= 0x7f && r <= 0x9f);
    if (bad) {
      spaced += ' ';
    } else {
      spaced.append(text.substr(i, n));
    }
    i += n;
  }
  std::string out = base::Join(base::Fields(spaced), " ");
  if (out.size() > limit) {
    out = std::string(base::utf8::CutBytes(out, limit)) + "...";
  }
  return out;
}

std::vector<std::string> minimalEnvFrom(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    if (base::utf8::ToUpper(std::string_view(e).substr(0, eq)) == "PATH") out.push_back(e);
  }
  return out;
}

std::vector<std::string> minimalEnv() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return minimalEnvFrom(entries);
}

base::Status CheckNode(std::stop_token stop, const Probe& probe, const Adapter& adapter) {
  if (!adapter.NeedsNode) return base::Ok();
  auto path = probe.LookPath("node");
  // A path that is not absolute would be a program in whatever folder this
  // runs in (a project just cloned, say), never one the user installed.
  if (!path || path->empty() || !base::HasPrefix(*path, "/")) {
    return base::Unexpected(needNode(adapter, "missing"));
  }
  auto printed = probe.Output(stop, *path, {"--version"});
  if (!printed) {
    return base::Unexpected(
        needNode(adapter, "unusable", "", safeText(printed.error().Text(), kDetailLimit)));
  }
  auto found = ParseVersion(*printed);
  if (!found) {
    return base::Unexpected(
        needNode(adapter, "unusable", "", safeText(found.error().Text(), kDetailLimit)));
  }
  auto need = ParseVersion(adapter.MinNode);
  if (need && Compare(*found, *need) < 0) {
    return base::Unexpected(needNode(adapter, "too old", found->String()));
  }
  return base::Ok();
}

Probe SystemProbe() {
  Probe p;
  p.LookPath = [](std::string_view name) { return base::LookPath(name); };
  p.Output = [](std::stop_token stop, const std::string& path,
                const std::vector<std::string>& args) -> base::Result<std::string> {
    if (stop.stop_requested()) return base::Unexpected(base::kErrCanceled);
    proctree::Command cmd;
    cmd.path = path;
    cmd.args.push_back(path);
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.env = minimalEnv();
    auto run = proctree::Output(cmd, kNodeProbeLimit, std::chrono::seconds(1));
    if (!run.started) {
      return base::Unexpected(base::Error::New(fmt::format("{} could not be started", path)));
    }
    if (run.timed_out) {
      return base::Unexpected(base::Error::New(
          fmt::format("it did not answer within {}", base::FormatDuration(kNodeProbeLimit))));
    }
    if (!run.Success())
      return base::Unexpected(base::Error::New(proctree::ExitText(run.wait_status)));
    if (run.out.size() > kNodeProbeCapture) run.out.resize(kNodeProbeCapture);
    return run.out;
  };
  return p;
}

}  // namespace quillmoor::acp::manifest
