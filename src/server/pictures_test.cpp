/*
 * Exercises name cleaning and kind sniffing on plain strings, then saving and cleanup on real
 * files under a temporary state directory. Base64 encodes the sample pictures as a window would,
 * and Age backdates files so that cleanup finds them old. The saving test uses a clock that moves
 * only when told, which makes the stored name predictable; the refusal and cleanup tests use the
 * real one.
 */
#include "server/pictures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/fs.h"
#include "testsupport/temp_state.h"

namespace quillmoor::server {
namespace {

using namespace std::chrono_literals;

std::string Base64(std::string_view in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Takes whole groups of three bytes and leaves one or two for the padded cases below. "ABC" is
  // 0x414243, which splits into 16, 20, 9 and 3, giving "QUJD".
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts keep bytes from 0x80 up, such as the first of a PNG, from being
    // sign-extended into the other bits.
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(a[(n >> s) & 63]);
  }
  // One byte left gives two characters and two pads: "A" becomes "QQ==".
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += {a[(n >> 18) & 63], a[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {a[(n >> 18) & 63], a[(n >> 12) & 63], a[(n >> 6) & 63], '='};
  }
  return out;
}

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a png";
const std::string kJpeg = "\xff\xd8\xff\xe0 jpeg";

TEST(PicturesTest, NamesAreCleaned) {
  struct Case {
    std::string in, want;
  };
  // Each "é" is two bytes in UTF-8, neither of them accepted, so "résumé" shrinks to "rsum" with
  // nothing put in its place.
  const std::vector<Case> cases = {
      {"../My Photo (2).PNG", "MyPhoto2"},
      {"a/b/My Photo (1).png", "MyPhoto1"},
      {"  snap_shot-1.jpeg  ", "snap_shot-1"},
      {"x.y.z", "xy"},
      {"", "photo"},
      {"!!!.png", "photo"},
      {"..", "photo"},
      {"résumé.png", "rsum"},
      {std::string(100, 'a') + ".png", std::string(60, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeAttachName(c.in), c.want) << c.in;
}

TEST(PicturesTest, KindComesFromTheBytes) {
  struct Case {
    std::string bytes, want;
  };
  // The last two RIFF cases fail for different reasons: one is 12 bytes long with the wrong tag,
  // the other is only 11 bytes long.
  const std::vector<Case> cases = {
      {kPng, "png"},
      {kJpeg, "jpg"},
      {"GIF87a...", "gif"},
      {"GIF89a...", "gif"},
      {"RIFF1234WEBPVP8 ", "webp"},
      {"RIFF1234WEBX", ""},
      {"RIFF1234WEB", ""},
      {"%PDF-1.7", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffImageExt(c.bytes), c.want);
}

TEST(PicturesTest, SavesUnderThePaneFolderPrivately) {
  testsupport::TempState state;
  base::FakeClock clock;
  auto path = saveAttachedImage("pane-1", "../My Photo (2).PNG", Base64(kPng), clock);
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  const std::string folder = state.StateDir() + "/uploads/pane-1";
  // The clock has not moved since the save, so reading it again gives the number in the file name.
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
  EXPECT_EQ(*path, folder + "/" + std::to_string(ns) + "-MyPhoto2.png");
  EXPECT_EQ(*base::ReadFile(*path), kPng);
  EXPECT_EQ(base::Stat(*path)->st_mode & 0777, 0600u);
  EXPECT_EQ(base::Stat(folder)->st_mode & 0777, 0700u);
  // The parent folder is made by the same call and must be as private as the pane's own.
  EXPECT_EQ(base::Stat(state.StateDir() + "/uploads")->st_mode & 0777, 0700u);

  // The same name with JPEG bytes (whatever the name says) gets .jpg.
  clock.Advance(1ms);
  auto jpg = saveAttachedImage("pane-1", "../My Photo (2).PNG", Base64(kJpeg), clock);
  ASSERT_TRUE(jpg.has_value());
  EXPECT_TRUE(jpg->ends_with("-MyPhoto2.jpg")) << *jpg;
}

TEST(PicturesTest, Refusals) {
  testsupport::TempState state;
  struct Case {
    std::string pane, data, want;
  };
  // Each case gets past the checks that come before the one it aims at; "../escape" carries a
  // valid PNG, so only the pane id can refuse it. "QUJD=" has a stray pad and "QQ==QUJD" has
  // padding in the middle. In the 8 MiB case the cut falls on a multiple of four characters, so
  // the text still decodes.
  const std::vector<Case> cases = {
      {"p", "", "no picture was sent"},
      {"p", "not base64!", "that picture's data could not be read"},
      {"p", "QUJD=", "that picture's data could not be read"},
      {"p", "QQ==QUJD", "that picture's data could not be read"},
      {"p", Base64("%PDF-1.7 a document"), "that file is not a picture Quillmoor can attach"},
      {"p", std::string(kMaxPictureText + 4, 'A'), "that picture is too large to attach"},
      // Within the text limit, one byte over 8 MiB once decoded.
      {"p", Base64(kPng + std::string(kMaxPictureBytes, 'x')).substr(0, kMaxPictureText),
       "that picture is too large to attach"},
      {"../escape", Base64(kPng), "That pane is no longer open"},
  };
  for (const auto& c : cases) {
    auto r = saveAttachedImage(c.pane, "x.png", c.data);
    ASSERT_FALSE(r.has_value()) << c.data.substr(0, 20);
    EXPECT_EQ(r.error().Text(), c.want) << c.data.substr(0, 20);
  }
  // Exactly 8 MiB is taken.
  auto max = saveAttachedImage("p", "x.png",
                               Base64(kPng + std::string(kMaxPictureBytes - kPng.size(), 'x')));
  // 8,388,608 bytes encode to exactly kMaxPictureText characters with one pad, so this sits on
  // both limits at once.
  EXPECT_TRUE(max.has_value());
}

// Sets a file's access and modification times to t, split into whole seconds and the remaining
// nanoseconds. A failed ASSERT returns from this helper only; the calling test goes on.
void Age(const std::string& path, std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

TEST(PicturesTest, CleanupRemovesOldPicturesAndEmptiedFolders) {
  testsupport::TempState state;
  const std::string uploads = state.root() + "/uploads";
  const auto now = std::chrono::system_clock::now();
  // Eight days is past the seven of kPictureAge, while the 24 hours used for new.png is well
  // within it.
  const auto old = now - 8 * 24h;
  // Folder a keeps its recent file and so stays, b is emptied and goes, and c stays because its
  // subfolder counts as content. The stray file is not in a pane folder, so its age does not
  // matter.
  Age(state.WriteFile("uploads/a/old.png", "x"), old);
  Age(state.WriteFile("uploads/a/new.png", "x"), now - 24h);
  Age(state.WriteFile("uploads/b/old.png", "x"), old);
  Age(state.WriteFile("uploads/c/sub/old.png", "x"), old);
  Age(state.WriteFile("uploads/stray.png", "x"), old);
  cleanupAttachedImages(uploads, kPictureAge);
  EXPECT_FALSE(base::Stat(uploads + "/a/old.png").has_value());
  EXPECT_TRUE(base::Stat(uploads + "/a/new.png").has_value());
  EXPECT_FALSE(base::Stat(uploads + "/b").has_value());
  EXPECT_TRUE(base::Stat(uploads + "/c/sub/old.png").has_value());  // only files directly inside
  EXPECT_TRUE(base::Stat(uploads + "/stray.png").has_value());
  cleanupAttachedImages(state.root() + "/missing", kPictureAge);  // passed over silently
}

}  // namespace
}  // namespace quillmoor::server
