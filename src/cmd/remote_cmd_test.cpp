#include "cmd/remote_cmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/fs.h"
#include "cmd/failure.h"
#include "cmd/quillmoor_runner.h"
#include "proctree/process.h"
#include "remote/config.h"
#include "store/instance.h"
#include "testsupport/http_standin.h"
#include "testsupport/relay_standin.h"

namespace quillmoor::cmd {
namespace {

using namespace std::chrono_literals;
using testing::Ran;
using testing::User;
using testsupport::RelayStandin;
using SysClock = std::chrono::system_clock;

// Splits the time since the epoch into whole seconds and the nanoseconds left over: 1.5 s gives
// unix_sec 1 and nsec 500000000. Division truncates towards zero, so a time before the epoch would
// get a negative nsec; the callers here stay well after it.
base::Time timeAt(SysClock::time_point t) {
  base::Time out;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  out.unix_sec = ns / 1'000'000'000;
  out.nsec = static_cast<int32_t>(ns % 1'000'000'000);
  return out;
}

// Two kinds of suggestion are covered: near misspellings, and words that mean a command without
// resembling it, such as "mv" for rename or "qr" for pair.
TEST(RemoteWordsTest, Suggestions) {
  struct Case {
    std::string word, text;
  };
  // Matching ignores case and outer spaces, but the message quotes the word just as it was typed.
  // Two rows are ties: "rmove" is one edit from both remove and move, and "remake" is two from
  // both revoke and remove, so a change to the order of candidates can break them. "xyzzy" is near
  // nothing and gets no suggestion at all.
  std::vector<Case> cases = {
      {"statsu", "unknown command \"statsu\"; did you mean status?"},
      {"remake", "unknown command \"remake\"; did you mean revoke?"},
      {"rmove", "unknown command \"rmove\"; did you mean remove?"},
      {"xyzzy", "unknown command \"xyzzy\""},
      {"On", "unknown command \"On\"; did you mean enable?"},
      {" unpair ", "unknown command \" unpair \"; did you mean revoke?"},
      {"close-account", "unknown command \"close-account\"; did you mean delete-account?"},
      {"mv", "unknown command \"mv\"; did you mean rename?"},
      {"switch", "unknown command \"switch\"; did you mean move?"},
      {"qr", "unknown command \"qr\"; did you mean pair?"},
      {"pause", "unknown command \"pause\"; did you mean disable?"},
  };
  for (const auto& c : cases) EXPECT_EQ(unknownRemote(c.word).Text(), c.text) << c.word;
  // Swapping two neighbouring letters counts as two edits, not one. An empty word costs one
  // insertion per letter, and kitten becomes sitting by two substitutions and one added letter.
  EXPECT_EQ(editDistance("statsu", "status"), 2);
  EXPECT_EQ(editDistance("", "abc"), 3);
  EXPECT_EQ(editDistance("kitten", "sitting"), 3);
}

TEST(RemoteWordsTest, WrappingAndNames) {
  std::string long_text(0, ' ');
  // Thirty times five characters is 150, too long for one 80-column line, so the text has to wrap.
  for (int i = 0; i < 30; ++i) long_text += "word ";
  std::string l = labelled("state:", long_text);
  EXPECT_TRUE(l.starts_with("state:   word word"));
  size_t nl = l.find('\n');
  ASSERT_NE(nl, std::string::npos);
  // The label is padded to nine columns, and a continuation line is indented by the same nine, so
  // the 13 characters compared are nine spaces and "word".
  EXPECT_EQ(l.substr(nl + 1, 13), "         word");
  // Walks the lines and measures each one. When no newline is left, next becomes the size, so at
  // ends up past the end and the loop stops after the last line.
  for (size_t at = 0, next; at < l.size(); at = next + 1) {
    next = l.find('\n', at);
    if (next == std::string::npos) next = l.size();
    EXPECT_LE(next - at, 80u);
  }
  // Never a break before the first word, whatever the prefix's length.
  EXPECT_EQ(breakAt(std::string(85, 'p'), 2, "first second"),
            std::string(85, 'p') + "first\n  second");
  // Runs of spaces, tabs and newlines fold into one space, and those at either end go.
  EXPECT_EQ(fitted("  a\n b\t c  "), "a b c");
  // Columns count characters, not bytes.
  std::string e78;
  for (int i = 0; i < 77; ++i) e78 += "é";
  // 77 two-byte characters fill 77 columns. Adding "x y" makes exactly 80, which still fits; "x
  // yz" would make 81, so the break falls before "yz". Counting bytes would give 154 and fail
  // both.
  EXPECT_EQ(breakAt(e78, 0, "x y"), e78 + "x y");
  EXPECT_EQ(breakAt(e78, 0, "x yz"), e78 + "x\nyz");
  // A name made of nothing but spaces and control characters counts as unnamed. A name with
  // something visible in it comes back untouched, leading space included.
  EXPECT_EQ(orUnnamed(" \x01\x1b "), "(unnamed)");
  EXPECT_EQ(orUnnamed(" phone"), " phone");

  struct Case {
    std::string in, out;
  };
  // The result has to survive being pasted into a shell. Plain words stay bare and a space brings
  // double quotes, but "!" and "$" keep a meaning inside double quotes, so those words get single
  // quotes. A single quote within the word closes the quoting, is escaped, and opens it again.
  for (const auto& c : std::vector<Case>{{"My Laptop", "\"My Laptop\""},
                                         {"my-laptop.local", "my-laptop.local"},
                                         {"", "\"\""},
                                         {"wow!", "'wow!'"},
                                         {"it's $x", "'it'\\''s $x'"},
                                         {"a@b+c=d:/e_f", "a@b+c=d:/e_f"}}) {
    EXPECT_EQ(cliWord(c.in), c.out) << c.in;
  }
  // Case and outer spaces are forgiven, but the answer must be the whole of "y" or "yes"; a mere
  // beginning such as "ye", or an empty line, means no.
  for (std::string yes : {"Y", " yes ", "YES", "y"}) EXPECT_TRUE(yesAnswer(yes)) << yes;
  for (std::string no : {"ye", "yep", "", "n"}) EXPECT_FALSE(yesAnswer(no)) << no;
}

TEST(RemoteWordsTest, Times) {
  struct D {
    std::chrono::seconds d;
    std::string text;
  };
  // Durations round down to a single unit: 59 s is 0 minutes and 90 minutes is 1 hour. Hours carry
  // on past a full day, so 47h is still hours while 49h has become 2 days.
  for (const auto& c : std::vector<D>{{59s, "0 minutes"},
                                      {60s, "1 minute"},
                                      {90min, "1 hour"},
                                      {47h, "47 hours"},
                                      {49h, "2 days"},
                                      {24h * 9, "9 days"}}) {
    EXPECT_EQ(plainDuration(c.d), c.text);
  }
  // One instant is passed to each call, so time that passes while the test runs can't move a
  // result over a boundary.
  auto now = SysClock::now();
  EXPECT_EQ(ago(base::Time{}, now), "never");
  EXPECT_EQ(ago(timeAt(now - 59s), now), "just now");
  // A time ahead of now, as two clocks that disagree can produce, reads as "just now" and not as a
  // negative age. The zero time above means it has not happened yet.
  EXPECT_EQ(ago(timeAt(now + 1h), now), "just now");
  EXPECT_EQ(ago(timeAt(now - 90min), now), "1 hour ago");
  EXPECT_EQ(ago(timeAt(now - 47h), now), "47 hours ago");
  EXPECT_EQ(ago(timeAt(now - 49h), now), "2 days ago");

  // 13:55:20 local, a code running to 14:05 the same day, one tomorrow.
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 3;
  tm.tm_hour = 13;
  tm.tm_min = 55;
  tm.tm_sec = 20;
  // A negative tm_isdst leaves it to mktime to work out whether daylight saving applies; a fixed
  // value could shift the hour in some time zones.
  tm.tm_isdst = -1;
  auto asked = SysClock::from_time_t(std::mktime(&tm));
  // 13:55:20 plus 9 min 40 s is 14:05:00. The remaining time is given as 10 minutes here, whereas
  // plainDuration would round the same span down to 9.
  EXPECT_EQ(describeExpiry(timeAt(asked + 9min + 40s), asked), "until 14:05 (10 minutes from now)");
  // Once the expiry falls on another day, the clock time alone would be ambiguous, so the weekday
  // and date are added.
  EXPECT_EQ(describeExpiry(timeAt(asked + 24h + 9min + 40s), asked),
            "until Wed 4 Mar 14:05 (24 hours from now)");
  EXPECT_EQ(describeExpiry(base::Time{}, asked), "for a short while");
  // Under a minute no clock time is shown, and an expiry that has already passed gets the same
  // words. The zero time above means no expiry is known.
  EXPECT_EQ(describeExpiry(timeAt(asked + 29s), asked), "for less than a minute");
  EXPECT_EQ(describeExpiry(timeAt(asked - 5min), asked), "for less than a minute");
}

TEST(RemoteWordsTest, RosterAndSummary) {
  std::vector<remote::Device> three = {{.name = "phone"}, {.name = "tablet"}, {.name = "laptop"}};
  // The second argument is the width available. The full list takes 31 columns and fits in 71,
  // which is what 80 leaves after a nine-column label. "3 paired: phone and 2 more" is exactly 26,
  // so it just fits the second limit, and at 10 only the count remains.
  EXPECT_EQ(pairedSummary(three, 71), "3 paired: phone, tablet, laptop");
  EXPECT_EQ(pairedSummary(three, 26), "3 paired: phone and 2 more");
  EXPECT_EQ(pairedSummary(three, 10), "3 paired");

  auto now = SysClock::now();
  remote::Roster r;
  // The rows cover a normal device, a name too long for any line, and a name that is one control
  // character and so prints as unnamed.
  r.devices = {{.id = "d1", .name = "My Phone", .lastSeen = timeAt(now - 2h)},
               {.id = "device-long", .name = std::string(90, 'n')},
               {.id = "d3", .name = "\x07"}};
  // This machine, when offline, is explained by quillmoor not running here; another offline
  // machine is described by when it was last seen.
  r.hosts = {{.id = "h1", .name = "studio", .self = true},
             {.id = "h2", .name = "attic", .online = true},
             {.id = "h3", .name = "", .lastSeen = timeAt(now - 3min)}};
  std::string out;
  printRoster([&out](std::string_view s) { out += s; }, r, now, true);
  // Ids are padded to the longest, "device-long" at 11 characters, so names start in column 15:
  // two spaces, 11 for the id and two more. The 90-character name is not cut; its last-seen note
  // moves to the next line, indented to that same column.
  EXPECT_EQ(out,
            "Devices (`quillmoor remote revoke <id or name>` unpairs one):\n"
            "  d1           My Phone, last seen 2 hours ago\n"
            "  device-long  " +
                std::string(90, 'n') +
                ",\n"
                "               last seen never\n"
                "  d3           (unnamed), last seen never\n"
                "\nMachines:\n"
                "  studio (this one): offline, quillmoor is not running here\n"
                "  attic: online\n"
                "  (unnamed): offline, last seen 3 minutes ago\n");
  out.clear();
  // With nothing in the roster the headings are left out and one line says how to pair a device.
  printRoster([&out](std::string_view s) { out += s; }, remote::Roster{}, now, false);
  EXPECT_EQ(out, "No devices are paired. `quillmoor remote pair` pairs one.\n");
  // Both occurrences of the token have to go; masking just the first would still print it.
  EXPECT_EQ(maskedReloadError(base::Error::New("bad tok123 and tok123"), "tok123").Text(),
            "bad … and …");
}

// The in-process shell with the questions a terminal would give.
struct Shell {
  // Output accumulates over the Shell's lifetime, which is why the tests create a new one for each
  // command whose text they compare.
  std::string out, err;
  // A hook left unset stands for something that isn't there: without yesNo or line there is no
  // terminal to ask in, and commands that need an answer refuse. Tests set just the hooks they are
  // about.
  RemoteHooks hooks;
  Shell() {
    // The lambda keeps a pointer to this Shell, so a copied or moved Shell would still write into
    // the old one's err.
    hooks.err = [this](std::string_view s) { err += s; };
  }
  // The returned error holds the bare message. The "quillmoor remote: " prefix seen in the process
  // tests is absent at this level, so expected texts here leave it out.
  base::Status Run(std::vector<std::string> args) {
    return remoteCmd(args, [this](std::string_view s) { out += s; }, hooks);
  }
};

TEST(RemoteShellTest, UsageAndHelp) {
  testsupport::TempState state;
  Shell s;
  // No arguments at all is a request for the usage text and succeeds; it is not an error.
  ASSERT_TRUE(s.Run({}));
  EXPECT_TRUE(s.out.starts_with("Usage: quillmoor remote <command>\n\nReach this machine's"));
  EXPECT_NE(s.out.find("The relay is https://relay.quillmoor.app unless -relay or QUILLMOOR_RELAY\n"
                       "says otherwise.\n"),
            std::string::npos);
  const std::string pair_usage =
      "Usage: quillmoor remote pair [-desktop]\n\n"
      "Print a one-time link, and a QR code of it, that pairs a device with this\n"
      "machine.\n\n"
      "  -desktop\n"
      "    \tprint a code that enrols another machine into this account,\n"
      "    \trather than pairing a device\n";
  Shell h;
  // Asking through `help pair` writes to out, while `pair -h` writes the same text to err and
  // leaves out empty. Both succeed.
  ASSERT_TRUE(h.Run({"help", "pair"}));
  EXPECT_EQ(h.out, pair_usage);
  Shell p;
  ASSERT_TRUE(p.Run({"pair", "-h"}));
  EXPECT_EQ(p.err, pair_usage);
  EXPECT_EQ(p.out, "");
  Shell ls;
  // `ls` is accepted as another word for devices, so its help is that of devices. `on`, tried
  // next, merely earns a suggestion: help fails, though the general usage is still printed.
  ASSERT_TRUE(ls.Run({"help", "ls"}));
  EXPECT_TRUE(ls.out.starts_with("Usage: quillmoor remote devices\n\nList the paired devices"));
  Shell on;
  auto st = on.Run({"help", "on"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "unknown command \"on\"; did you mean enable?");
  EXPECT_TRUE(on.out.starts_with("Usage: quillmoor remote <command>"));
  Shell del;
  ASSERT_TRUE(del.Run({"help", "delete-account"}));
  EXPECT_NE(del.out.find("  -confirm text\n    \tthe phrase text, \"delete my account\", for a "
                         "script; needs -yes too\n"),
            std::string::npos);
  Shell extra;
  st = extra.Run({"status", "extra"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "remote status takes no arguments, but was given \"extra\"; `quillmoor remote status "
            "-h` says what it does take");
  Shell bad;
  st = bad.Run({"devices", "-x"});
  ASSERT_FALSE(st);
  // The flag error and the usage have already been written to err, and this marker tells the
  // caller to print no message of its own. The process tests check the result: exit status 1 with
  // no "quillmoor remote:" line.
  EXPECT_TRUE(base::Is(st.error(), kErrAlreadyReported));
  EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -x\nUsage: quillmoor remote "
                                  "devices\n"));
}

// GoogleTest builds a new fixture for each test, so each starts with its own state and relay and
// with no machine enrolled.
class RemoteRelayTest : public ::testing::Test {
 protected:
  testsupport::TempState state;
  RelayStandin relay;

  // Goes through the real enable command, so the relay and the local record agree afterwards. The
  // first machine a relay enrols gets the id h1, which later expectations use. A failed ASSERT
  // here returns from this helper alone; the calling test carries on.
  void Enrol(const std::string& name = "studio") {
    Shell s;
    auto st = s.Run({"enable", "-relay", relay.URL(), "-name", name});
    ASSERT_TRUE(st) << st.error().Text();
  }
};

TEST_F(RemoteRelayTest, QuestionsDecideAndRefuseWithoutATerminal) {
  Enrol();
  Shell none;
  // With no yesNo hook there is nobody to ask, so the command fails and names -yes. What it would
  // have done is printed all the same, so that the refusal has a context.
  auto st = none.Run({"remove"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "nothing has changed; run it again with -yes to remove without being asked, as a "
            "script has to");
  EXPECT_NE(none.out.find("This takes \"studio\" off its account on " + relay.URL() + "."),
            std::string::npos);
  Shell no;
  std::vector<std::string> asked;
  // The hook is given the bare question; the "[y/N]" that the terminal test waits for is not part
  // of it. Saying no is a normal outcome, so the command succeeds.
  no.hooks.yesNo = [&](std::string_view p) {
    asked.emplace_back(p);
    return false;
  };
  ASSERT_TRUE(no.Run({"remove"}));
  EXPECT_EQ(asked, std::vector<std::string>{"Remove it?"});
  EXPECT_TRUE(no.out.ends_with("nothing has changed\n"));
  // Load wraps an optional in a result: value() takes out the optional, and has_value() then says
  // whether this machine is enrolled. The record must survive a declined question.
  ASSERT_TRUE(remote::Load().value().has_value());

  Shell typo;
  // The phrase is compared with case, unlike a yes-or-no answer, so one capital letter is enough
  // to stop the deletion.
  typo.hooks.line = [](std::string_view) { return std::string("Delete my account"); };
  st = typo.Run({"delete-account"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "that is not the phrase `delete my account`, typed exactly, so nothing has been "
            "deleted");
  EXPECT_NE(typo.out.find("  - 1 machine, this one included, which lose their enrolment\n"
                          "  - 0 paired devices, which are unpaired\n"),
            std::string::npos);
  EXPECT_NE(typo.out.find("This deletes the Quillmoor Remote account for someone@example.com"),
            std::string::npos);
  ASSERT_TRUE(remote::Load().value().has_value());

  Shell typed;
  // Outer spaces are forgiven, so this is accepted. The deletion also removes the local record,
  // checked at the end.
  typed.hooks.line = [](std::string_view) { return std::string("  delete my account "); };
  ASSERT_TRUE(typed.Run({"delete-account"}));
  EXPECT_NE(typed.out.find("The account was deleted: 1 machine and 0 paired devices are gone."),
            std::string::npos);
  EXPECT_FALSE(remote::Load().value().has_value());
}

TEST_F(RemoteRelayTest, AReloadIsReportedAndItsTokenMasked) {
  struct Case {
    // The first value says whether a running instance was found, the second whether telling it
    // failed. An error matters just when the first is true, and it then becomes advice to restart.
    std::pair<bool, base::Error> answer;
    std::string line;
  };
  std::vector<Case> cases = {
      {{true, {}}, "the running quillmoor has picked this up\n"},
      {{false, {}}, "quillmoor will connect to the relay when it next starts\n"},
      {{true, base::Error::New("reload Quillmoor Remote: 404 page not found")},
       "the running quillmoor could not be told (reload Quillmoor Remote: 404 page not\n"
       "found); restart it to pick this up\n"},
  };
  // The record is cleared at the top of each round because enable refuses a machine that is
  // already enrolled; without that, the second case would get a refusal instead of its line.
  for (const auto& c : cases) {
    (void)remote::Clear();
    Shell s;
    s.hooks.reload = [&] { return c.answer; };
    ASSERT_TRUE(s.Run({"enable", "-relay", relay.URL(), "-name", "studio"}));
    EXPECT_NE(s.out.find("Quillmoor Remote enabled: this machine is \"studio\" on " + relay.URL() +
                         "\n" + c.line +
                         "Pair a device with `quillmoor remote pair`, or Quillmoor Remote… in "
                         "the window.\n"),
              std::string::npos)
        << s.out;
  }
}

TEST_F(RemoteRelayTest, EnableAdviceTurnsRefusalsIntoTheNextCommand) {
  Enrol();
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  const std::string already = "Quillmoor Remote is already enabled, with " + relay.URL();
  // This relay is never enrolled with; the test needs nothing from it but an address that differs
  // from the current one.
  RelayStandin other;
  // The flags given decide which command is advised. A new name leads to rename, another relay to
  // move, and -join to remove followed by a fresh enable. In the last row, where the three come
  // together, -join decides, and the whole command is spelled out with "new!" in single quotes so
  // that it can be pasted.
  std::vector<Case> cases = {
      {{"enable"},
       already +
           ", so there is nothing to do; to enrol this machine again, run `quillmoor remote "
           "remove` first, which takes it off its account and leaves the account"},
      {{"enable", "-name", "My Laptop"},
       already +
           "; to give this machine a new name, run `quillmoor remote rename \"My Laptop\"`, which "
           "keeps this machine enrolled, with what is paired; enrolling it again takes "
           "`quillmoor remote remove` first, which leaves the account"},
      {{"enable", "-join", "qmp_j"},
       already +
           "; to join that account instead, run `quillmoor remote remove` first, which takes "
           "this machine off its account and leaves the account, then run this again"},
      {{"enable", "-relay", other.URL()},
       already + "; to move this machine to " + other.URL() + ", run `quillmoor remote move " +
           other.URL() + "`, after which every paired device has to pair again"},
      {{"enable", "-relay", other.URL(), "-name", "new!", "-join", "qmp_j"},
       already + "; to join that account on " + other.URL() +
           " instead, run `quillmoor remote remove` first, which takes this machine off its "
           "account and leaves the account, then `quillmoor remote enable -relay " +
           other.URL() + " -name 'new!' -join qmp_j`"},
  };
  // A refused enable must leave the enrolment as it was: one Enrol serves all the rows, and a lost
  // record would turn the next refusal into a success.
  for (const auto& c : cases) {
    Shell s;
    auto st = s.Run(c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.text);
  }
}

TEST_F(RemoteRelayTest, InviteRefusalsGetAdviceOnce) {
  struct Case {
    std::string body;
    std::vector<std::string> extra;
    std::string text;
  };
  // Advice is added only where the relay's own words lack it. The second message already mentions
  // -invite and is passed on unchanged; the third comes after a code was given, so the user is
  // sent to whoever can make another.
  std::vector<Case> cases = {
      {R"({"error":"this relay needs an invite"})", {},
       "the relay said: this relay needs an invite; pass it with -invite CODE"},
      {R"({"error":"this relay needs an invite: give it with -invite"})", {},
       "the relay said: this relay needs an invite: give it with -invite"},
      {R"({"error":"the invite code is not valid"})", {"-invite", "qmi_x"},
       "the relay said: the invite code is not valid; whoever runs the relay makes invitations, "
       "and can make another"},
  };
  for (const auto& c : cases) {
    // Machines are created by this request, so answering it with 403 turns the enrolment down.
    // Nothing is saved, and the next round again starts from a machine that is not enrolled.
    relay.Inject("POST /api/v1/hosts", {.status = 403, .body = c.body});
    Shell s;
    std::vector<std::string> args = {"enable", "-relay", relay.URL()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto st = s.Run(args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.text);
  }
}

TEST_F(RemoteRelayTest, DevicesByNameAndMachinesRefused) {
  Enrol();
  relay.AddDevice({.id = "d1", .name = "My Phone"});
  relay.AddDevice({.id = "d2", .name = "tablet"});
  Shell s;
  // The words are joined with a space and compared without regard to case, so `my phone` finds "My
  // Phone" without any quoting.
  ASSERT_TRUE(s.Run({"revoke", "my", "phone"}));
  EXPECT_EQ(s.out, "unpaired My Phone (d1); any window it had open has been closed\n");
  // The trailing space doesn't make this a different name: "Tablet" now matches both d2 and d3. An
  // ambiguous name is refused with the ids, and neither device is unpaired.
  relay.AddDevice({.id = "d3", .name = "tablet "});
  Shell two;
  auto st = two.Run({"revoke", "Tablet"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "2 devices are called \"Tablet\"; say which by its id: d2, d3");
  Shell self;
  // This machine's own name is recognised before it can be reported as an unknown device, and the
  // rename below does the same for its id, h1. Each refusal names the command that acts on the
  // machine itself.
  st = self.Run({"revoke", "studio"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "that is this machine, not a device; `quillmoor remote remove` takes it off the relay");
  Shell ren;
  st = ren.Run({"rename", "-device", "h1", "New"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "that is this machine, not a device; `quillmoor remote rename <new name>`, without "
            "-device, renames it");
  Shell many;
  st = many.Run({"revoke", "no", "such"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "no paired device is called \"no such\"; `quillmoor remote devices` lists them by id "
            "and name");
  Shell gone;
  // d9 is not among the devices added above, yet the request still goes out with it as an id, and
  // the relay's 404 is what gets reported. "no such", with its space, got a local refusal instead.
  relay.Inject("DELETE /api/v1/host/devices/d9", {.status = 404, .body = R"({"error":"no such device"})"});
  st = gone.Run({"revoke", "d9"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "the relay said: no such device; `quillmoor remote devices` lists the paired ones, by "
            "id and name");
  Shell dev;
  // A flag may follow the plain words, and those words are joined into the new name. The old name
  // is printed without its trailing space.
  ASSERT_TRUE(dev.Run({"rename", "New", "name", "-device", "d3"}));
  EXPECT_EQ(dev.out, "renamed tablet (d3) to \"New name\"\n");
  Shell blank;
  // A name of spaces alone counts as none given, so the usage text is printed instead of a message
  // from the relay.
  st = blank.Run({"rename", "  "});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrAlreadyReported));
  EXPECT_TRUE(blank.err.starts_with("Usage: quillmoor remote rename [-device <id or name>] <new "
                                    "name>\n"));
  Shell me;
  ASSERT_TRUE(me.Run({"rename", "attic"}));
  EXPECT_EQ(me.out, "this machine is now \"attic\" on every paired device\n");
  // The new name must reach the local record as well as the relay, since later commands take the
  // machine's name from there.
  EXPECT_EQ(remote::Load().value()->Name, "attic");
}

TEST_F(RemoteRelayTest, DeleteAccountFlagsGoTogether) {
  Enrol();
  const std::string refusal =
      "-yes and -confirm go together, and -confirm must be exactly \"delete my account\", so "
      "that an account is not deleted by half a command; nothing has been deleted";
  // Each row is one half of the pair, or the pair with one wrong capital. All must be refused with
  // the account intact, because the later steps delete that same account.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"delete-account", "-yes"},
           {"delete-account", "-confirm", "delete my account"},
           {"delete-account", "-yes", "-confirm", "Delete my account"}}) {
    Shell s;
    auto st = s.Run(args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), refusal);
  }
  Shell none;
  // With neither flag and no terminal the message differs: it gives the complete pair of flags
  // that a script needs.
  auto st = none.Run({"delete-account"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "nothing has been deleted; there is no terminal to type `delete my account` in. A "
            "script gives -yes -confirm \"delete my account\"");
  Shell ok;
  ASSERT_TRUE(ok.Run({"delete-account", "-yes", "-confirm", "  delete my account  "}));
  EXPECT_FALSE(remote::Load().value().has_value());
}

TEST_F(RemoteRelayTest, VerificationJoiningAndStatusLines) {
  relay.SetVerify({.on = true, .pending = 0});
  Shell s;
  std::vector<std::string> opened;
  // The hook notes the link and then fails. Enrolment has to carry on without a browser, which is
  // why the link is printed as well as opened.
  s.hooks.open = [&](const std::string& url) -> base::Status {
    opened.push_back(url);
    return base::Unexpected(base::Error::New("no browser"));
  };
  auto en = s.Run({"enable", "-relay", relay.URL(), "-name", "studio"});
  ASSERT_TRUE(en) << en.error().Text() << s.out;
  EXPECT_EQ(opened, std::vector<std::string>{"https://relay.test/verify"});
  EXPECT_TRUE(s.out.starts_with(
      "This relay needs a verified email before it will add a machine.\n"
      "Open this link in a browser -- on this machine, your phone, or anywhere else:\n"
      "\n  https://relay.test/verify\n\n"
      "Waiting for it to be verified... (Ctrl+C cancels; nothing is created until then)\n"))
      << s.out;
  EXPECT_NE(s.out.find("Verified.\n"), std::string::npos);
  (void)remote::Clear();
  // Clearing removed the local record alone; the relay still has the machine from the first
  // enable. Verification is switched off so that the next enable goes straight to joining.
  relay.SetVerify({});
  Shell join;
  en = join.Run({"enable", "-relay", relay.URL(), "-name", "studio", "-join", "qmp_j"});
  ASSERT_TRUE(en) << en.error().Text();
  EXPECT_NE(join.out.find("That email already had a Quillmoor Remote account, so this machine joined "
                          "it: 2\ndesktops.\n"
                       "Devices already paired with the account reach this machine too.\n"
                       "Joined the other machine's account: a device paired with either reaches "
                       "both.\n"),
            std::string::npos)
      << join.out;

  Shell running;
  // The instance is reported as running while the relay doesn't see the machine connected, which
  // gives a state line of its own.
  running.hooks.running = [] { return true; };
  ASSERT_TRUE(running.Run({"status"}));
  // The labels share one nine-column width, so the values line up and the wrapped state line
  // continues in the same column.
  EXPECT_EQ(running.out, "relay:   " + relay.URL() +
                             "\n"
                             "machine: studio (h3)\n"
                             "state:   not connected, though quillmoor is running;\n"
                             "         the Remote chip in its window says why\n"
                             "devices: none paired; `quillmoor remote pair` pairs one\n");
  // The relay stops knowing this machine's token while the local record stays. Status still
  // succeeds, because reporting such a state is its job; devices can't do its work and fails. Both
  // point to enable as the way back.
  relay.Forget(remote::Load().value()->Token);
  Shell revoked;
  ASSERT_TRUE(revoked.Run({"status"}));
  EXPECT_NE(revoked.out.find(";\n         `quillmoor remote enable` enrols it again\n"),
            std::string::npos)
      << revoked.out;
  Shell devices;
  auto st = devices.Run({"devices"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().ends_with("; `quillmoor remote enable` enrols this machine again"))
      << st.error().Text();
}

TEST_F(RemoteRelayTest, MoveAsksThenMoves) {
  Enrol();
  RelayStandin next;
  Shell none;
  auto st = none.Run({"move", next.URL()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "nothing has changed; run it again with -yes to move without being asked, as a "
            "script has to");
  // The expected text goes through fitted because the relays' addresses are known only at run time
  // and their length decides where the lines break. The whole plan is printed before the refusal.
  EXPECT_EQ(none.out,
            fitted("This moves \"studio\" from " + relay.URL() + " to " + next.URL() +
                   ": it enrols with the new relay first, and leaves the old one only once the "
                   "new one answers.") +
                "\n" +
                fitted("Every device paired with this machine will then have to pair again, with "
                       "the new relay, because a device's pairing belongs to the relay it was made "
                       "on.") +
                "\n" +
                fitted("Only this machine leaves " + relay.URL() +
                       ". Its account there stays, with its other machines and paired devices.") +
                "\n");
  Shell same;
  // Moving to the relay already in use is refused even with -yes, so that flag skips the question
  // and not the checks.
  st = same.Run({"move", relay.URL(), "-yes"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "this machine is already on " + relay.URL() + ", so there is nowhere to move it");
  Shell moved;
  moved.hooks.reload = [] { return std::pair<bool, base::Error>{false, {}}; };
  ASSERT_TRUE(moved.Run({"move", next.URL(), "-yes"}));
  // The reload result comes before the "moved" line, and the advice to pair again comes last,
  // since pairings do not follow the machine to the new relay.
  EXPECT_NE(moved.out.find("quillmoor will connect to the new relay when it next starts\n" +
                           fitted("moved: this machine is \"studio\" on " + next.URL()) +
                           "\nPair each device again with `quillmoor remote pair`, or Quillmoor "
                           "Remote… in the\nwindow.\n"),
            std::string::npos)
      << moved.out;
  EXPECT_EQ(remote::Load().value()->Relay, next.URL());
  Shell notHere;
  (void)remote::Clear();
  // The address is echoed in the advice exactly as typed, without a scheme.
  st = notHere.Run({"move", "relay.example"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "Quillmoor Remote is not enabled here, so there is nothing to move; `quillmoor remote "
            "enable -relay relay.example` enrols this machine there");
}

// --- The built program, as a user runs it -------------------------------------

class RemoteProcessTest : public ::testing::Test {
 protected:
  // Its state directory outlasts each child process, which is how an enable in one run is seen by
  // a status in the next.
  User user;
  // The relay lives in the test process while the command runs in a child, so a test can add
  // devices or change answers between two runs.
  RelayStandin relay;
  // extra holds NAME=value settings for the child's environment.
  Ran Run(std::vector<std::string> args, std::vector<std::string> extra = {}) {
    args.insert(args.begin(), "remote");
    return user.Run(std::move(args), extra);
  }
};

TEST_F(RemoteProcessTest, ExactTextsAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // out_starts is a prefix, and an empty one matches any output. An err that ends in a newline
    // is the complete expected text; otherwise it too is a prefix.
    std::string out_starts, err;
  };
  std::vector<Case> cases = {
      {{}, 0, "Usage: quillmoor remote <command>\n", ""},
      {{"help"}, 0, "Usage: quillmoor remote <command>\n", ""},
      {{"statsu"}, 1, "Usage: quillmoor remote <command>\n",
       "quillmoor remote: unknown command \"statsu\"; did you mean status?\n"},
      {{"status"}, 0,
       "Quillmoor Remote is not enabled; `quillmoor remote enable` turns it on\n"
       "relay:   https://relay.quillmoor.app, unless enable is given -relay\n"
       "         or QUILLMOOR_RELAY is set\n",
       ""},
      {{"pair"}, 1, "",
       "quillmoor remote: Quillmoor Remote is not enabled on this machine; turn it on from "
       "Quillmoor Remote… in the command palette, or with `quillmoor remote enable`\n"},
      {{"disable"}, 0, "Quillmoor Remote is not enabled\n", ""},
      {{"move"}, 1, "", "Usage: quillmoor remote move [flags] <relay>\n\nMove this machine"},
      {{"revoke"}, 1, "", "Usage: quillmoor remote revoke <device id or name>\n\nUnpair a"},
      {{"delete-account", "-yes"}, 1, "",
       "quillmoor remote: -yes and -confirm go together, and -confirm must be exactly \"delete my "
       "account\", so that an account is not deleted by half a command; nothing has been "
       "deleted\n"},
      {{"status", "-nope"}, 1, "", "flag provided but not defined: -nope\nUsage: quillmoor "},
  };
  // The rows share one user, and none of them enrols, so their order doesn't matter.
  for (const auto& c : cases) {
    Ran r = Run(c.args);
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << what << r.err;
    EXPECT_TRUE(r.out.starts_with(c.out_starts)) << what << "\n" << r.out;
    if (c.err.ends_with("\n")) {
      EXPECT_EQ(r.err, c.err) << what;
    } else {
      EXPECT_TRUE(r.err.starts_with(c.err)) << what << "\n" << r.err;
      // Where usage or a flag error has already explained the failure, no prefixed error line may
      // follow it. For a row with an empty err, this is the check that counts.
      EXPECT_EQ(r.err.find("quillmoor remote:"), std::string::npos) << r.err;
    }
  }
  Ran ph = Run({"pair", "-h"});
  EXPECT_EQ(ph.status, 0);
  EXPECT_EQ(ph.out, "");
  EXPECT_TRUE(ph.err.starts_with("Usage: quillmoor remote pair [-desktop]\n"));
  // The program's own help leads to the same usage text, so this call skips the Run helper and the
  // "remote" it puts in front.
  Ran help = user.Run({"help", "remote"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: quillmoor remote <command>\n"));
}

TEST_F(RemoteProcessTest, EnableToDeleteEndToEnd) {
  // No -name is given, so the machine's name comes from the environment variable.
  Ran en = Run({"enable", "-relay", relay.URL()}, {"QUILLMOOR_REMOTE_NAME=studio"});
  ASSERT_EQ(en.status, 0) << en.err;
  EXPECT_EQ(en.out, "Quillmoor Remote enabled: this machine is \"studio\" on " + relay.URL() +
                        "\n"
                        "quillmoor will connect to the relay when it next starts\n"
                        "Pair a device with `quillmoor remote pair`, or Quillmoor Remote… in the "
                        "window.\n");
  relay.AddDevice({.id = "d1", .name = "phone", .lastSeen = "2026-01-01T00:00:00Z"});
  relay.AddDevice({.id = "d2", .name = "phone"});
  Ran st = Run({"status"});
  EXPECT_EQ(st.status, 0);
  EXPECT_EQ(st.out, "relay:   " + relay.URL() +
                        "\n"
                        "machine: studio (h1)\n"
                        "state:   not connected (quillmoor connects while it is running)\n"
                        "devices: 2 paired: phone, phone\n");
  // Both devices are called phone, so the name is ambiguous. The error goes to stderr behind the
  // program's prefix, with exit status 1.
  Ran two = Run({"revoke", "phone"});
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(two.err, "quillmoor remote: 2 devices are called \"phone\"; say which by its id: d1, d2\n");
  Ran pair = Run({"pair"});
  EXPECT_EQ(pair.status, 0) << pair.err;
  // The comparison stops after "until " because the expiry that follows depends on the clock.
  EXPECT_TRUE(pair.out.starts_with(
      "Open this link on the device you want to pair, or scan the code below:\n\n"
      "  https://relay.test/pair#qmp_pair1\n\n"
      "It works once, until "))
      << pair.out;
  EXPECT_NE(pair.out.find("quillmoor is not running here, so this machine is offline until it "
                          "starts.\n"
                          "If it will not scan, Quillmoor Remote… in the window shows it dark on "
                          "white.\n\n"),
            std::string::npos);
  // The half block is one of the characters the QR code is drawn with, so finding it shows that a
  // code was printed and not just the link.
  EXPECT_NE(pair.out.find("▀"), std::string::npos);
  // For another machine the result is a command to run there, with the one-time code passed to
  // -join, instead of a link to open.
  Ran desk = Run({"pair", "-desktop"});
  EXPECT_TRUE(desk.out.starts_with("On the other machine, run:\n\n  quillmoor remote enable "
                                   "-relay " +
                                   relay.URL() + " -join qmp_pair1\n\n"));
  Ran dis = Run({"disable"});
  EXPECT_EQ(dis.status, 0);
  EXPECT_TRUE(dis.out.starts_with("Quillmoor Remote turned off; this machine stays enrolled\n"));
  // The machine is still enrolled, but pairing needs it turned on as well, so this fails until
  // enable runs again.
  Ran off = Run({"pair"});
  EXPECT_EQ(off.status, 1);
  Ran offst = Run({"status"});
  EXPECT_NE(offst.out.find("state:   turned off here; the account is kept, so its devices see "
                           "this\n         machine as offline."),
            std::string::npos);
  // After disable, a bare enable is not refused as already enabled: it turns the same enrolment
  // back on, under the same name and account.
  Ran back = Run({"enable"});
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.out, fitted("Quillmoor Remote turned back on: this machine is \"studio\" on " +
                             relay.URL() + ", on the same account as before") +
                          "\nquillmoor will connect to the relay when it next starts\n");
  // A child started this way has no terminal to ask in, so remove behaves as the in-process Shell
  // without hooks did: the plan on stdout, the refusal on stderr.
  Ran rm = Run({"remove"});
  EXPECT_EQ(rm.status, 1);
  EXPECT_TRUE(rm.out.starts_with("This takes \"studio\" off its account on " + relay.URL() + "."));
  EXPECT_EQ(rm.err,
            "quillmoor remote: nothing has changed; run it again with -yes to remove without being "
            "asked, as a script has to\n");
  Ran gone = Run({"remove", "-yes"});
  EXPECT_EQ(gone.status, 0) << gone.err;
  EXPECT_NE(gone.out.find("this machine was removed from its account\n"), std::string::npos);
  // access returns zero when the file exists, so any other value means the enrolment record is
  // gone.
  EXPECT_NE(::access((user.state().StateDir() + "/remote.json").c_str(), F_OK), 0);
}

TEST_F(RemoteProcessTest, ARunningInstanceIsToldToReload) {
  // An instance on record that answers as the window server does; it takes
  // the reload, or, as an instance without the route, answers 404.
  testsupport::HttpStandin inst;
  const std::string token = "inst-token-123";
  // The handler reads and changes these while the test body waits in Run for the child to finish,
  // so they are atomic.
  std::atomic<int> reloads{0};
  std::atomic<bool> takes{true};
  std::atomic<bool> quiet{false};
  inst.SetHandler([&](const testsupport::HttpStandin::Request& r) {
    testsupport::HttpStandin::Response resp;
    if (r.target.starts_with("/health")) {
      // The health answer carries this test process's id, the same one that is saved in the
      // instance record below. The doubled braces are fmt's way of writing a literal one.
      resp.body = fmt::format(R"({{"app":"quillmoor","pid":{},"ready":true}})", ::getpid());
    } else if (r.method == "POST" && r.target == "/remote/reload?t=" + token) {
      // Counted before the answer is chosen, so refused reloads count too; that is how three
      // commands add up to 3 at the end.
      ++reloads;
      if (takes) {
        resp.status = 204;
      } else {
        resp.status = 404;
        // The body repeats the token on purpose, to show that the command masks it. In quiet mode
        // the body stays empty, and the command has to fall back on the HTTP status.
        if (!quiet) resp.body = "no route for /remote/reload?t=" + token + "\n";
      }
    } else {
      resp.status = 404;
    }
    return resp;
  });
  // The record gives the child an address and a token to try. The process id is the test's own, so
  // it belongs to a live process, and the record must be saved before the first command runs.
  ASSERT_TRUE(store::SaveInstance(
      {.PID = ::getpid(), .URL = inst.URL(), .Token = token, .Started = {}}));
  Ran en = Run({"enable", "-relay", relay.URL(), "-name", "studio"});
  EXPECT_EQ(en.status, 0) << en.err;
  EXPECT_NE(en.out.find("\nthe running quillmoor has picked this up\n"), std::string::npos) << en.out;
  EXPECT_EQ(reloads.load(), 1);
  takes = false;
  Ran dis = Run({"disable"});
  EXPECT_EQ(dis.status, 0);
  // The relay change itself worked, so the exit status is 0 and the failed reload is just
  // reported. The server's text loses its final newline, and the token appears as "…".
  EXPECT_NE(dis.out.find("the running quillmoor could not be told (reload Quillmoor Remote: no "
                         "route for\n/remote/reload?t=…); restart it to pick this up\n"),
            std::string::npos)
      << dis.out;
  EXPECT_EQ(dis.out.find(token), std::string::npos);
  quiet = true;
  Ran back = Run({"enable"});
  EXPECT_EQ(back.status, 0);
  EXPECT_NE(back.out.find("the running quillmoor could not be told (reload Quillmoor Remote: 404 "
                          "Not\nFound); restart it to pick this up\n"),
            std::string::npos)
      << back.out;
  EXPECT_EQ(reloads.load(), 3);
}

TEST_F(RemoteProcessTest, TheRealInstancePicksUpAnEnable) {
  auto inst = user.Start({"-no-window", "-shell"}, {"SHELL=/bin/sh"});
  // This line marks the instance as up; running enable any earlier could find nothing to tell.
  ASSERT_TRUE(inst->WaitForOut("Press Ctrl+C, or run `quillmoor -quit`, to stop.\n")) << inst->Err();
  Ran en = Run({"enable", "-relay", relay.URL(), "-name", "studio"});
  EXPECT_EQ(en.status, 0) << en.err;
  EXPECT_NE(en.out.find("\nthe running quillmoor has picked this up\n"), std::string::npos)
      << en.out;
  Ran pair = Run({"pair"});
  // With a real instance running, pair must leave out the warning that this machine is offline.
  EXPECT_EQ(pair.out.find("quillmoor is not running here"), std::string::npos) << pair.out;
  // The instance is this test's child: it is reaped while -quit waits.
  auto ended = std::async(std::launch::async, [&] { return inst->Wait(); });
  // An exited child keeps its process id until its parent has waited for it, so the wait runs on a
  // second thread while this call blocks.
  EXPECT_EQ(user.Run({"-quit"}).status, 0);
  EXPECT_EQ(ended.get(), 0);
}

// --- In a real terminal ------------------------------------------------------

// A word for sh, in single quotes.
std::string Quoted(const std::string& s) {
  std::string q = "'";
  // Nothing is special to sh inside single quotes except the quote itself, which is written by
  // closing, escaping and reopening: it's becomes 'it'\''s'.
  for (char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return q + "'";
}

// Drives a private tmux server, reached through its own socket, so sessions of the person running
// the tests are left alone. Destruction kills the server and whatever still runs in its pane.
class Tmux {
 public:
  explicit Tmux(const std::string& dir) : sock_(dir + "/tmux.sock") {}
  ~Tmux() { (void)Tm({"kill-server"}); }
  // popen hands a single string to sh, so each argument is quoted first. Errors from tmux are
  // merged into the returned text and its exit status is not looked at; if popen fails, the result
  // is empty.
  std::string Tm(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-S", sock_});
    std::string cmd;
    for (const auto& a : args) cmd += Quoted(a) + " ";
    std::string out;
    cmd += "2>&1";
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    return out;
  }
  // -J joins lines that the pane wrapped, so a long message can be searched for in one piece, and
  // -S -200 reaches back 200 lines into the scrollback.
  std::string Screen() { return Tm({"capture-pane", "-p", "-J", "-t", "t", "-S", "-200"}); }
  // Waits for text on the screen (a minute at most).
  bool WaitFor(const std::string& text) {
    // 600 rounds with a pause of 100 ms make 60 seconds, plus the time the captures take.
    for (int i = 0; i < 600; ++i) {
      std::string screen = Screen();
      // The text is looked for before the exit marker, so a caller can wait for "EXIT=0" itself.
      // If the command ends in another way, the check after this one gives up at once instead of
      // using the whole minute.
      if (screen.find(text) != std::string::npos) return true;
      // The command ended without showing it.
      if (screen.find("EXIT=") != std::string::npos) return false;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

 private:
  std::string sock_;
};

class RemoteTerminalTest : public ::testing::Test {
 protected:
  User user;
  RelayStandin relay;
  std::string dir = testsupport::MakeTempDir("qmtmux");
  ~RemoteTerminalTest() override { (void)base::RemoveAll(dir); }

  // Starts `quillmoor remote <args>` in a terminal, then prints its exit status.
  // xdg-open stands in for the desktop's browser: it notes the link it was
  // given, so that no browser starts on the machine running the tests.
  void Start(Tmux& t, const std::string& args) {
    (void)base::MkdirAll(dir + "/bin", 0755);
    const std::string opener = dir + "/bin/xdg-open";
    {
      // The inner block closes the file, and so flushes it, before it is made executable and run.
      std::ofstream f(opener);
      // Each call appends a line, so the log shows how many times the browser was asked for as
      // well as for which links.
      f << "#!/bin/sh\necho \"$1\" >> " << Quoted(dir + "/opened") << "\n";
    }
    ::chmod(opener.c_str(), 0755);
    std::string env;
    // env -i starts from an empty environment, so the command sees just these settings, and the
    // test's bin directory comes first in PATH for its xdg-open to be found.
    for (const auto& e : user.Env({"PATH=" + dir + "/bin:/usr/bin:/bin"})) env += Quoted(e) + " ";
    // The shell outlives an interrupt, to print how the command ended.
    std::string line = "trap : INT; env -i " + env + testing::QuillmoorPath() + " remote " + args +
                       "; echo EXIT=$?; sleep 600";
    // The trap runs a no-op instead of ignoring the signal: an ignored signal would be inherited
    // by quillmoor and Ctrl+C would do nothing, while a trapped one returns to its default in the
    // child. The final sleep keeps the pane open so that the screen can still be read. args is
    // placed in the line unquoted, so it may hold several words.
    t.Tm({"new-session", "-d", "-s", "t", "-x", "100", "-y", "50", "sh", "-c", line});
  }
};

TEST_F(RemoteTerminalTest, TheQuestionsAskInATerminal) {
  auto enrol = user.Run({"remote", "enable", "-relay", relay.URL(), "-name", "studio"});
  ASSERT_EQ(enrol.status, 0) << enrol.err;
  {
    // The block ends this server before the next one starts on the same socket with the same
    // session name.
    Tmux t(dir);
    Start(t, "remove");
    ASSERT_TRUE(t.WaitFor("Remove it? [y/N] ")) << t.Screen();
    // tmux types "ye" as letters and reads Enter as the name of a key. The answer is not a full
    // yes, so the enrolment survives for the second round to remove.
    t.Tm({"send-keys", "-t", "t", "ye", "Enter"});
    ASSERT_TRUE(t.WaitFor("EXIT=0")) << t.Screen();
    EXPECT_NE(t.Screen().find("nothing has changed"), std::string::npos);
  }
  {
    Tmux t(dir);
    Start(t, "remove");
    ASSERT_TRUE(t.WaitFor("Remove it? [y/N] ")) << t.Screen();
    t.Tm({"send-keys", "-t", "t", " YES ", "Enter"});
    ASSERT_TRUE(t.WaitFor("EXIT=0")) << t.Screen();
    EXPECT_NE(t.Screen().find("this machine was removed from its account"), std::string::npos);
  }
  EXPECT_NE(::access((user.state().StateDir() + "/remote.json").c_str(), F_OK), 0);
}

TEST_F(RemoteTerminalTest, CtrlCCancelsAWaitingEnrolment) {
  // pending is set so high that verification never completes while the test runs; the in-process
  // test used zero to let the enrolment through.
  relay.SetVerify({.on = true, .matchCode = "ABCD-1234", .pending = 1'000'000});
  Tmux t(dir);
  Start(t, "enable -relay " + relay.URL());
  ASSERT_TRUE(t.WaitFor("Waiting for it to be verified... (Ctrl+C cancels; nothing is created "
                        "until then)"))
      << t.Screen();
  std::string screen = t.Screen();
  EXPECT_NE(screen.find("Your confirmation code is ABCD-1234."), std::string::npos);
  EXPECT_NE(screen.find("\n  https://relay.test/verify\n"), std::string::npos) << screen;
  // The terminal turns this key into an interrupt for the shell and quillmoor together; the
  // shell's trap lets it live on to print the exit status.
  t.Tm({"send-keys", "-t", "t", "C-c"});
  ASSERT_TRUE(t.WaitFor("EXIT=1")) << t.Screen();
  EXPECT_NE(t.Screen().find("quillmoor remote: canceled\nEXIT=1"), std::string::npos) << t.Screen();
  // The browser was asked to open the page, and only that.
  EXPECT_EQ(base::ReadFile(dir + "/opened").value_or(""), "https://relay.test/verify\n");
  // Cancelling must leave nothing on either side: no local record, and no request to the relay
  // that would have created a machine.
  EXPECT_NE(::access((user.state().StateDir() + "/remote.json").c_str(), F_OK), 0);
  auto keys = relay.Keys();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "POST /api/v1/hosts"), 0);
}

}  // namespace
}  // namespace quillmoor::cmd
