/*
 * Turns the embedded Markdown pages into HTML, plain text and one JSON document. For each slug,
 * Pages() fetches the source and renderPage() expands the placeholders from the action table,
 * picks out the title and summary, and runs the Markdown through cmark-gfm. Expansion has to come
 * before parsing, because it produces Markdown tables, bold text and raw <kbd> tags that the
 * parser must see. The first error stops the work and travels up with the slug in its text. The
 * finished list and its JSON are each kept in a function-local static, so the result of the first
 * call, good or bad, serves the whole process.
 */
#include "help/help.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <vector>

#include "base/json.h"
#include "help/actions.h"
#include "help/embedded.h"

namespace quillmoor::help {

namespace {

// Each slug needs an embedded file named slug plus ".md"; one missing file makes Pages() fail as a
// whole. The order is that of the rendered list and of the JSON.
constexpr std::array<std::string_view, 23> kSlugs = {
    "getting-started", "panes",    "agents",          "ornith",    "status",
    "auto-approve",    "spend",    "rearranging",     "broadcast", "worktrees",
    "changes",         "github",   "history",         "baton",     "baton-details",
    "recording",       "projects", "persistence",     "remote",    "settings",
    "shortcuts",       "cli",      "troubleshooting",
};

// The chord goes in unescaped, so chords in the action table must stay free of characters that
// HTML or a Markdown table cell treats specially.
std::string kbd(std::string_view chord, bool wrap) {
  if (!wrap) return std::string(chord);
  return fmt::format("<kbd>{}</kbd>", chord);
}

// A bare pipe would end the table cell early, so "a|b" becomes "a\|b".
std::string escapeCell(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

// Actions the window does not offer: two belong to another interface (the
// window leaves their keys to the terminal), and two open surfaces this build
// does not have. The manual's tables leave them out, as the palette does.
bool offered(const Key& k) {
  // These ids must match the action table exactly; if one is renamed there and not here, its row
  // shows up in the manual again. The filter covers the tables alone: [[key:nextNeedsYou]] still
  // expands, because FindAction() does not consult it.
  static constexpr std::string_view kNotOffered[] = {"nextNeedsYou", "managerBar", "remote",
                                                     "helpers"};
  return std::find(std::begin(kNotOffered), std::end(kNotOffered), k.id) == std::end(kNotOffered);
}

// The header and the dashed line under it are what the table extension in toHTML() recognises as a
// table. An action without a chord shows "Command palette" in the first column, as in "| Command
// palette | Split right (shell) |".
std::string keyTableWith(const std::vector<const Key*>& rows, bool wrap) {
  std::string out = "| Keys | Action |\n| --- | --- |\n";
  for (const Key* k : rows) {
    std::string cell = k->keys.empty() ? std::string("Command palette") : kbd(k->keys, wrap);
    out += fmt::format("| {} | {} |\n", cell, escapeCell(k->label));
  }
  return out;
}

// Works through the text once from left to right, copying what lies between placeholders and not
// rescanning the tables it inserts. The first malformed or unknown placeholder fails the whole
// text.
base::Result<std::string> expandKeyTables(std::string_view text, bool wrap) {
  constexpr std::string_view open = "{{keys";
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t at = text.find(open, pos);
    if (at == std::string_view::npos) break;
    size_t end = text.find("}}", at);
    if (end == std::string_view::npos) {
      return base::Unexpected(base::Error::New("unterminated {{keys placeholder"));
    }
    out.append(text.substr(pos, at - pos));
    // For "{{keys:Git}}" this yields ":Git", and dropping the colon leaves "Git". Both "{{keys}}"
    // and "{{keys:}}" end up empty and so mean all sections.
    std::string_view name = text.substr(at + open.size(), end - at - open.size());
    if (name.starts_with(':')) name.remove_prefix(1);
    if (name.empty()) {
      for (std::string_view section : Sections()) {
        std::vector<const Key*> rows;
        for (const Key& k : Actions()) {
          if (k.section == section && offered(k)) rows.push_back(&k);
        }
        out += fmt::format("### {}\n\n", section);
        out += keyTableWith(rows, wrap);
        out += "\n";
      }
    } else {
      std::vector<const Key*> rows;
      for (const Key& k : Actions()) {
        if (k.section == name && offered(k)) rows.push_back(&k);
      }
      // No rows means either that the name is not a section or that none of its actions are
      // offered; both give this error.
      if (rows.empty()) {
        // Doubled braces are fmt's escape for single ones, so the message reads "{{keys:Nowhere}}:
        // no such section".
        return base::Unexpected(base::Errorf("{{{{keys:{}}}}}: no such section", name));
      }
      out += keyTableWith(rows, wrap);
    }
    pos = end + 2;
  }
  out.append(text.substr(pos));
  return out;
}

using Replace = std::function<base::Result<std::string>(std::string_view name)>;

// Hands the text between the prefix and the next "]]" to replace and puts its result in place. In
// "a [[action:zoomPane]] b" the prefix is found at 2 and the "]]" at 19, so the name is the 8
// characters from 11 and the scan goes on at 21.
base::Result<std::string> expandPlaceholders(std::string_view text, std::string_view prefix,
                                             const Replace& replace) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t at = text.find(prefix, pos);
    if (at == std::string_view::npos) break;
    size_t end = text.find("]]", at);
    if (end == std::string_view::npos) {
      return base::Unexpected(base::Errorf("unterminated {} placeholder", prefix));
    }
    out.append(text.substr(pos, at - pos));
    auto r = replace(text.substr(at + prefix.size(), end - at - prefix.size()));
    if (!r) return base::Unexpected(r.error());
    out += *r;
    pos = end + 2;
  }
  out.append(text.substr(pos));
  return out;
}

