// libarchive, loaded at its first use: only an update or a helper install
// unpacks an archive, and every other start of the program (the agents' hook
// and status-line commands run at each tool call) would otherwise load it and
// the compression libraries it brings. Only libarchive's headers are used at
// build time.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "base/error.h"

namespace quillmoor::selfupdate {

struct ArchiveApi {
  decltype(&archive_read_new) read_new;
  decltype(&archive_read_support_filter_gzip) filter_gzip;
  decltype(&archive_read_support_format_tar) format_tar;
  decltype(&archive_read_support_format_zip) format_zip;
  decltype(&archive_read_support_format_zip_seekable) format_zip_seekable;
  decltype(&archive_read_open_filename) open_filename;
  decltype(&archive_read_open_fd) open_fd;
  decltype(&archive_read_next_header) next_header;
  decltype(&archive_read_data) read_data;
  decltype(&archive_read_free) read_free;
  decltype(&archive_error_string) error_string;
  decltype(&archive_filter_bytes) filter_bytes;
  decltype(&archive_entry_pathname) entry_pathname;
  decltype(&archive_entry_filetype) entry_filetype;
  decltype(&archive_entry_size) entry_size;
  decltype(&archive_entry_size_is_set) entry_size_is_set;
  decltype(&archive_entry_hardlink) entry_hardlink;
};

// The loaded library, or why it could not be loaded (what names the caller's
// purpose in the message, e.g. "unpacking an update").
const base::Result<ArchiveApi>& loadArchive();

}  // namespace quillmoor::selfupdate
