// A folder whose files may be handed to a paired device one at a time, and
// the checks every requested path goes through first. The folder is judged
// once (policy.h) and opened; every later lookup and open goes through that
// descriptor with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), so neither
// ".." nor a link can lead out of it, and each component is looked at before
// and after the open, so a file swapped in between is caught. Every refusal
// reads "artifact unavailable" from outside; the reason stays in the error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/policy.h"
#include "base/error.h"
#include "base/fs.h"

namespace quillmoor::artifacts {

// "artifact unavailable": every refusal of Root::Open matches it (base::Is).
extern const base::Error ErrUnavailable;
// "unknown id" (ids.h).
extern const base::Error ErrUnknownID;

// Why a request was refused; carried by the refusal (Refusal::Of).
using Reason = std::string;

struct Refusal {
  Reason reason;
  base::Error cause;  // for "read": the close's failure
  // The refusal error of reason: its text is "artifact unavailable".
  static base::Error Make(Reason reason, base::Error cause = {});
  // The refusal err carries, or nullptr when it is not one.
  static const Refusal* Of(const base::Error& err);
  // How a refusal is written as JSON: the string "unavailable".
  static constexpr std::string_view kJSON = "\"unavailable\"";
};

// A vetted, open regular file inside a root. Not copyable.
class File {
 public:
  File(base::UniqueFd fd, std::string rel, int64_t size, std::chrono::system_clock::time_point mod)
      : Rel(std::move(rel)), Size(size), ModTime(mod), fd_(std::move(fd)) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  const std::string Rel;  // cleaned, "/"-separated, relative to the root
  const int64_t Size;
  const std::chrono::system_clock::time_point ModTime;

  int fd() const { return fd_.get(); }
  // Closes once: a second close is "file already closed"; a failing close is
  // a refusal with reason "read".
  base::Status Close();

 private:
  base::UniqueFd fd_;
  std::mutex mu_;
  bool closed_ = false;
};

class Root {
 public:
  // Judges path with the policy (this process's environment) and opens it.
  static base::Result<std::unique_ptr<Root>> New(std::string_view path);
  // The same with the policy's environment given.
  static base::Result<std::unique_ptr<Root>> New(std::string_view path, const GuardEnv& env);
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  const std::string& Path() const { return path_; }  // links resolved
  const std::string& Given() const { return given_; }

  // The request's file, or a refusal (nothing else).
  base::Result<std::unique_ptr<File>> Open(std::string_view request) const;
  base::Status Close();

  // Run f between the first walk and the open, or between the open and the
  // second walk (for tests of a swap in either gap).
  void beforeOpenForTests(std::function<void()> f) { before_open_ = std::move(f); }
  void afterOpenForTests(std::function<void()> f) { after_open_ = std::move(f); }

 private:
  Root() = default;
  struct Found;
  base::Result<Found> walk(const std::vector<std::string>& parts) const;
  base::Result<std::unique_ptr<File>> vet(base::UniqueFd fd, const std::string& rel,
                                          const std::vector<std::string>& parts) const;
  base::Status checkRealName(const std::vector<std::string>& parts) const;
  base::Result<bool> hasEntry(const std::string& parent, const std::string& name) const;

  std::string path_, given_;
  base::UniqueFd fd_;
  uint64_t dev_ = 0;
  bool has_dev_ = false;
  std::function<void()> before_open_, after_open_;
};

// The lexical steps, exposed for tests and the fuzz loop.
bool cleanChars(std::string_view text);
bool checkLexical(std::string_view path);
// The rest of path below base ("" when path is not strictly under it).
std::string under(std::string_view base, std::string_view path);
// The request made relative to the root's two forms and cleaned, or the
// refusal reason ("lexical" or "outside") in *reason. Steps 2 to 6 of Open.
std::string lexicalRel(std::string_view request, const std::string& path, const std::string& given,
                       Reason* reason);

}  // namespace quillmoor::artifacts