// Runs two passes, the second over the output of the first, so a bad [[key:]] is reported before a
// bad [[action:]] even if it stands later in the text. An unknown id is an error, so a misspelt
// one cannot slip into the manual as literal text.
base::Result<std::string> expandInline(std::string_view text, bool wrap) {
  auto keyed = expandPlaceholders(text, "[[key:", [wrap](std::string_view id) {
    const Key* k = FindAction(id);
    if (!k)
      return base::Result<std::string>(
          base::Unexpected(base::Errorf("[[key:{}]]: no such action", id)));
    if (k->keys.empty()) {
      return base::Result<std::string>(base::Unexpected(base::Errorf(
          "[[key:{}]]: \"{}\" has no binding; use [[action:{}]] instead", id, k->label, id)));
    }
    return base::Result<std::string>(kbd(k->keys, wrap));
  });
  if (!keyed) return keyed;
  return expandPlaceholders(*keyed, "[[action:", [wrap](std::string_view id) {
    const Key* k = FindAction(id);
    if (!k) {
      return base::Result<std::string>(
          base::Unexpected(base::Errorf("[[action:{}]]: no such action", id)));
    }
    // The asterisks are Markdown and turn bold only once toHTML() has run. Name() drops the
    // explanation after the dash, so closeFinishedPanes gives "**Close finished panes**".
    if (k->keys.empty()) return base::Result<std::string>("**" + k->Name() + "**");
    return base::Result<std::string>(kbd(k->keys, wrap));
  });
}

// Carriage returns count as blanks because titleAndSummary() splits at "\n" alone, which leaves
// one at the end of each line in a CRLF file. The result is a view into the caller's bytes.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Quotes are escaped along with the markup characters, since the value is placed inside a quoted
// attribute. Each input character is handled once, so the ampersands added here are not escaped
// again.
std::string escapeAttr(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Links that leave the program open apart from the window and tell the
// other site nothing about where they came from. The HTML renderer has no
// attributes of its own for links, so such a link is rewritten as raw
// opening and closing tags around its children.
void externalLinks(cmark_node* doc) {
  // The links are gathered first and rewritten after the walk, because freeing a node under a live
  // cmark iterator would invalidate it.
  std::vector<cmark_node*> links;
  cmark_iter* it = cmark_iter_new(doc);
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    cmark_node* n = cmark_iter_get_node(it);
    // A link is visited on entering and on leaving; counting both would list it twice and free it
    // twice below.
    if (ev == CMARK_EVENT_ENTER && cmark_node_get_type(n) == CMARK_NODE_LINK) {
      std::string_view url = cmark_node_get_url(n) ? cmark_node_get_url(n) : "";
      // Links such as "#worktrees" fail this test and keep the renderer's ordinary link markup.
      if (url.starts_with("https://") || url.starts_with("http://")) links.push_back(n);
    }
  }
  cmark_iter_free(it);
  for (cmark_node* link : links) {
    std::string url = cmark_node_get_url(link) ? cmark_node_get_url(link) : "";
    std::string title = cmark_node_get_title(link) ? cmark_node_get_title(link) : "";
    std::string open = "<a href=\"" + escapeAttr(url) + "\"";
    if (!title.empty()) open += " title=\"" + escapeAttr(title) + "\"";
    open += " target=\"_blank\" rel=\"noopener noreferrer\">";
    cmark_node* start = cmark_node_new(CMARK_NODE_HTML_INLINE);
    cmark_node_set_literal(start, open.c_str());
    cmark_node* end = cmark_node_new(CMARK_NODE_HTML_INLINE);
    cmark_node_set_literal(end, "</a>");
    cmark_node_insert_before(link, start);
    cmark_node* at = start;
    // Inserting a child elsewhere unlinks it, so the next one becomes the first child. Moving the
    // mark along with each child keeps their order, and the loop ends when the link is empty.
    while (cmark_node* child = cmark_node_first_child(link)) {
      cmark_node_insert_after(at, child);  // moves the child out of the link
      at = child;
    }
    cmark_node_insert_after(at, end);
    // Freeing a node frees its children too, so this must wait until they have been moved out.
    cmark_node_free(link);
  }
}

}  // namespace

