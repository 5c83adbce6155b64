// The secret scrubber over 10 MB of an agent's stored conversation in the
// form the Claude Code CLI writes it: one JSON object a line, each with its
// ids, times, folder and branch, holding prompts, replies, tool calls (shell
// commands, file reads with numbered lines, edits) and their results with
// the edit's patch; now and then a credential. Each line is scrubbed on its
// own, as recordings and batons hand the scrubber a message at a time.
// Paired in one run with the floor, a plain byte scan of the same lines for
// their line breaks, and the ratio of the two reported.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "paired.h"
#include "scrub/scrub.h"

namespace {

std::string hex(std::mt19937& rng, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(d[rng() % 16]);
  return s;
}

std::string uuid(std::mt19937& rng) {
  return hex(rng, 8) + "-" + hex(rng, 4) + "-4" + hex(rng, 3) + "-a" + hex(rng, 3) + "-" +
         hex(rng, 12);
}

std::string b62(std::mt19937& rng, size_t n) {
  static const char* d = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(d[rng() % 62]);
  return s;
}

// A JSON string's body.
std::string esc(std::string_view s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '"':
        o += "\\\"";
        break;
      case '\\':
        o += "\\\\";
        break;
      case '\n':
        o += "\\n";
        break;
      case '\t':
        o += "\\t";
        break;
      default:
        o.push_back(c);
    }
  }
  return o;
}

const std::vector<std::string> kProse = {
    "I'll look at how the configuration is loaded before changing the retry logic.",
    "The tests pass now. The token refresh path reads the expiry from the response and retries "
    "twice; the maxTokens budget comes from settings.",
    "Let me check the failing test first, then update the handler so that it returns a 404 "
    "when the user is missing instead of panicking.",
    "Found it: `parseDuration` treats an empty string as zero, so the cache never expires. "
    "I'll make it an error and add a test for it.",
    "Done. I renamed `timeout_ms` to `request_timeout_ms`, updated the three call sites and "
    "the docs, and the whole suite passes (142 tests).",
};

const std::vector<std::string> kCode = {
    "fn load_settings(path: &Path) -> Result<Settings> {\n    let text = "
    "fs::read_to_string(path)?;\n    let settings: Settings = toml::from_str(&text)?;\n    "
    "Ok(settings)\n}\n",
    "export async function fetchUser(id: string): Promise<User> {\n  const res = await "
    "fetch(`/api/users/${id}`);\n  if (!res.ok) throw new Error(`status ${res.status}`);\n  "
    "return res.json();\n}\n",
    "def retry(fn, attempts=3, base_delay=0.2):\n    for i in range(attempts):\n        try:\n  "
    "          return fn()\n        except TimeoutError:\n            time.sleep(base_delay * 2 "
    "** i)\n    raise RuntimeError(\"gave up\")\n",
    "services:\n  web:\n    image: nginx:1.25\n    ports:\n      - \"8080:80\"\n    "
    "environment:\n      - LOG_LEVEL=info\n",
};

const std::vector<std::string> kCommands = {
    "git status --short",
    "cargo test --workspace 2>&1 | tail -20",
    "npm run build",
    "rg -n \"parseDuration\" src/",
    "go test ./... -run TestCache -count=1",
    "ls -la src/components",
};

const std::vector<std::string> kOutputs = {
    " M src/main.rs\n?? notes.md\n",
    "   Compiling serde v1.0.197\ntest auth::refresh_token_expired ... ok\ntest result: ok. 42 "
    "passed; 0 failed\n",
    "npm WARN deprecated inflight@1.0.6: This module is not supported\nadded 312 packages, and "
    "audited 313 packages in 4s\n",
    "src/cache.rs:41:    let ttl = parseDuration(&cfg.ttl)?;\nsrc/cache.rs:88:fn "
    "parseDuration(s: &str) -> Result<Duration> {\n",
    "ok  \texample.com/app/cache\t0.412s\n",
};

const std::vector<std::string> kSecrets = {
    "export AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
    "curl -u admin:Sup3rS3cret! https://api.example.com/v1/items",
    "mysql -h db -u root -pHunter2Hunter2 app",
    "DATABASE_URL=postgres://app:pa55w0rdXyz@db.internal:5432/app",
    "docker login -u deploy -p Dk3rPassw0rd registry.example.com",
};

struct Maker {
  std::mt19937 rng{7};
  std::string session = uuid(rng);
  std::string parent = uuid(rng);
  int second = 0;

