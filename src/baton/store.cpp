/*
 * Keeps each baton in its own file and the origins of all of them in one shared JSON record. Path
 * turns an id into a file name and gives an empty string for anything that is not an id, which
 * Save and Load check before they touch the disk. Load, List and ReadFileVerified all go through
 * readText, so the same checks apply to stored batons and to files from elsewhere. Baton files are
 * created exclusively and take no lock, while the sources record is read and replaced under
 * lockRecords.
 */
#include "baton/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/json.h"
#include "base/random.h"
#include "base/regular_file.h"
#include "base/text.h"
#include "baton/store_internal.h"
#include "store/store.h"

namespace quillmoor::baton {

namespace si = storeinternal;

const base::Error kErrAlreadySaved = base::NewSentinel("a baton with that id is already saved");
const base::Error kErrNoSuchBaton = base::NewSentinel("no such baton");

namespace {

constexpr size_t kBatonLimit = 1'048'576;

base::Error notBatonID(std::string_view id) {
  return base::Error::New(base::Quote(id) + " is not a baton id");
}

// The careful read of a baton or notes file: a regular file, the same one
// that was opened, checked, at most 1 MiB.
base::Result<std::string> readText(const std::string& path, const FileCheck& check) {
  const std::string name = base::BaseName(path);
  auto file = base::OpenRegular(path, base::FinalLink::kRefuse);
  if (!file) {
    const base::Error& e = file.error();
    if (base::Is(e, base::kErrNotRegular) || base::Is(e, base::kErrIsFolder) ||
        base::Is(e, base::kErrIsLink)) {
      return base::Unexpected(base::Error::New(name + " is not a regular file"));
    }
    if (base::Is(e, base::kErrChangedOpen)) {
      return base::Unexpected(base::Error::New(name + " changed while it was being opened"));
    }
    // Other errors pass through unchanged, because Load must still recognise a missing file to
    // answer kErrNoSuchBaton.
    return base::Unexpected(e);
  }
  // The store writes each file by a rename, so a baton has one name; a second
  // is a hard link someone made to a file elsewhere, perhaps one the store's
  // reader may not show.
  if (file->st.st_nlink > 1) {
    return base::Unexpected(base::Error::New(
        name + " has more than one name on disk (a hard link), so it is not read as a baton"));
  }
  if (check) {
    if (auto ok = check(file->fd.get()); !ok) return base::Unexpected(ok.error());
  }
  auto data = base::ReadWhole(*file, path,
                              {.maxBytes = static_cast<int64_t>(kBatonLimit),
                               .within = std::chrono::seconds(10),
                               .link = base::FinalLink::kRefuse});
  if (!data && base::Is(data.error(), base::kErrTooLarge)) {
    return base::Unexpected(base::Error::New(name + " is too large to be a baton"));
  }
  return data;
}

base::Result<Baton> readBatonFile(const std::string& path, const FileCheck& check) {
  auto text = readText(path, check);
  if (!text) return base::Unexpected(text.error());
  return Parse(*text);
}

}  // namespace

// Tries path.bad, then path.bad.1 up to path.bad.999, and O_EXCL makes it skip a name already
// taken, so an earlier damaged copy is never overwritten. Once all 1000 names exist it fails, and
// SetSource then leaves the damaged record in place.
base::Status si::keepBad(const std::string& path, std::string_view data, std::string_view what) {
  for (int i = 0; i < 1000; ++i) {
    const std::string name = path + ".bad" + (i == 0 ? "" : "." + std::to_string(i));
    auto fd = base::Open(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) {
      if (base::Is(fd.error(), base::kErrExist)) continue;
      return base::Unexpected(fd.error());
    }
    base::Status wrote = base::WriteAll(fd->get(), data);
    // Released before closing so that the descriptor's owner does not close it a second time;
    // closing by hand is what lets a late write error be seen.
    const int closed = ::close(fd->release());
    if (!wrote) return wrote;
    if (closed != 0) return base::Unexpected(base::Error::Sys("close", name, errno));
    return base::Ok();
  }
  return base::Unexpected(
      base::Error::New("too many damaged copies of the " + std::string(what) + " are kept"));
}

base::Result<Store> Open() {
  auto dir = store::Dir();
  if (!dir) return base::Unexpected(dir.error());
  return Store(base::JoinPath(*dir, "batons"));
}

std::string Store::Path(std::string_view id) const {
  if (!ValidID(id)) return "";
  return base::JoinPath(dir_, std::string(id) + ".md");
}

base::Status Store::Save(const Baton& b) const {
  const std::string path = Path(b.ID);
  if (path.empty()) return base::Unexpected(notBatonID(b.ID));
  if (auto made = base::MkdirAll(dir_, 0700); !made) return made;
  // O_EXCL joins the existence test and the creation in one step, so of two saves of the same id
  // exactly one creates the file.
  auto fd = base::Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) {
    if (base::Is(fd.error(), base::kErrExist)) return base::Unexpected(kErrAlreadySaved);
    return base::Unexpected(fd.error());
  }
  base::Status wrote = base::WriteAll(fd->get(), Render(b));
  const int closed = ::close(fd->release());
  // A half-written file must not stay: it would hold the id, and a retry would be told that the
  // baton is already saved.
  if (!wrote || closed != 0) {
    (void)base::Remove(path);
    if (!wrote) return wrote;
    return base::Unexpected(base::Error::Sys("close", path, errno));
  }
  return base::Ok();
}

