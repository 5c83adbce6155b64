// Reading one file out of a release archive (zip, or tar inside gzip) with
// libarchive, loaded at the first use: only an update stages an archive, and
// every other start of the program (the agents' hook and status-line
// commands run at each tool call) would otherwise load it and the
// compression libraries it brings.

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/defer.h"
#include "base/fs.h"
#include "base/text.h"
#include "selfupdate/stage.h"

namespace quillmoor::selfupdate {

namespace {

struct ArchiveApi {
  decltype(&archive_read_new) read_new;
  decltype(&archive_read_support_filter_gzip) filter_gzip;
  decltype(&archive_read_support_format_tar) format_tar;
  decltype(&archive_read_support_format_zip) format_zip;
  decltype(&archive_read_open_filename) open_filename;
  decltype(&archive_read_next_header) next_header;
  decltype(&archive_read_data) read_data;
  decltype(&archive_read_free) read_free;
  decltype(&archive_error_string) error_string;
  decltype(&archive_entry_pathname) entry_pathname;
  decltype(&archive_entry_filetype) entry_filetype;
};

template <class F>
bool lookUp(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

const base::Result<ArchiveApi>& loadArchive() {
  static const base::Result<ArchiveApi> api = []() -> base::Result<ArchiveApi> {
    void* lib = ::dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      return base::Unexpected(
          base::Errorf("libarchive, which unpacking an update needs, could not be loaded: {}",
                       why != nullptr ? why : "not found"));
    }
    ArchiveApi a{};
    if (!lookUp(lib, "archive_read_new", a.read_new) ||
        !lookUp(lib, "archive_read_support_filter_gzip", a.filter_gzip) ||
        !lookUp(lib, "archive_read_support_format_tar", a.format_tar) ||
        !lookUp(lib, "archive_read_support_format_zip", a.format_zip) ||
        !lookUp(lib, "archive_read_open_filename", a.open_filename) ||
        !lookUp(lib, "archive_read_next_header", a.next_header) ||
        !lookUp(lib, "archive_read_data", a.read_data) ||
        !lookUp(lib, "archive_read_free", a.read_free) ||
        !lookUp(lib, "archive_error_string", a.error_string) ||
        !lookUp(lib, "archive_entry_pathname", a.entry_pathname) ||
        !lookUp(lib, "archive_entry_filetype", a.entry_filetype)) {
      return base::Unexpected(base::Error::New("libarchive lacks what unpacking an update needs"));
    }
    return a;
  }();
  return api;
}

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
    if (rc < ARCHIVE_WARN) return failed("read");
    const char* path = api.entry_pathname(e);
    if (!path || api.entry_filetype(e) != AE_IFREG || lastElement(path) != name) continue;
    // writeBinary: the file comes out whole with mode 0755, or not at all.
    auto fd = base::Open(dest, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (!fd) return base::Unexpected(fd.error());
    bool done = false;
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
    if (::close(fd->release()) != 0)
      return base::Unexpected(base::Error::Sys("close", dest, errno));
    if (auto st = base::Chmod(dest, 0755); !st) return st;
    done = true;
    return {};
  }
}

}  // namespace quillmoor::selfupdate
