/*
 * Loads libarchive at run time and hands out its functions as one table. The first call of
 * loadArchive does the work inside a static initialiser; later calls get the same stored result, a
 * failure included, so a library installed while the program runs is not noticed. The table is
 * returned complete or not at all, so callers need not check single entries.
 */
#include "selfupdate/archive_lib.h"

#include <dlfcn.h>

namespace quillmoor::selfupdate {

namespace {

// F is deduced from the field passed in, so the untyped address from dlsym gets the signature that
// libarchive's headers declare.
template <class F>
bool lookUp(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

}  // namespace

const base::Result<ArchiveApi>& loadArchive() {
  static const base::Result<ArchiveApi> api = []() -> base::Result<ArchiveApi> {
    // RTLD_NOW resolves the library's functions here, so one that cannot be linked fails now and
    // not halfway through an archive.
    void* lib = ::dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      return base::Unexpected(
          base::Errorf("libarchive, which unpacking an archive needs, could not be loaded: {}",
                       why != nullptr ? why : "not found"));
    }
    ArchiveApi a{};
    if (!lookUp(lib, "archive_read_new", a.read_new) ||
        !lookUp(lib, "archive_read_support_filter_gzip", a.filter_gzip) ||
        !lookUp(lib, "archive_read_support_format_tar", a.format_tar) ||
        !lookUp(lib, "archive_read_support_format_zip", a.format_zip) ||
        !lookUp(lib, "archive_read_support_format_zip_seekable", a.format_zip_seekable) ||
        !lookUp(lib, "archive_read_open_filename", a.open_filename) ||
        !lookUp(lib, "archive_read_open_fd", a.open_fd) ||
        !lookUp(lib, "archive_read_next_header", a.next_header) ||
        !lookUp(lib, "archive_read_data", a.read_data) ||
        !lookUp(lib, "archive_read_free", a.read_free) ||
        !lookUp(lib, "archive_error_string", a.error_string) ||
        !lookUp(lib, "archive_filter_bytes", a.filter_bytes) ||
        !lookUp(lib, "archive_entry_pathname", a.entry_pathname) ||
        !lookUp(lib, "archive_entry_filetype", a.entry_filetype) ||
        !lookUp(lib, "archive_entry_size", a.entry_size) ||
        !lookUp(lib, "archive_entry_size_is_set", a.entry_size_is_set) ||
        !lookUp(lib, "archive_entry_hardlink", a.entry_hardlink)) {
      return base::Unexpected(base::Error::New("libarchive lacks what unpacking an archive needs"));
    }
    return a;
  }();
  return api;
}

}  // namespace quillmoor::selfupdate
