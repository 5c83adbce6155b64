// `update`, the update watcher and the staged update: when to look for a
// release, stage it and put it in place, and what the user and the windows
// are told. Finding, checking, staging and swapping are selfupdate's.
#include "cmd/update_cmd.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>

#include "base/errorlog.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/text.h"
#include "cmd/entry.h"
#include "cmd/failure.h"
#include "cmd/join.h"
#include "httpclient/http_client.h"
#include "selfupdate/source.h"
#include "selfupdate/version.h"
#include "store/prefs.h"
#include "store/store.h"

namespace quillmoor::cmd {

namespace {

namespace su = selfupdate;

// One budget for a whole command or window check: the deadline is computed once from it, so the
// recall lookup, the release lookup and the download all spend from the same ten minutes.
constexpr auto kCommandLimit = std::chrono::minutes(10);
// Counted from the end of a round, since the watcher starts waiting only after CheckRound returns.
constexpr auto kRoundEvery = std::chrono::hours(6);
constexpr std::string_view kNoPlatform = ": nothing was built for this platform";

std::string buildVersion() { return DisplayVersion(); }

// Used by the operations a window asks for, where the caller owns both the stop token and the
// deadline. The command and the check round build their own Ctx with only the one they need.
su::Ctx within(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  return su::Ctx{.stop = std::move(stop), .deadline = deadline};
}

base::Result<std::string> updatesDir() {
  auto state = store::Dir();
  if (!state) return base::Unexpected(state.error());
  return su::Dir(*state);
}

// A failed request (no connection, name, certificate, proxy, time-out), as
// opposed to an answer that was wrong.
bool requestFailed(const base::Error& e) {
  using namespace httpclient;
  // The deadline error is in the list, so running out of the time limit is told to the user as a
  // site that could not be reached.
  for (const base::Error* k : {&kErrNoConnection, &kErrDropped, &kErrCertificate, &kErrNameLookup,
                               &kErrProxyUnreached, &base::kErrDeadline}) {
    if (base::Is(e, *k)) return true;
  }
  return false;
}

// The action must read on after "to", as in "look for a newer release". Errors that are not failed
// requests come back unchanged, so a bad signature is never reported as a connection problem. The
// original error stays in the parentheses for diagnosis.
base::Error explainUnreachable(const base::Error& e, std::string_view action) {
  if (!requestFailed(e)) return e;
  return base::Errorf("could not reach {} or GitHub to {}; check the connection and try again ({})",
                      su::siteHost(), action, e);
}

// With build v1.3.1 and latest v1.3.0 the first sentence is used; with both at v1.3.0 the second.
// CheckRound passes the build as both arguments when it has no latest version to name.
std::string upToDate(const std::string& build, const std::string& latest) {
  if (su::Newer(build, latest)) {
    return fmt::format(
        "quillmoor {} is newer than the latest release, {}, so there is nothing to update to.",
        build, latest);
  }
  return fmt::format("quillmoor {} is the latest release.", build);
}

// Release v1.1.0 over build v1.2.0 gives "Rolling back to", v1.3.0 gives "Installing", and two
// versions where neither is newer give "Reinstalling".
std::string rollbackVerb(const std::string& release, const std::string& build) {
  if (su::Newer(release, build)) return "Installing";
  if (su::Newer(build, release)) return "Rolling back to";
  return "Reinstalling";
}

std::string relationOf(const std::string& v, const std::string& build) {
  if (su::Newer(v, build)) return "newer";
  if (su::Newer(build, v)) return "older";
  return "current";
}

// A release without a publication time yields an empty string rather than an error, so it still
// appears in the list.
std::string publishedString(const std::optional<base::Time>& t) {
  if (!t) return "";
  return base::FormatRFC3339Seconds(t->UTC());
}

// A size of zero or less leaves the figure out. Otherwise bytes are divided by 1024 * 1024:
// 15728640 bytes print as 15.0 MB, and anything under about 52 KB prints as 0.0 MB.
std::string downloadLine(const su::Release& r) {
  int64_t size = r.DownloadSize();
  if (size <= 0) return "Downloading…\n";
  return fmt::format("Downloading {:.1f} MB…\n", static_cast<double>(size) / 1048576.0);
}

// The missing-build error is recognised by its exact text, so wrapping that error in more words
// before it gets here would lose the platform hint. Everything else goes through
// explainUnreachable.
base::Error stageFailed(const base::Error& e) {
  if (e.Text() == su::kNoBuildText) return base::Errorf("{}{}", e, kNoPlatform);
  return explainUnreachable(e, "download the release");
}

// A lookup that fails counts as no instance. The answer only decides whether the restart hint is
// printed, so it must not turn a finished update into an error.
bool instanceAnswers() {
  auto found = RunningInstance(DefaultJoinOps());
  return found && found->has_value();
}

// --- The update command ------------------------------------------------------

struct UpdateFlags {
  bool check = false;
  std::string version;
  bool yes = false;
};

// The flag set keeps pointers into f, so f has to live until parsing is done.
void defineUpdateFlags(base::FlagSet& fs, UpdateFlags& f) {
  fs.Bool(&f.check, "check", false, "report whether a newer release exists and stop");
  fs.String(&f.version, "version", "",
            "install this `release` instead of the latest, forward or back (e.g. v1.4.0)");
  fs.Bool(&f.yes, "yes", false, "with -version, skip the confirmation before installing it");
}

std::string updateUsage(const base::FlagSet& fs) {
  return "Usage: quillmoor update [-check] [-version=<release> [-yes]]\n\n"
         "Downloads the latest release from " +
         su::siteHost() +
         ", or from GitHub when\n"
         "that cannot be used, checks it against its published SHA-256, signed\n"
         "by the release key, and puts it in place. A running instance keeps\n"
         "going; the new version is used from its next start.\n\nFlags:\n" +
         fs.Defaults() +
         "\n-version installs a specific release instead, checked the same way, and\n"
         "asks first: it is the way to undo a bad update yourself, right now,\n"
         "without waiting for a newer fix to be published.\n"
         "\nA running Quillmoor also downloads new releases in the background and\n"
         "offers them in the top bar. Set QUILLMOOR_UPDATE=off to stop it doing that.\n";
}

// Advice only: it prints the warning and lets the command go on. Both endings close with a blank
// line to set the warning apart from what follows.
void warnIfRecalled(const su::Ctx& ctx, const std::string& build) {
  auto r = su::Recall(ctx, build);
  if (!r) return;
  std::string text = fmt::format("WARNING: {} has been recalled: {}\n", r->version, r->reason);
  if (!r->upgrade.empty()) {
    text += fmt::format("A fix is available: run `quillmoor update -version={}` to install it.\n\n",
                        r->upgrade);
  } else {
    text += "Run `quillmoor update` once a fixed release is published.\n\n";
  }
  Print(text);
}

// Takes only the directory, so it applies whatever is staged there; callers must have staged, or
// found staged, the release they mean. When Apply fails and the release stays staged, a later
// `update` can reuse it without a download.
base::Status putInPlace(const std::string& updates) {
  if (auto st = su::Apply(updates, ProgramPath()); !st) {
    return base::Unexpected(base::Errorf(
        "{}\n\nThe download is fine and is still staged. This usually means\n{} cannot be written "
        "to. Try again {},\nor move the program somewhere you own",
        st.error(), ProgramPath(), "with sudo"));
  }
  return {};
}

// The answer goes out through yes, while the returned status covers only a failure to ask. On an
// error yes is left untouched, so callers check the status first.
base::Status confirmRollback(const std::string& release, const std::string& build, bool* yes) {
  // Without a terminal nobody may be there to answer, so a script gets an error naming -yes
  // instead of waiting on input.
  if (::isatty(0) != 1) {
    return base::Unexpected(base::Errorf(
        "this is not an interactive terminal; pass -yes to install {} without asking", release));
  }
  Print(fmt::format("Install {} over {} now? [y/N] ", release, build));
  std::string line;
  char c;
  for (;;) {
    // One byte at a time straight from the descriptor, so nothing after the newline is consumed. A
    // read interrupted by a signal is retried.
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Unexpected(base::Error::Sys("read standard input", errno));
    // End of input ends the line just as a newline does; with nothing typed the answer is empty
    // and counts as no.
    if (n == 0 || c == '\n') break;
    line += c;
  }
  // Case and surrounding spaces are ignored, so " Yes " is accepted; anything but y or yes
  // declines.
  std::string answer = base::ToLowerASCII(base::TrimSpace(line));
  *yes = answer == "y" || answer == "yes";
  return {};
}

// Handles every -version run, forward as well as back. The order matters: look up, refuse a draft,
// say what would happen, stop for -check, ask, and only then download and replace.
base::Status runRollback(const su::Ctx& ctx, const UpdateFlags& f, const std::string& build) {
  auto r = su::Fetch(ctx, f.version);
  if (!r) return base::Unexpected(explainUnreachable(r.error(), "look for " + f.version));
  if (r->Draft)
    return base::Unexpected(base::Errorf("{} is a draft release, not a published one", r->Version));
  Print(fmt::format("{} {} (you have {})\n", rollbackVerb(r->Version, build), r->Version, build));
  if (!r->URL.empty()) Print(r->URL + "\n");
  // Comes before the question, so -check with -version neither prompts nor stages.
  if (f.check) {
    Print("Run `quillmoor update -version=" + f.version +
          "` to download it and put it in place.\n");
    return {};
  }
  if (!f.yes) {
    bool yes = false;
    if (auto st = confirmRollback(r->Version, build, &yes); !st) return st;
    // Declining is a normal outcome, so it returns success.
    if (!yes) {
      Print("Not installed.\n");
      return {};
    }
  }
  auto updates = updatesDir();
  if (!updates) return base::Unexpected(updates.error());
  Print(downloadLine(*r));
  // Staged and applied without passing through StagedUpdate, whose version test would turn away an
  // older release that is not marked chosen.
  auto p = su::Stage(ctx, *r, *updates);
  if (!p) return base::Unexpected(stageFailed(p.error()));
  if (auto st = putInPlace(*updates); !st) return st;
  Print(fmt::format("Installed {}. It will be in use from the next start.\n", p->Version));
  if (instanceAnswers())
    Print("Quillmoor is running now: quit it and start it again to switch to it.\n");
  return {};
}

base::Status runUpdate(const std::vector<std::string>& args) {
  UpdateFlags f;
  base::FlagSet fs("update");
  defineUpdateFlags(fs, f);
  // Captures fs by reference, which is fine because fs outlives the Parse call that may invoke it.
  fs.SetUsage([&fs] { fs.Print(updateUsage(fs)); });
  if (auto st = fs.Parse(args); !st) {
    // Asking for help succeeds. Other parse errors return kErrAlreadyReported, so the same problem
    // is not described a second time.
    if (base::Is(st.error(), base::kErrHelp)) return {};
    return base::Unexpected(kErrAlreadyReported);
  }
  if (!fs.Args().empty()) {
    const std::string& word = fs.Args().front();
    std::string msg = "quillmoor update: unexpected " + base::Quote(word) + "\n";
    // Catches a forgotten dash: `quillmoor update check` is answered with "Did you mean -check?"
    // and the usage text.
    if (word == "check" || word == "version" || word == "yes")
      msg += "Did you mean -" + word + "?\n";
    msg += "\n";
    fs.Print(msg);
    fs.Print(updateUsage(fs));
    return base::Unexpected(kErrAlreadyReported);
  }
  const std::string build = buildVersion();
  // A version that does not parse cannot be compared, so the command ends here, with success and
  // before any request is made.
  if (!MadeFromRelease()) {
    Print(fmt::format(
        "This build ({}) was not made from a release, so there is no released version to compare "
        "it with.\nReleases are published from {}; only a copy installed from one of them is "
        "updated.\n",
        build, su::releaseRepo()));
    return {};
  }
  // The clock starts here and keeps running while runRollback waits for an answer, so a slow reply
  // leaves less time for the download.
  su::Ctx ctx{.deadline = std::chrono::steady_clock::now() + kCommandLimit};
  // Asked before the release lookup, so a recall is shown even if that lookup then fails or finds
  // nothing newer.
  warnIfRecalled(ctx, build);
  if (!f.version.empty()) return runRollback(ctx, f, build);

  auto latest = su::Latest(ctx);
  if (!latest)
    return base::Unexpected(explainUnreachable(latest.error(), "look for a newer release"));
  // A draft is treated as nothing to install, even when its version is higher than this build's.
  if (latest->Draft || !su::Newer(latest->Version, build)) {
    Print(upToDate(build, latest->Version) + "\n");
    return {};
  }
  Print(fmt::format("A newer release is available: {} (you have {})\n", latest->Version, build));
  if (f.check) {
    if (!latest->URL.empty()) Print(latest->URL + "\n");
    Print("Run `quillmoor update` to download it and put it in place.\n");
    return {};
  }
  auto updates = updatesDir();
  if (!updates) return base::Unexpected(updates.error());
  auto staged = StagedUpdate(*updates);
  std::string version;
  // Reuses a download the running instance, or an earlier run, already staged. Only the same
  // version counts: with v1.3.0 staged and v1.4.0 the latest, v1.4.0 is downloaded.
  if (staged && staged->Version == latest->Version) {
    version = staged->Version;
  } else {
    Print(downloadLine(*latest));
    auto p = su::Stage(ctx, *latest, *updates);
    if (!p) return base::Unexpected(stageFailed(p.error()));
    version = p->Version;
  }
  if (auto st = putInPlace(*updates); !st) return st;
  Print(fmt::format("Updated to {}. It will be in use from the next start.\n", version));
  if (instanceAnswers()) {
    Print("Quillmoor is running now: quit it and start it again to switch to the new version.\n");
  }
  return {};
}

server::UpdateView viewOf(const su::Pending& p) {
  return server::UpdateView{.version = p.Version, .notes = p.Notes, .url = p.URL};
}

}  // namespace

int RunUpdate(const std::vector<std::string>& args) { return Finish("update", runUpdate(args)); }

// The callbacks hold a bare pointer to the server, and the watcher calls its copy from its own
// thread. The server must therefore outlive every copy, which means stopping the watcher before
// the server goes.
UpdateViews ViewsOf(server::Server& srv) {
  server::Server* s = &srv;
  return UpdateViews{
      .set_update = [s](std::optional<server::UpdateView> v) { s->SetUpdateView(std::move(v)); },
      .set_recall = [s](std::optional<server::RecallView> v) { s->SetRecallView(std::move(v)); },
      .recall = [s] { return s->Recall(); }};
}

bool MadeFromRelease() { return su::parseVersion(buildVersion()).has_value(); }

// Only the word off counts, in any case; values such as 0 or no leave updates on.
bool UpdatesOffInEnvironment() {
  return base::ToLowerASCII(base::Getenv("QUILLMOOR_UPDATE")) == "off";
}

// Read afresh on each call, so a changed preference takes effect at the next round without a
// restart. Preferences that cannot be read leave updates on.
bool UpdatesOff() {
  if (UpdatesOffInEnvironment()) return true;
  auto p = store::ReadPrefs();
  return p && p->updatesOff;
}

// On build v1.3.0 a staged v1.4.0 is in force, while v1.3.0 or v1.2.0 is in force only if chosen.
// This keeps a leftover from an earlier update from being installed again.
std::optional<su::Pending> StagedUpdate(const std::string& updates) {
  auto p = su::Load(updates);
  if (!p) return std::nullopt;
  if (p->Chosen || su::Newer(p->Version, buildVersion())) return p;
  return std::nullopt;
}

// Brings the recall notice up to date first, then compares three versions: this build, the latest
// release L and the staged one P. An empty L or P stands for none. set_update and set_recall are
// called without a test, so they must be set; only recall may be empty.
std::pair<std::string, bool> CheckRound(const su::Ctx& ctx, const std::string& updates,
                                        const UpdateViews& views) {
  const std::string build = buildVersion();
  auto recall = su::Recall(ctx, build);
  auto shown = views.recall ? views.recall() : std::nullopt;
  if (recall) {
    // The notice is set again only when it names another version, so an unchanged recall does not
    // touch the view every round.
    if (!shown || shown->version != recall->version) {
      views.set_recall(server::RecallView{
          .version = recall->version, .reason = recall->reason, .upgrade = recall->upgrade});
    }
  } else if (shown) {
    views.set_recall(std::nullopt);
  }

  auto latest = su::Latest(ctx);
  // Returns before anything staged is touched, so a failed lookup keeps an earlier download and
  // its offer.
  if (!latest) return {explainUnreachable(latest.error(), "look for a newer release").Text(), true};
  auto staged = StagedUpdate(updates);
  // A chosen release outranks the latest. Without this return, v1.1.0 chosen on build v1.2.0 would
  // be replaced by v1.3.0 in the next round.
  if (staged && staged->Chosen) {
    return {"Version " + staged->Version + " is already downloaded and ready to install.", false};
  }
  std::string L = latest->Draft ? "" : latest->Version;
  std::string P = staged ? staged->Version : "";
  // The latest release can move back: with v1.4.0 staged and v1.3.0 now the latest, the staged
  // copy and its offer are dropped. Clearing P lets this same round fetch v1.3.0 if the build is
  // older than that.
  if (!P.empty() && su::Newer(P, L)) {
    su::Discard(updates);
    views.set_update(std::nullopt);
    P.clear();
  }
  // L has to beat both the build and anything staged. On build v1.2.0 with v1.3.0 staged, a latest
  // of v1.4.0 is fetched and a latest of v1.3.0 is not.
  bool fetch = su::Newer(L, build) && (P.empty() || su::Newer(L, P));
  if (fetch) {
    auto p = su::Stage(ctx, *latest, updates);
    if (!p) return {stageFailed(p.error()).Text(), true};
    // Offered only once staging has succeeded, so the windows do not announce a failed download.
    views.set_update(viewOf(*p));
    return {"Downloaded version " + p->Version +
                ". Restart quillmoor when you are ready to install it.",
            false};
  }
  if (!P.empty()) return {"Version " + P + " is already downloaded and ready to install.", false};
  if (!L.empty()) return {upToDate(build, L), false};
  return {upToDate(build, build), false};
}

// Starts no thread at all when the build has no release version, the environment switches updates
// off or there is no updates directory. The preference is left to the loop because it can change
// while the program runs.
UpdateWatcher::UpdateWatcher(UpdateViews views) {
  if (!MadeFromRelease() || UpdatesOffInEnvironment()) return;
  auto updates = updatesDir();
  if (!updates) return;
  thread_ = std::jthread([views = std::move(views), dir = *updates](std::stop_token stop) {
    // An exception leaving a thread function would end the whole program. Here it is logged and
    // only the watcher stops, with no further rounds.
    try {
      if (!UpdatesOff()) {
        // Offers what an earlier run staged before any request is made, so it shows even without a
        // network.
        if (auto p = StagedUpdate(dir)) views.set_update(viewOf(*p));
      }
      std::mutex mu;
      std::condition_variable_any cv;
      while (!stop.stop_requested()) {
        // Carries the stop token but no deadline. The resulting text is dropped, as no one asked
        // for this round.
        if (!UpdatesOff()) (void)CheckRound(su::Ctx{.stop = stop}, dir, views);
        std::unique_lock lock(mu);
        // The predicate is constantly false, so a spurious wake-up goes back to waiting; only a
        // stop request or the end of the six hours gets past this wait, and the loop condition
        // then sees the stop.
        if (cv.wait_for(lock, stop, kRoundEvery, [] { return false; })) break;
      }
    } catch (...) {
      (void)base::LogPanic("in the update watcher", base::CurrentExceptionText());
    }
  });
}

UpdateWatcher::~UpdateWatcher() { Stop(); }

// Can be called again, by the destructor too: after a join, or when no thread was started, it
// returns at once. The join waits for a round in progress to return.
void UpdateWatcher::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

std::pair<std::string, bool> CheckForUpdatesNow(const UpdateViews& views) {
  if (!MadeFromRelease()) {
    return {
        "This build was not made from a release, so there is no released version to compare it "
        "with.",
        true};
  }
  // Tests the environment alone and not the preference, so a user who turned background updates
  // off can still check by hand.
  if (UpdatesOffInEnvironment()) {
    return {
        "QUILLMOOR_UPDATE=off is set in the environment, so this build never checks for updates.",
        true};
  }
  auto updates = updatesDir();
  if (!updates) return {updates.error().Text(), true};
  return CheckRound(su::Ctx{.deadline = std::chrono::steady_clock::now() + kCommandLimit}, *updates,
                    views);
}

base::Result<std::vector<server::VersionView>> ListVersionsNow(
    std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  if (!MadeFromRelease()) {
    return base::Unexpected(
        base::Error::New("this build was not made from a release, so there is no released version "
                         "to compare against"));
  }
  auto list = su::List(within(std::move(stop), deadline), 15);
  if (!list) return base::Unexpected(explainUnreachable(list.error(), "list recent releases"));
  // Each relation is measured against the running build, and the order List gave is kept.
  const std::string build = buildVersion();
  std::vector<server::VersionView> out;
  for (const su::Release& r : *list) {
    out.push_back(server::VersionView{.version = r.Version,
                                      .notes = r.Notes,
                                      .url = r.URL,
                                      .published = publishedString(r.Published),
                                      .relation = relationOf(r.Version, build)});
  }
  return out;
}

// Replaces nothing itself: the release is staged and offered, and ApplyStagedUpdate puts it in
// place at shutdown.
std::pair<std::string, bool> InstallVersionNow(const std::string& version, std::stop_token stop,
                                               std::chrono::steady_clock::time_point deadline,
                                               const UpdateViews& views) {
  if (!MadeFromRelease()) {
    return {
        "this build was not made from a release, so there is no released version to install "
        "over it",
        true};
  }
  su::Ctx ctx = within(std::move(stop), deadline);
  auto r = su::Fetch(ctx, version);
  if (!r) return {explainUnreachable(r.error(), "look for " + version).Text(), true};
  if (r->Draft) return {r->Version + " is a draft release, not a published one", true};
  auto updates = updatesDir();
  if (!updates) return {updates.error().Text(), true};
  // StageChosen and not Stage, because StagedUpdate ignores a version that is not newer than this
  // build unless its Chosen is set.
  auto p = su::StageChosen(ctx, *r, *updates);
  if (!p) {
    if (p.error().Text() == su::kNoBuildText)
      return {p.error().Text() + std::string(kNoPlatform), true};
    return {explainUnreachable(p.error(), "download the release").Text(), true};
  }
  views.set_update(viewOf(*p));
  return {rollbackVerb(p->Version, buildVersion()) + " " + p->Version +
              ". Restart quillmoor when you are ready to install it.",
          false};
}

// Returns nothing because the program is already ending: each unmet condition is a quiet return,
// and a failed swap is reported without changing the exit.
void ApplyStagedUpdate() {
  auto updates = updatesDir();
  if (!updates) return;
  if (ProgramPath().empty()) return;
  // The preference counts here too, so a release staged earlier stays in the directory, unapplied,
  // while updates are off.
  if (UpdatesOff()) return;
  auto p = StagedUpdate(*updates);
  if (!p) return;
  if (auto st = su::Apply(*updates, ProgramPath()); !st) {
    // Told on standard error for whoever started the program and also logged, since an instance
    // may have no terminal watching it.
    std::fprintf(stderr, "quillmoor: %s is staged but could not be put in place: %s\n",
                 p->Version.c_str(), st.error().Text().c_str());
    (void)LogError(
        fmt::format("{} is staged but could not be put in place: {}", p->Version, st.error()));
    return;
  }
  std::fprintf(stderr, "quillmoor: updated to %s\n", p->Version.c_str());
}

// Does nothing unless the build defines QM_UPDATE_TEST_SEAM, so an ordinary build cannot be
// pointed at another release source by a file.
void UseTestReleaseSource() {
#ifdef QM_UPDATE_TEST_SEAM
  auto config = base::UserConfigDir();
  if (!config) return;
  su::UseSourceFileForTest(
      base::JoinPath(base::JoinPath(*config, "quillmoor"), "update-source.json"));
#endif
}

}  // namespace quillmoor::cmd
