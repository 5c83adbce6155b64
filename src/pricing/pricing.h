// List prices of the models of Anthropic, OpenAI and Google, compiled into the
// program, and the cost of usage at those prices.
//
// The program prices usage itself, without asking any vendor. Lookup finds a
// model's row by its id (snapshot-dated ids such as claude-sonnet-4-5-20250929
// share their base model's row) and by the date, since some prices hold only
// for a period. A model the table does not know is unpriced; callers show it
// as such. Everything here reads constant data: any thread, no locks.
//
//   if (auto [rate, ok] = pricing::Lookup("claude-sonnet-4-5", now); ok)
//     double usd = pricing::Cost(rate, in, out, cache_read, cache_write);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"

namespace quillmoor::pricing {

// The price of one model over one period, in US dollars per million tokens.
struct Rate {
  double In = 0;         // input tokens
  double Out = 0;        // output tokens
  double CacheRead = 0;  // input read from the prompt cache; 0 means a tenth of In
  int64_t LongOver = 0;  // input count above which the long-context prices apply; 0: none
  double LongIn = 0;     // long-context counterparts of In, Out, CacheRead
  double LongOut = 0;
  double LongCacheRead = 0;  // 0 means a tenth of LongIn
  std::string_view From;     // "YYYY-MM-DD", first day the price holds; empty: no bound
  std::string_view Until;    // last day the price holds; empty: no bound
  std::string_view Checked;  // the day the price was compared with the vendor's list
  std::string_view Source;   // the vendor's pricing page

  bool operator==(const Rate&) const = default;
};

// One row of the table: a lower-case model id prefix and its rate.
struct Row {
  std::string_view Prefix;
  Rate Price;
};

// The whole table, in the order rows are tried.
std::pair<const Row*, size_t> Table();

// The rate of a model on the date of t (in t's own zone), and whether the
// table has one. The id is trimmed, lower-cased and stripped of a leading
// "models/"; the first row fits whose prefix is the id, or the id less a
// dated-snapshot suffix, and whose period holds the date.
std::pair<Rate, bool> Lookup(std::string_view model, const base::Time& t);

// The cost in US dollars of the given token counts at rate. input is the
// whole prompt, cache reads and writes included.
double Cost(const Rate& rate, int64_t input, int64_t output, int64_t cache_read,
            int64_t cache_write);
// The cost of usage of model on the date of t; false when it is unpriced then.
std::pair<double, bool> CostOn(std::string_view model, int64_t input, int64_t output,
                               int64_t cache_read, int64_t cache_write, const base::Time& t);
// CostOn at the current time.
std::pair<double, bool> Cost(std::string_view model, int64_t input, int64_t output,
                             int64_t cache_read, int64_t cache_write);

// "YYYY-MM-DD" of t in its own zone.
std::string dateOf(const base::Time& t);

}  // namespace quillmoor::pricing
