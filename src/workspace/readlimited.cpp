/*
 * Turns a settings file on disk into text that a plain JSON reader can take, in three steps that
 * share no state: read the bytes, decode them, strip what JSON does not allow. Decoding has to
 * come before stripping, because the stripper compares single bytes and UTF-16 puts a zero byte
 * beside each ASCII character. A UTF-8 byte order mark passes through the decoder untouched and is
 * dropped by the stripper.
 */
#include "workspace/readlimited.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/regular_file.h"
#include "base/utf8.h"

namespace quillmoor::workspace {

namespace {

// The path, or a part of it, is not there.
bool settingsAbsentErrno(int e) { return e == ENOENT || e == ENOTDIR; }

}  // namespace

SettingsFile readSettingsFile(const std::string& path) {
  auto problem = [](const char* text) {
    SettingsFile f;
    f.problem = text;
    return f;
  };
  auto opened = base::OpenRegular(path);
  if (!opened) {
    const base::Error& e = opened.error();
    if (base::Is(e, base::kErrDanglingLink)) return problem("is a link that could not be followed");
    if (base::Is(e, base::kErrIsFolder)) return problem("is a folder");
    if (base::Is(e, base::kErrNotRegular)) return problem("is not a regular file");
    if (base::Is(e, base::kErrChangedOpen)) return problem("changed while it was being opened");
    // Absence is told by errno alone and leaves the problem text empty, so callers can treat a
    // missing file differently from an unreadable one.
    if (settingsAbsentErrno(e.Errno())) {
      SettingsFile f;
      f.absent = true;
      return f;
    }
    return problem("could not be opened");
  }
  auto data = base::ReadWhole(*opened, path,
                              {.maxBytes = static_cast<int64_t>(kSettingsFileLimit),
                               .within = kSettingsReadTime,
                               .link = base::FinalLink::kFollow});
  if (!data) {
    if (base::Is(data.error(), base::kErrTooLarge)) return problem("is too large");
    return problem("could not be read");
  }
  SettingsFile f;
  f.content = std::move(*data);
  return f;
}

std::string decodeUTF16(std::string_view bytes) {
  if (bytes.size() < 2) return std::string(bytes);
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  const auto b1 = static_cast<unsigned char>(bytes[1]);
  bool little = b0 == 0xFF && b1 == 0xFE;
  bool big = b0 == 0xFE && b1 == 0xFF;
  if (!little && !big) return std::string(bytes);

  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](size_t i) -> char32_t {
    auto lo = static_cast<unsigned char>(bytes[little ? i : i + 1]);
    auto hi = static_cast<unsigned char>(bytes[little ? i + 1 : i]);
    return static_cast<char32_t>(hi << 8 | lo);
  };
  // Whole units after the two-byte mark; the division drops an odd last byte, so 7 bytes give 2
  // units.
  const size_t n = (bytes.size() - 2) / 2;
  for (size_t k = 0; k < n; ++k) {
    char32_t u = unit(2 + 2 * k);
    // A high surrogate joins the low one after it: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
    // U+1F600. The bound on k + 1 keeps unit() inside the input.
    if (u >= 0xD800 && u < 0xDC00 && k + 1 < n) {
      char32_t next = unit(2 + 2 * (k + 1));
      if (next >= 0xDC00 && next < 0xE000) {
        base::utf8::Append(out, 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
        ++k;
        continue;
      }
    }
    // Only the unpaired surrogate is replaced; the unit after it is decoded on its own next round.
    if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
    base::utf8::Append(out, u);
  }
  return out;
}

std::string cleanJSONC(std::string_view in) {
  if (in.size() >= 3 && static_cast<unsigned char>(in[0]) == 0xEF &&
      static_cast<unsigned char>(in[1]) == 0xBB && static_cast<unsigned char>(in[2]) == 0xBF) {
    in.remove_prefix(3);
  }
  std::string out;
  out.reserve(in.size());
  bool inString = false;
  size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    if (inString) {
      out.push_back(c);
      // Copying the escaped byte along with its backslash keeps \" from ending the string.
      if (c == '\\' && i + 1 < in.size()) {
        out.push_back(in[i + 1]);
        i += 2;
        continue;
      }
      if (c == '"') inString = false;
      ++i;
      continue;
    }
    if (c == '"') {
      out.push_back(c);
      inString = true;
      ++i;
    } else if (c == '/' && i + 1 < in.size() && in[i + 1] == '/') {
      size_t nl = in.find('\n', i + 2);
      if (nl == std::string_view::npos) break;
      out.push_back('\n');
      i = nl + 1;
    } else if (c == '/' && i + 1 < in.size() && in[i + 1] == '*') {
      size_t end = in.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      i = end + 2;
    } else if (c == '}' || c == ']') {
      // Looks back through the output, where comments are already gone, so a comma followed by a
      // comment and then a bracket is still found. One comma goes at most: "[1,,]" becomes "[1,]".
      size_t k = out.size();
      while (k > 0 && (out[k - 1] == ' ' || out[k - 1] == '\t' || out[k - 1] == '\n' ||
                       out[k - 1] == '\r')) {
        --k;
      }
      if (k > 0 && out[k - 1] == ',') out.erase(k - 1, 1);
      out.push_back(c);
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

}  // namespace quillmoor::workspace
