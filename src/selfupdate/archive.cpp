// Reading one file out of a release archive (zip, or tar inside gzip) with
// libarchive (see archive_lib.h).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/defer.h"
#include "base/fs.h"
#include "base/text.h"
#include "selfupdate/archive_lib.h"
#include "selfupdate/stage.h"

namespace quillmoor::selfupdate {

namespace {

// Trailing slashes go first, so "a/b/" gives "b" and not an empty name; a path without a slash
// comes back whole.
std::string lastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

base::Error notInArchive(const std::string& name) {
  return base::Error::New("archive does not contain " + name);
}

}  // namespace

base::Status unpack(const std::string& archivePath, const std::string& dest,
                    const std::string& name) {
  const auto& loaded = loadArchive();
  if (!loaded) return base::Unexpected(loaded.error());
  const ArchiveApi& api = *loaded;
  const bool zip = base::HasSuffix(archivePath, ".zip");
  struct archive* a = api.read_new();
  if (!a) return base::Unexpected(base::Error::New("cannot read the archive"));
  // Set up as soon as the handle exists, so that each return below frees it. The messages of
  // failed() are built before this runs, which they need, as error_string points into the handle.
  base::Defer freeIt([&] { api.read_free(a); });
  if (zip) {
    api.format_zip(a);
  } else {
    api.filter_gzip(a);
    api.format_tar(a);
  }
  auto failed = [&](std::string_view what) {
    const char* why = api.error_string(a);
    return base::Unexpected(base::Errorf("{} {}: {}", what, archivePath, why ? why : "unreadable"));
  };
  if (api.open_filename(a, archivePath.c_str(), 1 << 16) != ARCHIVE_OK) return failed("open");
  struct archive_entry* e = nullptr;
  for (;;) {
    int rc = api.next_header(a, &e);
    if (rc == ARCHIVE_EOF) return base::Unexpected(notInArchive(name));
    // libarchive's codes fall as the trouble grows, so an entry that came with a mere warning is
    // still used.
    if (rc < ARCHIVE_WARN) return failed("read");
    const char* path = api.entry_pathname(e);
    if (!path || api.entry_filetype(e) != AE_IFREG || lastElement(path) != name) continue;
    // writeBinary: the file comes out whole with mode 0755, or not at all.
    auto fd = base::Open(dest, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (!fd) return base::Unexpected(fd.error());
    bool done = false;
    // Set up after Open has succeeded, so a dest that could not be opened is left as it was.
    base::Defer removeIt([&] {
      if (!done) ::unlink(dest.c_str());
    });
    std::string buf(1 << 16, '\0');
    for (;;) {
      la_ssize_t n = api.read_data(a, buf.data(), buf.size());
      if (n < 0) return failed("read");
      if (n == 0) break;
      if (auto st = base::WriteAll(fd->get(), std::string_view(buf.data(), static_cast<size_t>(n)));
          !st) {
        return st;
      }
    }
    // Closed by hand because a write error may show up no earlier than here; release() first gives
    // up ownership, so the descriptor is not closed a second time.
    if (::close(fd->release()) != 0)
      return base::Unexpected(base::Error::Sys("close", dest, errno));
    // The mode given to Open is reduced by the umask and ignored for a file that already exists,
    // so it is set once more.
    if (auto st = base::Chmod(dest, 0755); !st) return st;
    done = true;
    return {};
  }
}

}  // namespace quillmoor::selfupdate
