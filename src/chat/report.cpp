/*
 * Posts a session's lifecycle events and token usage to the local agent API, and turns usage into
 * money and status text. The constructor derives both routes from one address; an empty route or
 * session id makes the posting methods return at once. Prices come from the pricing table, and
 * usage without a price is marked as such instead of being counted as free.
 */
#include "chat/report.h"

#include <chrono>
#include <cstdlib>

#include "base/json.h"
#include "base/text.h"
#include "hooks/client.h"
#include "pricing/pricing.h"

namespace quillmoor::chat {

namespace {

std::string trimRight(std::string s, std::string_view suffix) {
  while (base::HasSuffix(s, suffix)) s.resize(s.size() - suffix.size());
  return s;
}

base::Time now() { return base::Time::FromSys(std::chrono::system_clock::now()); }

}  // namespace

Reporter::Reporter(std::string api, std::string token, std::string session, std::string cwd)
    : token_(std::move(token)), session_(std::move(session)), cwd_(std::move(cwd)) {
  std::string base = trimRight(std::move(api), "/");
  if (!base.empty()) {
    endpoint_ = base::HasSuffix(base, "/hook") ? base : base + "/hook";
    // Drops the 5 characters of "/hook", which endpoint_ ends with by now. An address of just
    // "/hook" leaves no root, and usage reports stay off.
    std::string root = endpoint_.substr(0, endpoint_.size() - 5);
    if (!root.empty()) usage_endpoint_ = root + "/usage";
  }
}

std::string hookBody(const std::string& session, const Reporter::HookInput& in) {
  base::Json j = base::Json::object();
  j["session_id"] = session;
  if (!in.tool.empty()) j["tool_name"] = in.tool;
  if (!in.cwd.empty()) j["cwd"] = in.cwd;
  if (!in.prompt.empty()) j["prompt"] = in.prompt;
  if (!in.source.empty()) j["source"] = in.source;
  return base::Marshal(j, {.indent = "", .escape_html = false});
}

std::string Reporter::send(const std::string& event, HookInput in) {
  if (endpoint_.empty() || session_.empty()) return "";
  if (in.cwd.empty()) in.cwd = cwd_;
  const char* launch = std::getenv("QUILLMOOR_LAUNCH");
  auto r = hooks::Emit(hookBody(session_, in), endpoint_, token_, session_, event,
                       launch == nullptr ? "" : launch);
  return r ? r->Context : "";
}

void Reporter::usage(const std::string& model, const Usage& u) {
  if (usage_endpoint_.empty() || session_.empty()) return;
  if (u.in == 0 && u.out == 0 && u.cache_read == 0 && u.cache_write == 0 && u.reasoning == 0) {
    return;
  }
  spend::Report rep;
  rep.Pane = session_;
  rep.Model = model;
  rep.Tokens.In = u.in;
  rep.Tokens.Out = u.out;
  rep.Tokens.CacheRead = u.cache_read;
  rep.Tokens.CacheWrite5m = u.cache_write;
  rep.Tokens.Reasoning = u.reasoning;
  // The tokens are still reported, but no price is looked up, as the table's rates need not hold
  // at another endpoint.
  if (unpriced) {
    rep.Cost.Source = "gateway";
  } else if (auto [rate, ok] = pricing::Lookup(model, now()); ok) {
    rep.Cost.USD = pricing::Cost(rate, u.in, u.out, u.cache_read, u.cache_write);
    rep.Cost.Known = true;
    rep.Cost.Source = "table";
    rep.Cost.Checked = std::string(rate.Checked);
  }
  (void)hooks::Report(usage_endpoint_, token_, std::chrono::seconds(1), rep);
}

std::pair<bool, double> cost(const std::string& model, const Usage& u) {
  auto [usd, ok] = pricing::Cost(model, u.in, u.out, u.cache_read, u.cache_write);
  return {ok, ok ? usd : 0};
}

void Spend::add(const std::string& model, const Usage& u) {
  // Must come before the price lookup: a request that used nothing would otherwise mark the tally
  // unpriced when its model has no row.
  if (u == Usage{}) return;
  auto [priced, usd] = cost(model, u);
  if (priced) {
    dollars += usd;
  } else {
    unpriced = true;
  }
}

// One decimal from 1000 to 9999 and from a million up; between them the division cuts the rest
// off, so 1234 gives "1.2k", 12345 "12k" and 999999 "999k".
std::string tokens(int64_t n) {
  if (n > 999'999) return fmt::format("{:.1f}M", static_cast<double>(n) / 1e6);
  if (n > 9'999) return fmt::format("{}k", n / 1000);
  if (n < 1000) return fmt::format("{}", n);
  return fmt::format("{:.1f}k", static_cast<double>(n) / 1000);
}

// Smaller sums get more decimals so that they do not round away: 1.5 gives "$1.50", 0.05 "$0.050"
// and 0.0042 "$0.0042".
std::string money(double d) {
  if (d >= 1) return fmt::format("${:.2f}", d);
  if (d >= 0.01) return fmt::format("${:.3f}", d);
  return fmt::format("${:.4f}", d);
}

std::string statusLine(const std::string& model, const Usage& total, bool unpriced,
                       double dollars) {
  std::string name = model.empty() ? "default model" : model;
  if (total == Usage{} && dollars == 0 && !unpriced) return name;
  std::vector<std::string> parts = {name};
  std::string in = tokens(total.in) + " in";
  if (total.cache_read > 0) in += " (" + tokens(total.cache_read) + " cached)";
  parts.push_back(in);
  parts.push_back(tokens(total.out) + " out");
  // The "+" says that some usage had no price, so the true sum may be higher. Without a priced
  // amount no money is shown at all.
  if (dollars > 0) parts.push_back("~" + money(dollars) + (unpriced ? "+" : ""));
  return base::Join(parts, " · ");
}

}  // namespace quillmoor::chat
