/*
 * Takes a new machine through a relay's email verification: it starts a registration, hands the
 * page address and confirmation code to the caller's callback, then polls until the relay confirms
 * or drops it, the time runs out or a stop is requested. The registration code ties the steps
 * together, being first the token of the polls and at the end the result. Waiting is measured on
 * the client's monotonic clock, from an expiry the relay gives as a date.
 */
#include "remote/verify.h"

#include <fmt/format.h>

#include "base/errorlog.h"
#include "base/json.h"
#include "base/text.h"
#include "remote/config.h"
#include "remote/plain.h"

namespace quillmoor::remote {
namespace {

using namespace std::chrono_literals;
constexpr auto kPollEvery = 2s;

struct Start {
  std::string code, verifyUrl, matchCode;
  base::Time expiresAt;
};

// An answer that is not an object leaves the fields empty and so fails the check for a missing
// code or URL.
base::Result<Start> beginVerification(const Context& ctx, const Client& client) {
  // Works on a copy, so the token is dropped for this call while the caller's client keeps its
  // own.
  Client c = client;
  c.Token.clear();
  base::Json req = {{"matchCode", true}};
  base::Json ans;
  // Made before the call because its reader is handed to it; Apply then corrects the relay's
  // expiry below.
  ClockShift shift(c.clockOrReal());
  if (auto st = c.call(ctx, "POST", "/api/v1/register/start", &req, &ans, {shift.Reader()}); !st) {
    return base::Unexpected(st.error());
  }
  Start s;
  if (ans.is_object()) {
    base::Error err;
    std::string expires;
    base::GetString(ans, "code", s.code, &err);
    base::GetString(ans, "verifyUrl", s.verifyUrl, &err);
    base::GetString(ans, "matchCode", s.matchCode, &err);
    base::GetString(ans, "expiresAt", expires, &err);
    if (!err && !expires.empty()) {
      auto t = base::ParseRFC3339(expires);
      if (t)
        s.expiresAt = *t;
      else
        err = t.error();
    }
    if (err) {
      return base::Unexpected(base::Errorf(
          "the relay's answer did not make sense ({}); is {} a Quillmoor relay?", err, c.Relay));
    }
  }
  base::RegisterLogSecret(s.code);  // the credential of the polls
  // Cleaned before the https check, so the text checked is the same text later shown and opened.
  s.verifyUrl = Plain(s.verifyUrl);
  if (s.code.empty() || s.verifyUrl.empty()) {
    return base::Unexpected(base::Error::New(
        "the relay started a registration but sent back no code or no verification URL"));
  }
  // The page is opened on this machine, in its browser: only a TLS address
  // of the relay's choosing is, never a file, a script or a plain-HTTP page
  // on this machine's own servers.
  if (!isHTTPSLink(s.verifyUrl)) {
    return base::Unexpected(base::Error::New(
        fmt::format("the relay sent a verification page at {}, which is not an https:// address, "
                    "so it is not opened",
                    base::Quote(s.verifyUrl))));
  }
  s.expiresAt = shift.Apply(s.expiresAt);
  return s;
}

// kPending keeps the loop going; the other three end it.
enum class Poll { kPending, kVerified, kDropped, kCanceled };

// Fills api only for kDropped, where the caller wraps it as the cause.
Poll pollVerification(const Context& ctx, const Client& client, const std::string& code,
                      base::Error* api) {
  Client c = client;
  c.Token = code;
  base::Json ans;
  auto st = c.call(ctx, "GET", "/api/v1/register/status", nullptr, &ans);
  if (!st) {
    // Tested first, or a stop would pass for a relay that gave no answer and the polling would go
    // on.
    if (base::Is(st.error(), base::kErrCanceled)) return Poll::kCanceled;
    auto a = AsAPIError(st.error());
    if (a && (a->Status == 404 || a->Status == 410)) {
      *api = st.error();
      return Poll::kDropped;
    }
    return Poll::kPending;  // no answer or another status: wait for the next tick
  }
  bool verified = false;
  if (ans.is_object()) base::GetBool(ans, "verified", verified);
  return verified ? Poll::kVerified : Poll::kPending;
}

}  // namespace

// Dashes are dropped wherever they stand and one is put back in the middle: " AB12CD34 " and
// "AB-12-CD34" both give "AB12-CD34". A lower-case letter or any length but eight gives "", and
// VerifyEmail then shows no code.
std::string FormatMatchCode(std::string_view s) {
  std::string t = base::TrimSpace(s);
  std::string k;
  for (char ch : t) {
    if (ch != '-') k.push_back(ch);
  }
  if (k.size() != 8) return "";
  for (char ch : k) {
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) return "";
  }
  return k.substr(0, 4) + "-" + k.substr(4);
}

