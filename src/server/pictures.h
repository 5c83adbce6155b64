// Pictures a window attaches to a pane: stored under the state directory's
// private `uploads` folder, one folder per pane, so that the window can hand
// the agent a path to them. The kind of picture is read from its bytes, and
// the stored name is made by the program from a cleaned version of the name
// the window sent, so neither can steer where a file lands or what it is
// called. Pictures older than seven days are cleared once at start.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace quillmoor::server {

inline constexpr size_t kMaxPictureBytes = 8 * 1024 * 1024;
// The padded standard base64 length of kMaxPictureBytes.
inline constexpr size_t kMaxPictureText = 11'184'812;
inline constexpr auto kPictureAge = std::chrono::hours(24 * 7);
// A window may attach this many pictures in any kPictureSpan.
inline constexpr size_t kPictureBurst = 10;
inline constexpr auto kPictureSpan = std::chrono::seconds(10);

// "png", "jpg", "gif" or "webp" from the first bytes; empty for anything else.
std::string sniffImageExt(std::string_view data);

// The base name of name without its extension, kept to ASCII letters,
// digits, "-" and "_", at most 60 characters; "photo" when nothing is left.
std::string sanitizeAttachName(std::string_view name);

// Decodes data (padded standard base64) and stores it as
// uploads/<pane>/<unix nanoseconds>-<clean name>.<kind> (folders 0700, file
// 0600) in the state directory; gives the file's full path.
base::Result<std::string> saveAttachedImage(const std::string& pane, std::string_view name,
                                            std::string_view data,
                                            base::Clock& clock = base::RealClock());

// Removes every file directly inside a pane folder of uploads whose
// modification time is older than age, and pane folders left with no file.
// Anything unreadable is passed over.
void cleanupAttachedImages(const std::string& uploads, std::chrono::nanoseconds age,
                           base::Clock& clock = base::RealClock());

}  // namespace quillmoor::server
