/*
 * Turns the base64 text a window sends into a private file, and later clears old files away.
 * saveAttachedImage makes all its checks on the text, the decoded bytes and the pane id before it
 * touches the disk, then builds the path from the clock, the cleaned name and the sniffed kind.
 * cleanupAttachedImages walks the resulting two levels, pane folders and their files, and carries
 * on past whatever it cannot read or remove.
 */
#include "server/pictures.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>

#include "base/base64.h"
#include "base/fs.h"
#include "base/text.h"
#include "store/store.h"

namespace quillmoor::server {

namespace {

// A pane id names a folder of its own: one plain path element.
bool plainElement(std::string_view s) {
  // Neither "." nor "/" is in the accepted set below, so an id such as "../escape" fails at its
  // first character and cannot leave uploads.
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string sniffImageExt(std::string_view d) {
  if (d.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "png";
  if (d.starts_with("\xff\xd8\xff")) return "jpg";
  if (d.starts_with("GIF87a") || d.starts_with("GIF89a")) return "gif";
  // Bytes 4 to 7 hold a length and are not compared. The size test must come first, because substr
  // throws when its start lies past the end.
  if (d.size() >= 12 && d.starts_with("RIFF") && d.substr(8, 4) == "WEBP") return "webp";
  return "";
}

std::string sanitizeAttachName(std::string_view name) {
  std::string base = base::BaseName(base::TrimSpace(name));
  // Only the last dot cuts: "x.y.z" becomes "x.y", and the loop then drops the other dot, giving
  // "xy".
  if (auto dot = base.rfind('.'); dot != std::string::npos) base.resize(dot);
  std::string out;
  for (char c : base) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (ok) out.push_back(c);
  }
  if (out.empty()) return "photo";
  // Only ASCII is left by now, so cutting at a byte count cannot split a character.
  if (out.size() > 60) out.resize(60);
  return out;
}

base::Result<std::string> saveAttachedImage(const std::string& pane, std::string_view name,
                                            std::string_view data, base::Clock& clock) {
  using base::Error;
  if (data.empty()) return std::unexpected(Error::New("no picture was sent"));
  // Tested before decoding, so that oversized text costs no decoding.
  if (data.size() > kMaxPictureText) {
    return std::unexpected(Error::New("that picture is too large to attach"));
  }
  auto bytes = base::Base64Decode(data);
  if (!bytes) return std::unexpected(Error::New("that picture's data could not be read"));
  // Still needed after the text limit: 11,184,812 characters without padding decode to 8,388,609
  // bytes, one more than allowed.
  if (bytes->size() > kMaxPictureBytes) {
    return std::unexpected(Error::New("that picture is too large to attach"));
  }
  const std::string ext = sniffImageExt(*bytes);
  if (ext.empty()) {
    return std::unexpected(Error::New("that file is not a picture Quillmoor can attach"));
  }
  if (!plainElement(pane)) {
    return std::unexpected(Error::New("That pane is no longer open"));
  }
  auto dir = store::Dir();
  if (!dir) return std::unexpected(base::Errorf("find where to save it: {}", dir.error()));
  const std::string folder = *dir + "/uploads/" + pane;
  if (auto st = base::MkdirAll(folder, 0700); !st) {
    return std::unexpected(base::Errorf("create a place to save it: {}", st.error()));
  }
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
  const std::string path =
      folder + "/" + fmt::format("{}-{}.{}", ns, sanitizeAttachName(name), ext);
  // O_EXCL: a name made twice in one nanosecond never overwrites a picture.
  auto fd = base::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!fd) return std::unexpected(base::Errorf("save it: {}", fd.error()));
  // A failed write removes the file, so that no cut-off picture stays behind under a valid name.
  if (auto st = base::WriteAll(fd->get(), *bytes); !st) {
    (void)base::Remove(path);
    return std::unexpected(base::Errorf("save it: {}", st.error()));
  }
  return path;
}

void cleanupAttachedImages(const std::string& uploads, std::chrono::nanoseconds age,
                           base::Clock& clock) {
  auto panes = base::ReadDirNames(uploads);
  if (!panes) return;
  const auto cutoff = clock.Now() - age;
  for (const auto& p : *panes) {
    const std::string folder = uploads + "/" + p;
    auto st = base::Lstat(folder);
    // Lstat does not follow links, so a link to a folder is skipped here, as are files lying
    // directly in uploads.
    if (!st || !S_ISDIR(st->st_mode)) continue;
    auto files = base::ReadDirNames(folder);
    if (!files) continue;
    // Counts what stays: subfolders, entries that cannot be examined, recent files and old ones
    // that could not be removed.
    size_t left = 0;
    for (const auto& f : *files) {
      const std::string path = folder + "/" + f;
      auto fst = base::Lstat(path);
      if (!fst || S_ISDIR(fst->st_mode)) {
        ++left;
        continue;
      }
      const auto mtime = base::ModTime(*fst);
      // Strictly older: a file exactly at the cutoff is kept. When Remove fails, control falls
      // through to the count.
      if (mtime < cutoff && base::Remove(path)) continue;
      ++left;
    }
    // Fails, as it should, when the folder still holds something.
    if (left == 0) (void)base::Remove(folder);
  }
}

}  // namespace quillmoor::server