  std::string head(const char* type) {
    std::string id = uuid(rng);
    std::string h = "{\"parentUuid\":\"" + parent +
                    "\",\"isSidechain\":false,\"userType\":"
                    "\"external\",\"cwd\":\"/home/dev/work/app\",\"sessionId\":\"" +
                    session +
                    "\",\"version\":\"1.0.51\",\"gitBranch\":\"fix-cache-ttl\",\"type\":\"" + type +
                    "\",";
    parent = id;
    return h;
  }
  std::string tail() {
    ++second;
    char t[64];
    std::snprintf(t, sizeof t, "2026-12-19T10:%02d:%02d.%03dZ", second / 60 % 60, second % 60,
                  static_cast<int>(rng() % 1000));
    return ",\"uuid\":\"" + parent + "\",\"timestamp\":\"" + t + "\"}";
  }
  std::string usage() {
    return "\"usage\":{\"input_tokens\":" + std::to_string(rng() % 50) +
           ",\"cache_creation_input_tokens\":" + std::to_string(rng() % 4000) +
           ",\"cache_read_input_tokens\":" + std::to_string(rng() % 90000) +
           ",\"output_tokens\":" + std::to_string(rng() % 900) + ",\"service_tier\":\"standard\"}";
  }
  std::string assistant(const std::string& content) {
    return head("assistant") + "\"message\":{\"id\":\"msg_01" + b62(rng, 22) +
           "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-sonnet-4-20250514\","
           "\"content\":[" +
           content + "],\"stop_reason\":null,\"stop_sequence\":null," + usage() +
           "},\"requestId\":\"req_011" + b62(rng, 21) + "\"" + tail();
  }
  std::string user(const std::string& content, const std::string& extra = "") {
    return head("user") + "\"message\":{\"role\":\"user\",\"content\":" + content + "}" + extra +
           tail();
  }
  std::string toolId() { return "toolu_01" + b62(rng, 22); }

  std::string next(bool secret) {
    const unsigned r = rng() % 10;
    if (r == 0) return user("\"" + esc(kProse[rng() % kProse.size()]) + "\"");
    if (r <= 2)
      return assistant("{\"type\":\"text\",\"text\":\"" + esc(kProse[rng() % kProse.size()]) +
                       "\"}");
    if (r <= 5) {
      const std::string id = toolId();
      const std::string cmd =
          secret ? kSecrets[rng() % kSecrets.size()] : kCommands[rng() % kCommands.size()];
      const std::string out = kOutputs[rng() % kOutputs.size()];
      return assistant("{\"type\":\"tool_use\",\"id\":\"" + id +
                       "\",\"name\":\"Bash\",\"input\":{\"command\":\"" + esc(cmd) +
                       "\",\"description\":\"Run the command\"}}") +
             "\n" +
             user("[{\"tool_use_id\":\"" + id + "\",\"type\":\"tool_result\",\"content\":\"" +
                      esc(out) + "\",\"is_error\":false}]",
                  ",\"toolUseResult\":{\"stdout\":\"" + esc(out) +
                      "\",\"stderr\":\"\",\"interrupted\":false,\"isImage\":false}");
    }
    if (r <= 7) {
      // A file read: numbered lines.
      const std::string id = toolId();
      std::string body;
      int n = 1;
      for (int k = 0; k < 4 + static_cast<int>(rng() % 8); ++k) {
        std::string piece = kCode[rng() % kCode.size()];
        size_t at = 0;
        while (at < piece.size()) {
          size_t nl = piece.find('\n', at);
          if (nl == std::string::npos) nl = piece.size();
          char num[16];
          std::snprintf(num, sizeof num, "%6d\xe2\x86\x92", n++);
          body += num + piece.substr(at, nl - at) + "\n";
          at = nl + 1;
        }
      }
      return assistant("{\"type\":\"tool_use\",\"id\":\"" + id +
                       "\",\"name\":\"Read\",\"input\":{\"file_path\":\"/home/dev/work/app/src/"
                       "cache.rs\"}}") +
             "\n" +
             user("[{\"tool_use_id\":\"" + id + "\",\"type\":\"tool_result\",\"content\":\"" +
                  esc(body) + "\"}]");
    }
    // An edit and its patch.
    const std::string id = toolId();
    const std::string oldS = "    pub timeout_ms: u64,";
    const std::string newS = "    pub request_timeout_ms: u64,";
    const std::string patch =
        "{\"oldStart\":10,\"oldLines\":7,\"newStart\":10,\"newLines\":7,"
        "\"lines\":[\" pub struct Config {\",\"-" +
        esc(oldS) + "\",\"+" + esc(newS) + "\",\"     pub max_retries: u32,\",\" }\"]}";
    return assistant("{\"type\":\"tool_use\",\"id\":\"" + id +
                     "\",\"name\":\"Edit\",\"input\":{\"file_path\":\"/home/dev/work/app/src/"
                     "config.rs\",\"old_string\":\"" +
                     esc(oldS) + "\",\"new_string\":\"" + esc(newS) + "\"}}") +
           "\n" +
           user("[{\"tool_use_id\":\"" + id +
                    "\",\"type\":\"tool_result\",\"content\":\"The "
                    "file /home/dev/work/app/src/config.rs has been updated.\"}]",
                ",\"toolUseResult\":{\"filePath\":\"/home/dev/work/app/src/config.rs\","
                "\"oldString\":\"" +
                    esc(oldS) + "\",\"newString\":\"" + esc(newS) + "\",\"structuredPatch\":[" +
                    patch + "],\"userModified\":false}");
  }
};

