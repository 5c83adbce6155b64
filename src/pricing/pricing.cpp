/*
 * Works out what a model's use cost from its token counts and a price table built into the
 * program. Lookup tidies the model's id and takes the first row whose prefix, suffix and period
 * fit the id and date. Cost then applies that row's rates, which are per million tokens. CostOn
 * joins the two for a given time, and the Cost that takes a model's name does so for the present
 * moment. The table is constant, so calls don't affect one another.
 */
#include "pricing/pricing.h"

#include <re2/re2.h>

#include <array>
#include <chrono>
#include <cstdio>

#include "base/utf8.h"

namespace quillmoor::pricing {
namespace {

constexpr std::string_view kChecked = "2026-09-12";
constexpr std::string_view kAnthropic = "https://www.anthropic.com/pricing#api";
constexpr std::string_view kOpenAI = "https://openai.com/api/pricing/";
constexpr std::string_view kGoogle = "https://ai.google.dev/gemini-api/docs/pricing";

// A cache_read of 0 means no price of its own, and Cost then charges a tenth of the input price.
// An empty from or until leaves that end of the period open.
constexpr Rate rate(double in, double out, double cache_read, std::string_view source,
                    std::string_view from = {}, std::string_view until = {}) {
  Rate r;
  r.In = in;
  r.Out = out;
  r.CacheRead = cache_read;
  r.From = from;
  r.Until = until;
  r.Checked = kChecked;
  r.Source = source;
  return r;
}

// The base cache price is left at 0, so below the threshold the tenth rule applies, while above it
// long_cache_read is used.
constexpr Rate longRate(double in, double out, int64_t over, double long_in, double long_out,
                        double long_cache_read, std::string_view source) {
  Rate r = rate(in, out, 0, source);
  r.LongOver = over;
  r.LongIn = long_in;
  r.LongOut = long_out;
  r.LongCacheRead = long_cache_read;
  return r;
}

// Order matters: the first row that fits wins, and the rows of one prefix
// with different periods stand next to each other.
constexpr std::array<Row, 41> kRows = {{
    {"claude-fable-5-1", rate(10, 50, 0.25, kAnthropic)},
    {"claude-mythos-5-1", rate(10, 50, 0.25, kAnthropic)},
    {"claude-fable-5", rate(10, 50, 0, kAnthropic)},
    {"claude-mythos-5", rate(10, 50, 0, kAnthropic)},
    {"claude-opus-5", rate(5, 25, 0, kAnthropic)},
    {"claude-opus-4-8", rate(5, 25, 0, kAnthropic)},
    {"claude-opus-4-7", rate(5, 25, 0, kAnthropic)},
    {"claude-opus-4-6", rate(5, 25, 0, kAnthropic)},
    {"claude-opus-4-5", rate(5, 25, 0, kAnthropic)},
    {"claude-sonnet-5", rate(2, 10, 0, kAnthropic)},
    {"claude-sonnet-4-6", rate(3, 15, 0, kAnthropic)},
    {"claude-sonnet-4-5", rate(3, 15, 0, kAnthropic)},
    {"claude-haiku-4-5", rate(1, 5, 0, kAnthropic)},
    {"gpt-6-astra", rate(10, 50, 0, kOpenAI)},
    {"gpt-5.6-sol", rate(4, 20, 0, kOpenAI)},
    {"gpt-5.6-terra", rate(2, 12, 0, kOpenAI)},
    {"gpt-5.6-luna", rate(0.2, 1.2, 0, kOpenAI)},
    {"gpt-5.5", rate(5, 30, 0, kOpenAI)},
    {"gpt-5.5-pro", rate(30, 180, 30, kOpenAI)},
    {"gpt-5.4", rate(2.5, 15, 0, kOpenAI)},
    {"gpt-5.4-pro", rate(30, 180, 30, kOpenAI)},
    {"gpt-5.4-mini", rate(0.75, 4.5, 0, kOpenAI)},
    {"gpt-5.4-nano", rate(0.2, 1.25, 0, kOpenAI)},
    {"gpt-5.3-codex", rate(1.75, 14, 0, kOpenAI)},
    {"gpt-5.2", rate(1.75, 14, 0, kOpenAI)},
    {"gpt-5.1", rate(1.25, 10, 0, kOpenAI)},
    {"gpt-5", rate(1.25, 10, 0, kOpenAI)},
    {"gpt-5-mini", rate(0.25, 2, 0, kOpenAI)},
    {"gpt-5-nano", rate(0.05, 0.4, 0, kOpenAI)},
    {"gemini-3.8-flash", rate(0.75, 3.75, 0, kGoogle, {}, "2026-12-31")},
    {"gemini-3.8-flash", rate(1.5, 7.5, 0, kGoogle, "2027-01-01")},
    {"gemini-3.7-flash", rate(0.75, 3.75, 0, kGoogle, {}, "2026-12-31")},
    {"gemini-3.7-flash", rate(1.5, 7.5, 0, kGoogle, "2027-01-01")},
    {"gemini-3.6-flash", rate(0.75, 3.75, 0, kGoogle, {}, "2026-12-31")},
    {"gemini-3.6-flash", rate(1.5, 7.5, 0, kGoogle, "2027-01-01")},
    {"gemini-3.5-flash", rate(1.5, 9, 0, kGoogle)},
    {"gemini-3.5-flash-lite", rate(0.3, 2.5, 0, kGoogle)},
    {"gemini-3.1-flash-lite", rate(0.25, 1.5, 0, kGoogle)},
    {"gemini-3.1-pro-preview", longRate(2, 12, 200000, 4, 18, 0.4, kGoogle)},
    {"gemini-2.5-pro", longRate(1.25, 10, 200000, 2.5, 15, 0.25, kGoogle)},
    {"gemini-2.5-flash", rate(0.3, 2.5, 0, kGoogle)},
}};

// What may follow a base model's id in a dated snapshot's id.
const RE2& snapshotSuffix() {
  // Built once, on first use. It accepts endings such as -20260115, -2026-01-15 and @20260115, and
  // nothing else.
  static const RE2 re(R"(^(-\d{8}|-\d{4}-\d{2}-\d{2}|@\d{8})$)");
  return re;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  // Moves day 0 to 1 March of year 0, so that a leap day is the last day of its counted year. Day
  // 0 becomes 719468, which gives era 4, year of era 369 and day of year 306, and so 1970-01-01.
  z += 719468;
  // Rounds down for negative days too, so that doe stays within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so January and February are 10 and 11 and belong to the next
  // calendar year, which the last line adds.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2 ? 1 : 0);
}

}  // namespace

std::pair<const Row*, size_t> Table() { return {kRows.data(), kRows.size()}; }

std::string dateOf(const base::Time& t) {
  const int64_t local = t.unix_sec + t.offset_sec;
  int64_t days = local / 86400;
  // Division rounds towards zero, so a moment before 1970 needs one day less: -1 second gives day
  // 0 and then -1, which is 1969-12-31.
  if (local % 86400 < 0) --days;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  civilFromDays(days, &y, &m, &d);
  char buf[32];
  // The zero-padded, fixed-width form lets Lookup compare dates as plain strings.
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  return buf;
}

std::pair<Rate, bool> Lookup(std::string_view model, const base::Time& t) {
  std::string id = base::utf8::ToLower(base::TrimSpace(model));
  if (id.size() >= 7 && id.starts_with("models/")) id.erase(0, 7);
  if (id.empty()) return {Rate{}, false};
  const std::string date = dateOf(t);
  for (const Row& row : kRows) {
    if (!id.starts_with(row.Prefix)) continue;
    std::string_view rest = std::string_view(id).substr(row.Prefix.size());
    // This is what stops gpt-5 from claiming gpt-5-mini, though its row stands first: the rest,
    // -mini, is no snapshot date.
    if (!rest.empty() && !RE2::FullMatch(rest, snapshotSuffix())) continue;
    const Rate& r = row.Price;
    if (!r.From.empty() && date < r.From) continue;
    // Both ends are inclusive: a row until 2026-12-31 still holds on that day, and its successor
    // from 2027-01-01 takes over on the next.
    if (!r.Until.empty() && date > r.Until) continue;
    return {r, true};
  }
  return {Rate{}, false};
}

double Cost(const Rate& rate, int64_t input, int64_t output, int64_t cache_read,
            int64_t cache_write) {
  // Going over the threshold reprices the whole request, not just the excess. With a threshold of
  // 200000, exactly 200000 input tokens still pay the base rates.
  const bool long_context = rate.LongOver > 0 && input > rate.LongOver;
  const double in = long_context ? rate.LongIn : rate.In;
  const double out = long_context ? rate.LongOut : rate.Out;
  double cached = long_context ? rate.LongCacheRead : rate.CacheRead;
  if (cached == 0) cached = in / 10;
  // The input count is taken to include cached tokens, so they are subtracted here. The clamp
  // keeps inconsistent counts from giving a negative charge.
  int64_t uncached = input - cache_read - cache_write;
  if (uncached < 0) uncached = 0;
  // Cache writes cost 1.25 times the input price. At 5 in and 25 out, 1000 input tokens with 600
  // read and 200 written, plus 100 output, give 1000 + 300 + 1250 + 2500 = 5050, or 0.00505.
  return (in * static_cast<double>(uncached) + cached * static_cast<double>(cache_read) +
          1.25 * in * static_cast<double>(cache_write) + out * static_cast<double>(output)) /
         1'000'000;
}

std::pair<double, bool> CostOn(std::string_view model, int64_t input, int64_t output,
                               int64_t cache_read, int64_t cache_write, const base::Time& t) {
  auto [rate, ok] = Lookup(model, t);
  // The false tells a model without a price apart from use that cost nothing.
  if (!ok) return {0, false};
  return {Cost(rate, input, output, cache_read, cache_write), true};
}

std::pair<double, bool> Cost(std::string_view model, int64_t input, int64_t output,
                             int64_t cache_read, int64_t cache_write) {
  return CostOn(model, input, output, cache_read, cache_write,
                base::Time::FromSys(std::chrono::system_clock::now()));
}

}  // namespace quillmoor::pricing
