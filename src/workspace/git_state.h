// The state of the workspace's git refresh and of the conflict radar that
// ends each refresh, shared by git_refresh.cpp and radar.cpp. Everything here
// is guarded by GitRefresh::mu (gitMu), which is never held across a git call
// or together with the workspace's own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "gitx/bases.h"
#include "radar/engine.h"
#include "workspace/workspace.h"

namespace quillmoor::workspace {

// The conflict radar's state (radar.cpp).
struct RadarState {
  using WallTime = base::Clock::WallTime;
  struct BasesMark {
    std::shared_ptr<const gitx::Bases> bases;
    bool none = false;  // no base branch was found
    WallTime at{};
  };
  struct ChoiceMark {
    std::string commit, key, base;
  };
  struct MissMark {
    int n = 0;
    WallTime at{};
  };
  struct TimeoutMark {
    int n = 0;
    std::chrono::nanoseconds step{};
    WallTime until{}, last{};
    std::string sig;
  };
  struct CleanMark {
    std::string commit, base;
  };

  bool on = false;
  int64_t gen = 0;  // raised each time the radar is switched off
  std::map<std::string, std::shared_ptr<radar::Engine>> engines;  // by repository
  std::map<std::string, std::string> repoOf;                      // directory key -> repository
  std::map<std::string, std::string> rootOf;                      // directory key -> checkout
  std::map<std::string, std::string> roots;                       // checkout -> top folder
  std::map<std::string, BasesMark> bases;                         // by repository
  std::map<std::string, ChoiceMark> choices;                      // by checkout
  std::map<std::string, bool> lazy;                               // by repository
  std::set<std::string> lazyErr;                                  // repositories
  std::map<std::string, MissMark> missing;                        // by checkout
  std::map<std::string, TimeoutMark> timeouts;                    // by checkout
  std::map<std::string, WallTime> errLogged;                      // by checkout
  std::map<std::string, CleanMark> clean;                         // by checkout
  bool closed = false;

  // radarRun: refreshes in progress.
  int running = 0;
  std::condition_variable done;

  // Everything but closed and the count of running refreshes.
  void Clear() {
    bool c = closed;
    int r = running;
    int64_t g = gen;
    engines.clear();
    repoOf.clear();
    rootOf.clear();
    roots.clear();
    bases.clear();
    choices.clear();
    lazy.clear();
    lazyErr.clear();
    missing.clear();
    timeouts.clear();
    errLogged.clear();
    clean.clear();
    on = false;
    closed = c;
    running = r;
    gen = g;
  }
};

// The refresh's own state. Jobs left running on the worker pool hold it
// rather than the workspace, and reach the workspace only while it is open
// (alive_mu held for reading, ws set).
struct Workspace::GitRefresh {
  std::mutex mu;  // gitMu: the sets and times below and the radar; never held across git or with mu_
  std::set<std::string> busy;
  std::set<std::string> again;
  std::map<std::string, base::Clock::WallTime> index_at;
  std::counting_semaphore<8> slots{8};  // status reads and radar copies at once
  std::stop_source stop;                // the background git work
  RadarState radar;

  std::shared_mutex alive_mu;
  Workspace* ws = nullptr;
  std::atomic<bool> closed{false};
};

}  // namespace quillmoor::workspace