std::span<const std::string_view> PageSlugs() { return kSlugs; }

std::optional<std::string_view> PageSource(std::string_view slug) {
  std::string file = std::string(slug) + ".md";
  for (const EmbeddedPage& p : EmbeddedPages()) {
    if (p.file == file) return p.data;
  }
  return std::nullopt;
}

// Tables go first, so the inline pass runs over the generated tables as well as the page's own
// text.
base::Result<std::string> expand(std::string_view text, bool wrap) {
  auto tables = expandKeyTables(text, wrap);
  if (!tables) return tables;
  return expandInline(*tables, wrap);
}

// Reads the raw source line by line instead of the parsed tree. Without a "# " heading both
// strings are empty, which renderPage() treats as an error. Text before the heading is skipped,
// and the lines of the paragraph after it are joined with single spaces.
std::pair<std::string, std::string> titleAndSummary(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  for (;;) {
    size_t nl = text.find('\n', pos);
    lines.push_back(trim(text.substr(pos, nl == std::string_view::npos ? nl : nl - pos)));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  std::string title;
  size_t i = 0;
  for (; i < lines.size() && title.empty(); ++i) {
    std::string_view l = lines[i];
    if (l.size() >= 2 && l.starts_with("# ")) title = std::string(trim(l.substr(2)));
  }
  if (title.empty()) return {};
  while (i < lines.size() && lines[i].empty()) ++i;
  std::string summary;
  for (; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    // A blank line ends the paragraph; a heading, table row or list item does so too, so a page
    // that opens with a list has an empty summary.
    if (l.empty() || l.starts_with("#") || l.starts_with("|") || l.starts_with("- ") ||
        l.starts_with("* ")) {
      break;
    }
    if (!summary.empty()) summary += ' ';
    summary += l;
  }
  return {title, summary};
}

base::Result<std::string> toHTML(std::string_view markdown) {
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  // Without this option cmark leaves out raw HTML, and both the <kbd> tags and the anchors written
  // by externalLinks() would be lost.
  constexpr int opts = CMARK_OPT_UNSAFE;
  cmark_parser* parser = cmark_parser_new(opts);
  if (!parser) return base::Unexpected(base::Error::New("no Markdown parser"));
  // The extensions must be registered before they can be found by name, and attached before any
  // text is fed to the parser.
  for (const char* name : {"table", "strikethrough"}) {
    cmark_syntax_extension* ext = cmark_find_syntax_extension(name);
    if (!ext) {
      cmark_parser_free(parser);
      return base::Unexpected(base::Errorf("the Markdown extension {} is missing", name));
    }
    cmark_parser_attach_syntax_extension(parser, ext);
  }
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  cmark_node* doc = cmark_parser_finish(parser);
  if (!doc) {
    cmark_parser_free(parser);
    return base::Unexpected(base::Error::New("the Markdown could not be parsed"));
  }
  externalLinks(doc);
  // The extension list belongs to the parser, so the parser is freed after rendering. The returned
  // buffer comes from the C allocator, hence std::free.
  char* html = cmark_render_html(doc, opts, cmark_parser_get_syntax_extensions(parser));
  std::string out = html ? html : "";
  std::free(html);
  cmark_node_free(doc);
  cmark_parser_free(parser);
  return out;
}

// Works in three steps: drop the tags, decode entities, then collapse whitespace. Decoding after
// the tags are gone lets "&lt;b&gt;" survive as the text "<b>".
std::string plainText(std::string_view html) {
  std::string raw;
  int depth = 0;
  for (size_t i = 0; i < html.size(); ++i) {
    char c = html[i];
    if (c == '<') {
      // An opening tag leaves a space so that neighbouring cells or paragraphs do not run
      // together; a closing tag leaves none, so "x</b>y" gives "xy".
      if (html.substr(i, 2) != "</") raw += ' ';
      ++depth;
    } else if (c == '>') {
      if (depth > 0) --depth;
    } else if (depth == 0) {
      raw += c;
    }
  }
  static constexpr std::array<std::pair<std::string_view, char>, 6> kEntities = {{
      {"&amp;", '&'},
      {"&lt;", '<'},
      {"&gt;", '>'},
      {"&quot;", '"'},
      {"&#39;", '\''},
      {"&#34;", '"'},
  }};
  std::string decoded;
  // Decoded characters are not looked at again: "&amp;lt;" becomes "&lt;" and not "<". Entities
  // missing from the list stay as written.
  for (size_t i = 0; i < raw.size();) {
    bool hit = false;
    if (raw[i] == '&') {
      for (const auto& [name, ch] : kEntities) {
        if (std::string_view(raw).substr(i, name.size()) == name) {
          decoded += ch;
          i += name.size();
          hit = true;
          break;
        }
      }
    }
    if (!hit) decoded += raw[i++];
  }
  std::string out;
  bool blank = false;
  for (char c : decoded) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      blank = true;
      continue;
    }
    // A run of whitespace is written as one space, and just before the next visible character, so
    // none appears at either end.
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

base::Result<Page> renderPage(std::string_view slug, std::string_view source) {
  auto expanded = expand(source, true);
  if (!expanded) return base::Unexpected(base::Errorf("help: {}: {}", slug, expanded.error()));
  auto [title, summary] = titleAndSummary(source);
  if (title.empty()) return base::Unexpected(base::Errorf("help: {}: no top-level heading", slug));
  Page page;
  page.slug = std::string(slug);
  page.title = std::move(title);
  // The summary comes from the unexpanded source and is expanded here without <kbd>. The trip
  // through toHTML() and plainText() then strips remaining Markdown, such as the bold around an
  // action's name.
  auto bare = expandInline(summary, false);
  if (!bare) return base::Unexpected(base::Errorf("help: {}: summary: {}", slug, bare.error()));
  auto summary_html = toHTML(*bare);
  if (!summary_html) {
    return base::Unexpected(base::Errorf("help: {}: summary: {}", slug, summary_html.error()));
  }
  page.summary = plainText(*summary_html);
  auto html = toHTML(*expanded);
  if (!html) return base::Unexpected(base::Errorf("help: render {}: {}", slug, html.error()));
  page.html = std::move(*html);
  page.text = plainText(page.html);
  return page;
}

base::Result<std::shared_ptr<const std::vector<Page>>> Pages() {
  // The static is initialised once even when several threads call together, and an error is kept
  // just like a list. Returning it copies the shared pointer, not the pages.
  static const base::Result<std::shared_ptr<const std::vector<Page>>> rendered =
      []() -> base::Result<std::shared_ptr<const std::vector<Page>>> {
    auto pages = std::make_shared<std::vector<Page>>();
    for (std::string_view slug : kSlugs) {
      std::optional<std::string_view> src = PageSource(slug);
      if (!src) {
        return base::Unexpected(
            base::Errorf("help: read {}: {}", slug, fmt::format("{}.md is not built in", slug)));
      }
      auto page = renderPage(slug, *src);
      if (!page) return base::Unexpected(page.error());
      pages->push_back(std::move(*page));
    }
    return std::shared_ptr<const std::vector<Page>>(std::move(pages));
  }();
  return rendered;
}

base::Result<std::shared_ptr<const std::string>> PagesJSON() {
  static const base::Result<std::shared_ptr<const std::string>> encoded =
      []() -> base::Result<std::shared_ptr<const std::string>> {
    auto pages = Pages();
    if (!pages) return base::Unexpected(pages.error());
    base::Json list = base::Json::array();
    for (const Page& p : **pages) {
      base::Json o = base::Json::object();
      o["slug"] = p.slug;
      o["title"] = p.title;
      o["summary"] = p.summary;
      o["html"] = p.html;
      o["text"] = p.text;
      list.push_back(std::move(o));
    }
    base::Json doc = base::Json::object();
    doc["pages"] = std::move(list);
    // An exception that left this initialiser would leave the static unset, and the next call
    // would run it again; caught here, it becomes a stored error like the others.
    try {
      return std::make_shared<const std::string>(base::MarshalCompact(doc));
    } catch (const std::exception& e) {
      return base::Unexpected(base::Errorf("encode the help pages: {}", e.what()));
    }
  }();
  return encoded;
}

}  // namespace quillmoor::help