// An invalid id and a missing file give the same error, so callers have one case to handle.
base::Result<Baton> Store::Load(std::string_view id) const {
  const std::string path = Path(id);
  if (path.empty()) return base::Unexpected(kErrNoSuchBaton);
  auto b = readBatonFile(path, nullptr);
  if (!b) {
    if (base::IsNotExist(b.error())) return base::Unexpected(kErrNoSuchBaton);
    return b;
  }
  // Text that carries no id takes the one in its file name; List sorts by this field.
  if (b->ID.empty()) b->ID = std::string(id);
  return b;
}

// A missing folder counts as an empty store, since the folder is made only on the first write. A
// baton that fails to load is left out, so one damaged file does not hide the others.
base::Result<std::vector<Baton>> Store::List() const {
  auto names = base::ReadDirNames(dir_);
  if (!names) {
    if (base::IsNotExist(names.error())) return std::vector<Baton>{};
    return base::Unexpected(names.error());
  }
  std::vector<Baton> out;
  for (const std::string& name : *names) {
    if (!name.ends_with(".md")) continue;
    const std::string id = name.substr(0, name.size() - 3);
    if (!ValidID(id)) continue;
    if (auto b = Load(id)) out.push_back(std::move(*b));
  }
  // Ids begin with their time, so descending text order puts the newest first.
  std::stable_sort(out.begin(), out.end(),
                   [](const Baton& a, const Baton& b) { return a.ID > b.ID; });
  return out;
}

base::Result<Baton> ReadFileVerified(const std::string& path, const FileCheck& check) {
  auto b = readBatonFile(path, check);
  if (b) return b;
  // Only this exact message from Parse leads to the notes fallback, so the two texts must change
  // together. Any other failure, such as a refused file or damaged front matter, is returned as it
  // is.
  if (b.error().Text() != "not a baton: no front matter") return b;
  // The first read kept only the error, so the file is opened again and check runs a second time.
  auto text = readText(path, check);
  if (!text) return base::Unexpected(text.error());
  std::string name = base::BaseName(path);
  // Cuts only the last extension: "plan.v2.md" gives the title "plan.v2".
  if (size_t dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  Baton notes;
  notes.Title = scrub::CleanText(name);
  notes.Sections[Section(kWhereThingsStand)] = base::TrimSpace(scrub::CleanText(*text));
  return notes;
}

base::Result<base::UniqueFd> openShared(const std::string& path) {
  auto file = base::OpenRegular(path);
  if (!file) return base::Unexpected(file.error());
  // Ownership of the descriptor moves to the caller, whose UniqueFd closes it.
  return std::move(file->fd);
}

std::string Store::Source(std::string_view id) const {
  if (!ValidID(id)) return "";
  std::map<std::string, std::string> m;
  {
    // The lock covers only the read; the lookup below works on a private copy of the map.
    auto lock = si::lockRecords(*this, {si::kSources});
    m = readSources();
  }
  auto it = m.find(std::string(id));
  return it == m.end() ? "" : it->second;
}

base::Status Store::SetSource(std::string_view id, std::string_view source) const {
  if (!ValidID(id)) return base::Unexpected(notBatonID(id));
  if (auto made = base::MkdirAll(dir_, 0700); !made) return made;
  // Held until return, so no other thread's change can fall between reading the map and renaming
  // the new record into place.
  auto lock = si::lockRecords(*this, {si::kSources});
  std::map<std::string, std::string> m = readSources();
  const std::string path = recordPath(si::kSources);
  // The raw bytes decide whether replacing the record is allowed. A missing file is a fresh start,
  // an unreadable one stops the call, and one of the wrong shape is first copied aside by keepBad.
  auto raw = si::readRecordFile(path);
  if (!raw && !base::IsNotExist(raw.error())) {
    return base::Unexpected(
        base::Errorf("the sources file cannot be read, so it is left as it is: {}", raw.error()));
  }
  if (raw && !recordShape(si::kSources, *raw)) {
    if (auto kept = si::keepBad(path, *raw, "sources file"); !kept) {
      return base::Unexpected(base::Errorf(
          "the sources file is damaged and a copy could not be kept: {}", kept.error()));
    }
  }
  m[std::string(id)] = std::string(source);

  base::Json v = base::Json::object();
  for (const auto& [k, val] : m) v[k] = val;
  base::MarshalOptions opts;
  opts.sort_keys = true;
  const std::string bytes = base::Marshal(v, opts);
  std::string tmpPath;
  for (int tries = 0;; ++tries) {
    // The temporary file sits in the record's own folder because a rename is atomic only within
    // one file system.
    tmpPath = base::JoinPath(dir_, ".sources-" + base::RandomHex(6) + ".tmp");
    auto fd = base::Open(tmpPath, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) {
      // Only a name collision is retried, with a new random name; after 100 retries the next
      // collision is returned as an error.
      if (base::Is(fd.error(), base::kErrExist) && tries < 100) continue;
      return base::Unexpected(fd.error());
    }
    base::Status wrote = base::WriteAll(fd->get(), bytes);
    const int closed = ::close(fd->release());
    if (!wrote || closed != 0) {
      (void)base::Remove(tmpPath);
      if (!wrote) return wrote;
      return base::Unexpected(base::Error::Sys("close", tmpPath, errno));
    }
    break;
  }
  if (auto renamed = base::Rename(tmpPath, path); !renamed) {
    (void)base::Remove(tmpPath);
    return renamed;
  }
  return base::Ok();
}

}  // namespace quillmoor::baton
