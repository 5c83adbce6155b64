/*
 * Turns usage reports into JSON and back, and pane views into JSON. Encoding drops most zero,
 * empty and false values, and decoding relies on the structs' defaults to restore them, so a
 * changed default would alter what an absent key means. Decoding passes one error through all its
 * steps: the checks here set it only while it is still clear, reading mostly carries on after a
 * failure, and the report is handed out only if the error is clear at the end.
 */
#include "spend/report_json.h"

#include "base/json_fields.h"

namespace quillmoor::spend {

namespace {

// Gives an empty object when all counts are 0; ReportJSON still writes it as "tokens".
base::Json tokensJSON(const Tokens& t) {
  base::Json o = base::Json::object();
  if (t.In != 0) o["in"] = t.In;
  if (t.Out != 0) o["out"] = t.Out;
  if (t.CacheRead != 0) o["cacheRead"] = t.CacheRead;
  if (t.CacheWrite5m != 0) o["cacheWrite5m"] = t.CacheWrite5m;
  if (t.CacheWrite1h != 0) o["cacheWrite1h"] = t.CacheWrite1h;
  if (t.Reasoning != 0) o["reasoning"] = t.Reasoning;
  return o;
}

base::Json costJSON(const Cost& c) {
  base::Json o = base::Json::object();
  if (c.USD != 0) o["usd"] = c.USD;
  // Written apart from the amount, so a known cost of 0 gives {"known":true} and stays distinct
  // from an unknown one.
  if (c.Known) o["known"] = true;
  if (!c.Source.empty()) o["source"] = c.Source;
  if (!c.Checked.empty()) o["checked"] = c.Checked;
  return o;
}

base::Json windowJSON(const Window& w) {
  base::Json o = base::Json::object();
  // Account, name and used are written even when empty or 0, so a window with nothing used still
  // says so.
  o["account"] = w.Account;
  o["name"] = w.Name;
  o["used"] = w.Used;
  if (w.Limit != 0) o["limit"] = w.Limit;
  if (w.Percent) o["percent"] = true;
  // An unset time is left out, and getTime leaves its target alone for an absent key, so it comes
  // back as zero.
  if (!w.ResetsAt.IsZero()) o["resetsAt"] = base::FormatRFC3339(w.ResetsAt);
  if (!w.Seen.IsZero()) o["seen"] = base::FormatRFC3339(w.Seen);
  if (!w.Source.empty()) o["source"] = w.Source;
  return o;
}

base::Error typeError(std::string_view key) {
  return base::Error::Wrap(fmt::format("usage report: {} has the wrong type", key),
                           base::kErrJSONType);
}

// Absent or null counts as success and leaves out untouched. Another type, or text that is not an
// RFC 3339 time, gives false and sets err, unless an earlier error is already there.
bool getTime(const base::Json& obj, std::string_view key, base::Time& out, base::Error* err) {
  const base::Json* v = base::Find(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) {
    if (err->ok()) *err = typeError(key);
    return false;
  }
  auto t = base::ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) {
    if (err->ok()) *err = t.error();
    return false;
  }
  out = *t;
  return true;
}

// The member as an object (null or absent: nullptr); sets err for another type.
const base::Json* objectMember(const base::Json& obj, std::string_view key, base::Error* err) {
  // A nullptr result does not tell an absent member from one of the wrong type; only err does, so
  // the caller must check it before using the report.
  const base::Json* v = base::Find(obj, key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object()) {
    if (err->ok()) *err = typeError(key);
    return nullptr;
  }
  return v;
}

}  // namespace

base::Json ReportJSON(const Report& r) {
  base::Json o = base::Json::object();
  // The pane id is written even when empty, unlike the other texts.
  o["session"] = r.Pane;
  if (!r.Conversation.empty()) o["conversation"] = r.Conversation;
  if (!r.Model.empty()) o["model"] = r.Model;
  if (!r.Account.empty()) o["account"] = r.Account;
  o["tokens"] = tokensJSON(r.Tokens);
  o["cost"] = costJSON(r.Cost);
  if (r.Cumulative) o["cumulative"] = true;
  if (!r.Windows.empty()) {
    base::Json ws = base::Json::array();
    for (const Window& w : r.Windows) ws.push_back(windowJSON(w));
    o["windows"] = std::move(ws);
  }
  return o;
}