// The lines of a 10 MB transcript; one in 50 tool calls runs a command that
// holds a credential.
const std::vector<std::string>& lines() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> out;
    Maker m;
    size_t n = 0;
    while (n < 10'000'000) {
      const std::string block = m.next(m.rng() % 50 == 0);
      size_t at = 0;
      while (at < block.size()) {
        size_t nl = block.find('\n', at);
        if (nl == std::string::npos) nl = block.size();
        out.push_back(block.substr(at, nl - at) + "\n");
        n += out.back().size();
        at = nl + 1;
      }
    }
    return out;
  }();
  return v;
}

size_t totalBytes() {
  size_t n = 0;
  for (const auto& l : lines()) n += l.size();
  return n;
}

// The least any reading of the lines costs: one byte scan of each for its
// line breaks.
size_t floorScan() {
  size_t breaks = 0;
  for (const auto& l : lines()) {
    const char* p = l.data();
    const char* end = p + l.size();
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) !=
           nullptr) {
      ++breaks;
      ++p;
    }
  }
  return breaks;
}

void BM_ScrubClaudeTranscript10MB(benchmark::State& state) {
  const auto s = quillmoor::scrub::NewScrubber({"the-known-value-42", "hunter2hunter2"});
  const size_t bytes = totalBytes();
  bench::Paired pairs;
  for (auto _ : state) {
    pairs.Run(
        [&] {
          for (const auto& l : lines()) benchmark::DoNotOptimize(s.Scrub(l));
          return true;
        },
        [&] {
          benchmark::DoNotOptimize(floorScan());
          return true;
        });
  }
  pairs.Report(state);
  // Decimal megabytes a second of the scrubber alone (its median run).
  state.counters["MB_per_s"] = static_cast<double>(bytes) / 1e6 / (pairs.MedianCase() / 1000);
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ScrubClaudeTranscript10MB)->Unit(benchmark::kMillisecond)->Iterations(5);

// Hostile texts of state.range(0) bytes and half that, paired: a pass
// linear in its input takes twice as long on the whole as on the half, not
// four times (ratio near 2), and ms_per_MB stays flat from size to size.
void BM_ScrubHostile(benchmark::State& state, std::string unit) {
  const auto s = quillmoor::scrub::NewScrubber({});
  std::string whole, half;
  while (whole.size() < static_cast<size_t>(state.range(0))) whole += unit;
  half = whole.substr(0, whole.size() / 2);
  bench::Paired pairs;
  for (auto _ : state) {
    pairs.Run(
        [&] {
          benchmark::DoNotOptimize(s.Scrub(whole));
          return true;
        },
        [&] {
          benchmark::DoNotOptimize(s.Scrub(half));
          return true;
        });
  }
  pairs.Report(state);
  state.counters["ms_per_MB"] = pairs.MedianCase() / (static_cast<double>(whole.size()) / 1e6);
}
#define QM_HOSTILE(name, unit)                                \
  BENCHMARK_CAPTURE(BM_ScrubHostile, name, std::string(unit)) \
      ->Arg(1 << 16)                                          \
      ->Arg(1 << 20)                                          \
      ->Unit(benchmark::kMillisecond)                         \
      ->Iterations(3);
QM_HOSTILE(unclosed_prefix_lines, "a [REDACTED: b\n")
QM_HOSTILE(open_brackets, "password: [{(")
QM_HOSTILE(flags, "mysql -p ")
QM_HOSTILE(wrapped_column, "Zx9Yw8Vu7Ts6Rq5P\n")
QM_HOSTILE(quoted_token, "key='aB3dE5fG7hJ9kL1m)")
QM_HOSTILE(long_marks_line, "token=[REDACTED: jwt]x ")

}  // namespace
