/*
 * Checks the command list from its smallest pieces up to whole sections: word splitting, the
 * strict form, folding of repeated runs, the choice of rows shown, and the hardening of a finished
 * baton. Expected values are mostly exact texts, so a change of wording, clipping or order in the
 * section shows up here. Scrubbing is replaced by a fixed substitution, which makes the effect of
 * scrubbing before folding and clipping visible in the results.
 */
#include <gtest/gtest.h>

#include "baton/build.h"

namespace quillmoor::baton {
namespace {

// Stands in for the builder's scrub: a fixed secret becomes a mark.
std::string fakeScrub(std::string_view text) {
  std::string s(text);
  for (const std::string secret : {"hunter2secret", "s3cr3tvalue"}) {
    // Each search starts again from the beginning; it ends because the mark contains neither
    // secret.
    for (size_t p; (p = s.find(secret)) != std::string::npos;) {
      s.replace(p, secret.size(), "[REDACTED: known-secret]");
    }
  }
  return s;
}

// Commands whose lines all differ, so that none are folded; the first failedOldest of them failed.
std::vector<Command> distinct(int n, int failedOldest = 0) {
  std::vector<Command> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(Command{"step " + std::to_string(i), i < failedOldest ? "failed" : "ok",
                          i < failedOldest ? "broke" : ""});
  }
  return out;
}

TEST(Commands, StrictForms) {
  // The cases cover env options, quoting, paths and marks. "sudo make test" keeps only sudo,
  // because make is not a known subcommand word.
  const std::pair<std::string, std::string> cases[] = {
      {"git commit -m message", "git commit ..."},
      {"npm test", "npm test"},
      {"FOO=1 /usr/bin/make all", "make ..."},
      {"env -i PATH=/x ./run.sh fast", "run.sh ..."},
      {"env -S 'make test'", "make test"},
      {"sudo make test", "sudo ..."},
      {"C:\\tools\\deploy.exe status", "deploy.exe status"},
      {"A=1 B=2", ""},
      {"env --split-string='go vet ./...'", "go vet ..."},
      {"env -u HOME -C /tmp -- ls -la", "ls ..."},
      {"env -u", ""},
      {"\"git\" 'push' origin", "git push ..."},
      {"curl -H [REDACTED: bearer-token] x", "curl ..."},
      {"[REDACTED: api-key] run", "[redacted] run"},
      {"[REDACTED: known-secret] run", "[REDACTED: ..."},
      {"make test; rm -rf /", "make test ..."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Strictly(in), want) << in;
}

TEST(Commands, ShellWords) {
  using W = std::vector<std::string>;
  EXPECT_EQ(shellWords("a  b\tc"), (W{"a", "b", "c"}));
  EXPECT_EQ(shellWords("a|b;c&&d(e)`f`{g}"), (W{"a", "b", "c", "d", "e", "f", "g"}));
  EXPECT_EQ(shellWords("echo $(date) x"), (W{"echo", "date", "x"}));
  EXPECT_EQ(shellWords("say \"a b\" 'c d' $'e\\' f' \"\""),
            (W{"say", "\"a b\"", "'c d'", "$'e\\' f'", "\"\""}));
  // The escaped space joins "a" and "b", while the backslash in single quotes is plain, so that
  // quote closes right after it.
  EXPECT_EQ(shellWords("a\\ b 'x\\' y"), (W{"a\\ b", "'x\\'", "y"}));
  EXPECT_EQ(shellWords("open \"unclosed rest"), (W{"open", "\"unclosed rest"}));
  EXPECT_EQ(shellWords("end\\"), (W{"end\\"}));
  EXPECT_EQ(unquote("\"a'b\""), "ab");
}

TEST(Commands, RepeatedFailingCommand) {
  std::vector<Command> cmds = {{"go test ./...", "ok", ""},
                               {"go test ./...", "ok", ""},
                               {"go test ./...", "failed", "--- FAIL: TestLogin s3cr3tvalue"}};
  // The three runs fold into one row that carries the outcome and detail of the last.
  EXPECT_EQ(commandsSection(cmds, false, fakeScrub),
            "- `go test ./...` - run 3 times, last: FAILED: --- FAIL: TestLogin "
            "[REDACTED: known-secret]");
  // The strict form shortens the line and leaves out the failure output but keeps the count and
  // outcome.
  EXPECT_EQ(commandsSection(cmds, true, fakeScrub), "- `go test ...` - run 3 times, last: FAILED");
  EXPECT_EQ(commandsSection({}, false, fakeScrub), "No commands recorded.");
  // A failure detail is clipped to 120 bytes after scrubbing.
  std::vector<Command> long_fail = {{"x", "failed", std::string(300, 'e')}};
  // Of 300 bytes, 120 are kept, so the mark names the other 180.
  EXPECT_EQ(commandsSection(long_fail, false, fakeScrub),
            "- `x` - FAILED: " + std::string(120, 'e') + "…[clipped 180 bytes]");
}

TEST(Commands, NotesAndLines) {
  // The two deploy lines differ only in their secrets, so they become equal once scrubbed and fold
  // into one row. The date command has no outcome and gets no note.
  std::vector<Command> cmds = {{"deploy --token hunter2secret", "ok", ""},
                               {"deploy --token s3cr3tvalue", "ok", ""},
                               {"echo `date`", "", ""},
                               {"long\nsecond line", "interrupted", ""},
                               {"fine", "ok", ""}};
  EXPECT_EQ(commandsSection(cmds, false, fakeScrub),
            "- `deploy --token [REDACTED: known-secret]` - run 2 times, last: ok\n"
            "- `echo 'date'`\n"
            "- `long ...` - interrupted by the user\n"
            "- `fine`");
  // A line is clipped to 200 bytes.
  EXPECT_EQ(commandLine(std::string(250, 'a'), false, fakeScrub),
            std::string(200, 'a') + "…[clipped 50 bytes]");
}

TEST(Commands, NewestAndFailedRowsShown) {
  std::string twenty = commandsSection(distinct(20), false, fakeScrub);
  // The newest 15 of 20 rows are steps 5 to 19; none failed, so the oldest 5 are only counted.
  EXPECT_TRUE(twenty.starts_with("- `step 5`\n")) << twenty;
  EXPECT_TRUE(twenty.ends_with("- `step 19`\n- ... and 5 older commands")) << twenty;

  std::string thirty = commandsSection(distinct(30, 12), false, fakeScrub);
  std::string want;
  // Steps 2 to 11 are the ten newest failures outside the newest 15. Steps 0 and 1 exceed that
  // limit, and 12 to 14 did not fail, which makes 5 hidden.
  for (int i = 2; i < 12; ++i) want += "- `step " + std::to_string(i) + "` - FAILED: broke\n";
  for (int i = 15; i < 30; ++i) want += "- `step " + std::to_string(i) + "`\n";
  want += "- ... and 5 older commands";
  EXPECT_EQ(thirty, want);

  EXPECT_TRUE(
      commandsSection(distinct(16), false, fakeScrub).ends_with("- ... and 1 older command"));
}

TEST(Commands, Harden) {
  Baton b;
  b.ID = "x";
  // Without a command section the baton comes back unchanged.
  EXPECT_EQ(Render(Harden(b)), Render(b));
  Baton withList = b.Set(kCommandsRun,
                         "- `git commit -m \"fix\"` - run 2 times, last: FAILED: hook said: no\n"
                         "- `npm test` - FAILED: 3 failing\n"
                         "- `make all`\n"
                         "- ... and 4 older commands");
  Baton hard = Harden(withList);
  EXPECT_EQ(hard.section(kCommandsRun),
            "- `git commit ...` - run 2 times, last: FAILED\n"
            "- `npm test` - FAILED\n"
            "- `make ...`");
  // Harden works on a copy, so the baton passed in still has its failure output.
  EXPECT_NE(withList.section(kCommandsRun).find("hook said"), std::string::npos);
  // When no line of the list survives, the section says so instead of becoming empty.
  EXPECT_EQ(Harden(b.Set(kCommandsRun, "- ... and 4 older commands")).section(kCommandsRun),
            "No commands recorded.");
}

}  // namespace
}  // namespace quillmoor::baton