// Fills a local report field by field and gives it up if anything failed. With "tokens": 5 and
// "windows": 3 both wrong, the error names tokens, since that member is checked first and the
// later check leaves err alone.
base::Result<Report> DecodeReport(const base::Json& v) {
  Report r;
  // A JSON null is an empty report, not an error.
  if (v.is_null()) return r;
  if (!v.is_object()) return base::Unexpected(typeError("the report"));
  base::Error err;
  if (auto st = base::DecodeFields(v, {{"session", base::StringField(r.Pane)},
                                       {"conversation", base::StringField(r.Conversation)},
                                       {"model", base::StringField(r.Model)},
                                       {"account", base::StringField(r.Account)}});
      !st && err.ok()) {
    err = st.error();
  }
  if (const base::Json* t = objectMember(v, "tokens", &err)) {
    if (auto st = base::DecodeFields(*t, {{"in", base::IntField(r.Tokens.In)},
                                          {"out", base::IntField(r.Tokens.Out)},
                                          {"cacheRead", base::IntField(r.Tokens.CacheRead)},
                                          {"cacheWrite5m", base::IntField(r.Tokens.CacheWrite5m)},
                                          {"cacheWrite1h", base::IntField(r.Tokens.CacheWrite1h)},
                                          {"reasoning", base::IntField(r.Tokens.Reasoning)}});
        !st && err.ok()) {
      err = st.error();
    }
  }
  if (const base::Json* c = objectMember(v, "cost", &err)) {
    if (auto st = base::DecodeFields(*c, {{"usd", base::DoubleField(r.Cost.USD)},
                                          {"known", base::BoolField(r.Cost.Known)},
                                          {"source", base::StringField(r.Cost.Source)},
                                          {"checked", base::StringField(r.Cost.Checked)}});
        !st && err.ok()) {
      err = st.error();
    }
  }
  base::GetBool(v, "cumulative", r.Cumulative, &err);
  // A null list is treated like an absent one and leaves Windows empty.
  if (const base::Json* ws = base::Find(v, "windows"); ws != nullptr && !ws->is_null()) {
    if (!ws->is_array()) {
      if (err.ok()) err = typeError("windows");
    } else {
      for (const base::Json& item : *ws) {
        Window w;
        if (item.is_null()) {
          // A null entry becomes a default window instead of being skipped, so [null, {}] gives
          // two windows.
          r.Windows.push_back(w);
          continue;
        }
        if (!item.is_object()) {
          if (err.ok()) err = typeError("windows");
          // Later entries are not read, since err is already set and the report will be refused.
          break;
        }
        if (auto st = base::DecodeFields(item, {{"account", base::StringField(w.Account)},
                                                {"name", base::StringField(w.Name)},
                                                {"used", base::DoubleField(w.Used)},
                                                {"limit", base::DoubleField(w.Limit)},
                                                {"percent", base::BoolField(w.Percent)}});
            !st && err.ok()) {
          err = st.error();
        }
        // The results can be ignored because a failure is also recorded in err. The window is
        // still appended below, but it goes no further than the check at the end.
        getTime(item, "resetsAt", w.ResetsAt, &err);
        getTime(item, "seen", w.Seen, &err);
        base::GetString(item, "source", w.Source, &err);
        r.Windows.push_back(std::move(w));
      }
    }
  }
  // Whatever was filled in before a failure is dropped here, so callers get a whole report or an
  // error, never a partial one.
  if (!err.ok()) return base::Unexpected(err);
  return r;
}

// A view with nothing set gives an empty object.
base::Json PaneViewJSON(const PaneView& v) {
  base::Json o = base::Json::object();
  if (v.USD != 0) o["usd"] = v.USD;
  if (v.Unpriced) o["unpriced"] = true;
  if (!v.UnpricedWhy.empty()) o["unpricedWhy"] = v.UnpricedWhy;
  if (!v.Source.empty()) o["source"] = v.Source;
  if (!v.Checked.empty()) o["checked"] = v.Checked;
  if (v.Tokens != 0) o["tokens"] = v.Tokens;
  if (v.In != 0) o["in"] = v.In;
  if (v.Out != 0) o["out"] = v.Out;
  if (v.CacheRead != 0) o["cacheRead"] = v.CacheRead;
  if (v.Reasoning != 0) o["reasoning"] = v.Reasoning;
  if (!v.Windows.empty()) {
    // The windows keep the order they have in the view, tightest first.
    base::Json ws = base::Json::array();
    for (const WindowView& w : v.Windows) {
      base::Json wo = base::Json::object();
      wo["name"] = w.Name;
      // Written even at 0, so an unused window still shows a figure.
      wo["pct"] = w.Pct;
      // Times go out here as numbers of Unix seconds, whereas windowJSON writes RFC 3339 text; the
      // two window forms are not interchangeable.
      if (w.ResetsAt != 0) wo["resetsAt"] = w.ResetsAt;
      if (w.AsOf != 0) wo["asOf"] = w.AsOf;
      if (!w.Level.empty()) wo["level"] = w.Level;
      ws.push_back(std::move(wo));
    }
    o["windows"] = std::move(ws);
  }
  if (v.ContextUsed != 0) o["contextUsed"] = v.ContextUsed;
  if (v.ContextSize != 0) o["contextSize"] = v.ContextSize;
  // This amount is in the currency named by the next key and is separate from "usd" above.
  if (v.Cost != 0) o["cost"] = v.Cost;
  if (!v.Currency.empty()) o["currency"] = v.Currency;
  if (v.Partial) o["partial"] = true;
  return o;
}

}  // namespace quillmoor::spend
