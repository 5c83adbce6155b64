#include "session/ring.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace quillmoor::session {
namespace {

std::span<const char> S(const std::string& s) { return {s.data(), s.size()}; }

TEST(RingTest, HoldsNewestBytesAcrossWraps) {
  Ring r(8);
  r.write(S("abc"));
  EXPECT_EQ(r.held(), 3u);
  EXPECT_EQ(r.replay(), "abc");
  r.write(S("defgh"));  // exactly full: pos back at 0
  EXPECT_EQ(r.held(), 8u);
  r.write(S("ij"));
  EXPECT_EQ(r.tail(0).first, "cdefghij");
  r.write(S("0123456789xyz"));  // longer than the ring
  EXPECT_EQ(r.tail(0).first, "56789xyz");
  r.write(S("Q"));
  EXPECT_EQ(r.tail(0).first, "6789xyzQ");
}

TEST(RingTest, GrowingThenWrappingKeepsTheNewestBytes) {
  // Against the plain truth (the last size bytes of everything written), with
  // chunks that cross the ring's growth steps and its first wrap in one write.
  for (size_t size : {size_t{8}, size_t{5000}, size_t{20000}}) {
    Ring r(size);
    std::string all;
    size_t step = 1;
    for (int i = 0; i < 60; ++i) {
      std::string chunk(step, static_cast<char>('a' + i % 26));
      chunk.back() = static_cast<char>('0' + i % 10);
      r.write(S(chunk));
      all += chunk;
      const std::string want = all.size() > size ? all.substr(all.size() - size) : all;
      ASSERT_EQ(r.held(), want.size()) << size << " " << i;
      ASSERT_EQ(r.tail(0).first, want) << size << " " << i;
      // Reads while the ring is still growing, and just after it wrapped:
      // a short tail, everything since a held offset, and the offsets just
      // outside what is held.
      const auto total = static_cast<int64_t>(all.size());
      const auto held = static_cast<int64_t>(want.size());
      const int64_t n = std::min<int64_t>(held, 7);
      ASSERT_EQ(r.tail(n).first, want.substr(want.size() - static_cast<size_t>(n)));
      ASSERT_EQ(r.tail(n).second, n < held) << size << " " << i;
      ASSERT_EQ(r.since(total, total - held), want) << size << " " << i;
      ASSERT_EQ(r.since(total, total - n), want.substr(want.size() - static_cast<size_t>(n)));
      ASSERT_FALSE(r.since(total, total - held - 1).has_value()) << size << " " << i;
      ASSERT_FALSE(r.since(total, total + 1).has_value()) << size << " " << i;
      if (all.size() <= size) {
        ASSERT_EQ(r.replay(), all) << size << " " << i;
      }
      step = step * 3 % 4099 + 1;
    }
  }
}

TEST(RingTest, ReplayOfWrappedRingStartsAfterFirstLineFeed) {
  Ring r(8);
  r.write(S("ab\ncd\nef"));
  EXPECT_EQ(r.replay(), "cd\nef");  // full (pos wrapped to 0): cut at the first line feed
  Ring plain(16);
  plain.write(S("ab\ncd"));
  EXPECT_EQ(plain.replay(), "ab\ncd");  // not wrapped: nothing cut
  Ring nolf(4);
  nolf.write(S("abcdef"));
  EXPECT_EQ(nolf.replay(), "cdef");  // wrapped without a line feed: whole
}

TEST(RingTest, TailSaysWhetherMoreIsHeld) {
  Ring r(16);
  r.write(S("hello world"));
  auto [t, cut] = r.tail(5);
  EXPECT_EQ(t, "world");
  EXPECT_TRUE(cut);
  auto [all, cut2] = r.tail(11);
  EXPECT_EQ(all, "hello world");
  EXPECT_FALSE(cut2);
  EXPECT_FALSE(r.tail(-1).second);
}

TEST(RingTest, SinceOffsets) {
  // 1,000,000 bytes through the real ring size.
  Ring r;
  std::string block(1000, 'x');
  for (int i = 0; i < 1000; ++i) {
    block[0] = static_cast<char>('a' + i % 26);
    r.write(S(block));
  }
  const int64_t total = 1'000'000;
  struct Case {
    int64_t from;
    bool found;
    size_t len;
  };
  for (const Case& c : {Case{999'000, true, 1000}, Case{400'000, false, 0},
                        Case{1'000'001, false, 0}, Case{1'000'000, true, 0},
                        Case{total - 524'288, true, 524'288}, Case{total - 524'289, false, 0}}) {
    auto got = r.since(total, c.from);
    ASSERT_EQ(got.has_value(), c.found) << c.from;
    if (c.found) {
      EXPECT_EQ(got->size(), c.len) << c.from;
    }
  }
  EXPECT_EQ(r.since(total, 999'000)->substr(0, 1), std::string(1, 'a' + 999 % 26));
}

// ---- Scanner ----

bool ScanAll(BellScanner& s, const std::vector<std::string>& chunks) {
  bool bell = false;
  for (const auto& c : chunks) bell = s.scan(S(c)) || bell;
  return bell;
}

TEST(BellScannerTest, Bells) {
  struct Case {
    std::string name;
    std::string in;
    bool bell;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"plain", "ding\x07", true},
           {"title ended by BEL", "\x1b]0;title\x07", false},
           {"title ended by ST", "\x1b]0;ti\x07tle\x1b\\", false},
           {"inside control sequence", "\x1b[1\x07m", true},
           {"inside private mode",
            "\x1b[?10\x07"
            "49h",
            true},
           {"none", "\x1b[31mred\x1b[0m", false},
       }) {
    BellScanner s;
    EXPECT_EQ(s.scan(S(c.in)), c.bell) << c.name;
  }
}

TEST(BellScannerTest, ModesAcrossChunksAndReset) {
  BellScanner s;
  ScanAll(s, {"\x1b[?20", "04h"});
  EXPECT_TRUE(s.modes().bracketedPaste());
  EXPECT_EQ(s.modes().at[12], 0);

  BellScanner alt;
  ScanAll(alt, {"xx\x1b[?1049h"});
  EXPECT_TRUE(alt.modes().altScreen());
  EXPECT_EQ(alt.modes().at[0], 2);
  ScanAll(alt, {"\x1b"
                "c"});
  EXPECT_FALSE(alt.modes().altScreen());
  EXPECT_EQ(alt.modes().restore(1000), "");

  BellScanner multi;
  ScanAll(multi, {"\x1b[?1000;1006h\x1b[?25l"});
  EXPECT_EQ(multi.modes().restore(1000), "\x1b[?25l\x1b[?1000h\x1b[?1006h");
  ScanAll(multi, {"\x1b[?25h\x1b[?1000l"});
  EXPECT_EQ(multi.modes().restore(1000), "\x1b[?1006h");
  // Unknown modes and sequences that are not private-mode changes are ignored.
  BellScanner other;
  ScanAll(other, {"\x1b[?9999h\x1b[2004h\x1b[?2004x"});
  EXPECT_EQ(other.modes().changed, 0);
}

// Plain text is passed over several bytes at a time: a bell or a mode switch
// anywhere in it, among bytes that differ from BEL and ESC in one bit, is
// still seen, at its exact offset, however the output is split into chunks.
TEST(BellScannerTest, FindsBellsAndSwitchesAnywhereInText) {
  const std::string text = "\x06\x08\x1a\x1c\x87\x9b\xff\x17\x0f\x3b plain text, more of it";
  for (size_t at = 0; at <= 20; ++at) {
    std::string bell = text;
    bell.insert(at, "\x07");
    std::string mode = text;
    mode.insert(at, "\x1b[?2004h");
    for (size_t split : {size_t{1}, size_t{3}, size_t{8}, size_t{9}, mode.size()}) {
      auto chunks = [&](const std::string& s) {
        std::vector<std::string> out;
        for (size_t i = 0; i < s.size(); i += split) out.push_back(s.substr(i, split));
        return out;
      };
      BellScanner quiet, rung, switched;
      EXPECT_FALSE(ScanAll(quiet, chunks(text))) << split;
      EXPECT_TRUE(ScanAll(rung, chunks(bell))) << at << " " << split;
      EXPECT_FALSE(ScanAll(switched, chunks(mode))) << at << " " << split;
      EXPECT_TRUE(switched.modes().bracketedPaste()) << at << " " << split;
      EXPECT_EQ(switched.modes().at[12], static_cast<int64_t>(at)) << split;
    }
  }
}

TEST(TermModesTest, RestoreOnlyModesSwitchedBeforeStart) {
  BellScanner s;
  // cursor hidden at 0, alternate screen at 6
  ScanAll(s, {"\x1b[?25l\x1b[?1049h", std::string(100, 'x')});
  EXPECT_EQ(s.modes().restore(50), "\x1b[?1049h\x1b[?25l");  // table order: 1049 first
  EXPECT_EQ(s.modes().restore(3), "\x1b[?25l");
  EXPECT_EQ(s.modes().restore(0), "");
}

// A replay that starts while a full-screen program was on the alternate
// screen, which it has left since, is drawn there too, so that its screens do
// not stay on the normal screen after it.
TEST(TermModesTest, AReplayStartingOnTheAlternateScreenIsDrawnThere) {
  const std::string screens(100, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> out;
    int64_t start;
    const char* prefix;
  };
  const Case cases[] = {
      // on at 0, off at 108
      {"left it since", {"[?1049h", screens, "[?1049l$ "}, 50, "[?1049h"},
      {"start after it left", {"[?1049h", screens, "[?1049l$ "}, 110, ""},
      {"start before it came", {"x[?1049h", screens, "[?1049l"}, 1, ""},
      {"the old form", {"[?47h", screens, "[?47l"}, 50, "[?47h"},
      {"a reset ended it",
       {"[?1047h", screens,
        ""
        "c$ "},
       50,
       "[?1047h"},
      // on at 0, a second, redundant switch on at 108
      {"switched on again", {"[?1049h", screens, "[?1049h", screens}, 50, "[?1049h"},
      // on at 0, off at 108, on at 116, off at 224
      {"between two programs",
       {"[?1049h", screens, "[?1049l[?1049h", screens, "[?1049l"},
       112,
       ""},
      {"in the second program",
       {"[?1049h", screens, "[?1049l[?1049h", screens, "[?1049l"},
       150,
       "[?1049h"},
  };
  for (const Case& c : cases) {
    BellScanner s;
    ScanAll(s, c.out);
    EXPECT_EQ(s.modes().restore(c.start), c.prefix) << c.name;
  }

  // Past the changes it keeps, only modes switched before the start count.
  BellScanner many;
  for (size_t i = 0; i < TermModes::kAltChanges; ++i) {
    ScanAll(many, {"[?1049h", screens, "[?1049l"});
  }
  EXPECT_EQ(many.modes().restore(50), "");  // its change at 108 is forgotten
  EXPECT_EQ(many.modes().restore(116 * 63 + 50), "[?1049h");
}

}  // namespace
}  // namespace quillmoor::session