// Errors that are not the relay's own, and statuses without a case here, come back unchanged. The
// rest are wrapped, which keeps the original error in the chain.
base::Error verifyError(const base::Error& err) {
  auto a = AsAPIError(err);
  if (!a) return err;
  std::string words = base::TrimSpace(Plain(a->Message));
  std::string text;
  switch (a->Status) {
    case 409:
      if (words.empty()) {
        text = "the relay refused to start a registration (409 Conflict)";
      } else if (words.find("checks that you are the one who asked") != std::string::npos &&
                 words.find("-join") == std::string::npos) {
        while (words.ends_with('.')) words.pop_back();
        // The words lost their trailing dots above because this text begins with one: "asked."
        // becomes "asked. Update Quillmoor".
        text = words +
               ". Update Quillmoor and run `quillmoor remote enable` again, or run `quillmoor "
               "remote pair -desktop` on a machine already on your account and pass the code it "
               "prints with -join";
      } else {
        text = words;
      }
      break;
    case 429:
      text = "too many verification attempts from here. Wait a while, then try again";
      break;
    case 500:
      text = "the relay could not start registration. Try again later";
      break;
    default:
      return err;
  }
  return base::Error::Wrap(std::move(text), err);
}

// Gives the verified code, or an empty string when the start answers 404, meaning there is nothing
// to verify. After the first event with the URL, the callback gets exactly one more, with Done or
// Err; earlier failures are only returned.
base::Result<std::string> VerifyEmail(const Context& ctx, const Client& client,
                                      const VerifyCallback& on_event) {
  auto start = beginVerification(ctx, client);
  if (!start) {
    auto a = AsAPIError(start.error());
    if (a && a->Status == 404) return std::string();
    return base::Unexpected(verifyError(start.error()));
  }
  // Checked after the start, since only the relay's answer tells whether verification is needed; a
  // 404 succeeds without a callback.
  if (!on_event) {
    return base::Unexpected(base::Error::New(
        "this relay needs a verified email before registering a new machine; run `quillmoor "
        "remote enable` from a terminal, which opens a browser for it"));
  }
  VerifyEvent ev{.URL = start->verifyUrl, .MatchCode = FormatMatchCode(start->matchCode)};
  ev.Line = "Verify your email: " + ev.URL;
  if (!ev.MatchCode.empty()) ev.Line += " (confirmation code " + ev.MatchCode + ")";
  on_event(ev);

  auto fail = [&](base::Error err) -> base::Result<std::string> {
    on_event(VerifyEvent{.Err = err});
    return base::Unexpected(std::move(err));
  };
  base::Clock& clock = client.clockOrReal();
  // Turns the wall-clock expiry into a monotonic one: expiry at 10:15:00, now 10:00:00 and Mono at
  // 500 s give 1400 s. Later changes to the wall clock do not move it.
  auto deadline = clock.Mono() + (start->expiresAt.ToSys() - clock.Now());
  for (;;) {
    auto tick = clock.Mono() + kPollEvery;
    bool canceled = false;
    if (clock.Mono() < deadline) {
      // Sleeps before the first poll too. With 1 s left it wakes at the deadline rather than after
      // 2 s, and the check below then ends the wait without another poll.
      canceled = !clock.SleepUntil(ctx.stop, std::min(tick, deadline)) && ctx.stop.stop_requested();
    }
    // Comes before the deadline check, so a stop at the last moment is reported as canceled, not
    // as timed out.
    if (canceled || ctx.stop.stop_requested()) return fail(base::kErrCanceled);
    if (clock.Mono() >= deadline) {
      return fail(base::Error::New(
          "timed out waiting for that email to be verified; the link may have expired -- run "
          "`quillmoor remote enable` again"));
    }
    // The request deadline is a steady_clock time, while the client's clock may be another, so the
    // remaining span is carried over: 3 s left here becomes 3 s from now there. One slow poll thus
    // cannot outlast the registration.
    Context poll_ctx{.stop = ctx.stop,
                     .deadline = std::chrono::steady_clock::now() +
                                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     deadline - clock.Mono())};
    base::Error api;
    switch (pollVerification(poll_ctx, client, start->code, &api)) {
      case Poll::kVerified:
        on_event(VerifyEvent{.Done = true});
        return start->code;
      case Poll::kDropped:
        return fail(base::Error::Wrap(
            "the relay no longer has this registration. It may have expired, or the confirmation "
            "code may have been entered wrongly too many times. Run `quillmoor remote enable` "
            "again",
            api));
      case Poll::kCanceled:
        return fail(base::kErrCanceled);
      case Poll::kPending:
        break;
    }
  }
}

}  // namespace quillmoor::remote
