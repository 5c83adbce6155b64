// Shared by the team package's tests: reading golden files and a fixed zone.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "base/clock.h"
#include "team/messages.h"

namespace quillmoor::team::testing {

inline std::string Golden(const std::string& name) {
  std::ifstream in(std::string(QM_TEAM_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Times are written in the local zone; the golden files are in UTC.
inline void UseUTC() {
  setenv("TZ", "UTC", 1);
  tzset();
}

// Builds the store whose file is testdata/messages.json and whose events are
// testdata/team-events.jsonl.
inline void FillGolden(Store& store, base::FakeClock& clock) {
  using namespace std::chrono_literals;
  Sender alpha;
  alpha.Pane = "p-a";
  alpha.Role = "worker";
  alpha.Name = "alpha";
  ASSERT_TRUE(store.Send(alpha, "p-b", "  hello <b> & \"q\"  "));
  clock.Advance(1500ms);
  ASSERT_TRUE(store.SendSystem("p-a", "task T1 changed"));
  clock.Advance(2s);
  ASSERT_TRUE(store.Read("p-b", 1));
  store.MarkNotified("p-a", {2});
  ASSERT_TRUE(store.Send(UserSender(), "p-b", "hi"));
}

}  // namespace quillmoor::team::testing
