/*
 * Runs the extractor on prepared archives and checks both the answer it gives and what it leaves
 * on disk. The suite builds the archives once into a shared folder, and each test gets a fresh box
 * holding an empty destination named x. The run helpers open one archive by name, fill in its size
 * and hand it to ExtractFile, while nothingOutside lists the box afterwards to catch a write that
 * landed beside x. Member names are also tested directly through cleanMember, and a fuzz test
 * feeds mutated copies of two good archives to both readers.
 */
#include "helpers/extract.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "base/text.h"
#include "testsupport/mutate.h"
#include "testsupport/temp_state.h"

namespace quillmoor::helpers {
namespace {

// The archives, made once per run by tests/helpers/make_archives.py.
class Extract : public ::testing::Test {
 protected:
  // The folder is held by a static pointer because the fixture object is made anew for each test,
  // while the archives have to outlive them and stay until TearDownTestSuite deletes both.
  static void SetUpTestSuite() {
    dir_ = new std::string(testsupport::MakeTempDir("qmarchives"));
    std::string cmd =
        std::string("python3 ") + QM_SOURCE_DIR + "/tests/helpers/make_archives.py " + *dir_;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    (void)base::RemoveAll(*dir_);
    delete dir_;
  }
  void SetUp() override {
    // The destination sits one level down in the box, so a member that climbs out with ".." lands
    // in the box, where nothingOutside sees it.
    box_ = testsupport::MakeTempDir("qmbox");
    dest_ = box_ + "/x";
    ASSERT_TRUE(base::MkdirAll(dest_, 0755));
  }
  void TearDown() override { (void)base::RemoveAll(box_); }

  // 268435456 bytes is 256 MiB. ArchiveSize stays 0 here, which tells run to fill in the real size
  // of the file.
  static ExtractLimits limits() {
    return ExtractLimits{.Root = "top",
                         .Binary = "tarn",
                         .MaxFiles = 2000,
                         .MaxUnpacked = 268435456,
                         .MaxFile = 268435456,
                         .ArchiveSize = 0,
                         .MaxRatio = 100};
  }
  base::Status run(const std::string& name, ExtractLimits lim) {
    std::string path = *dir_ + "/" + name;
    auto fd = base::Open(path, O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(fd) << path;
    if (!fd) return base::Unexpected(fd.error());
    // A test that sets ArchiveSize itself keeps its value, which lets it drive the ratio rule
    // without needing an archive of that size.
    if (lim.ArchiveSize == 0) {
      struct stat st {};
      ::fstat(fd->get(), &st);
      lim.ArchiveSize = st.st_size;
    }
    return ExtractFile(fd->get(), base::HasSuffix(name, ".zip"), dest_, lim);
  }
  base::Status run(const std::string& name) { return run(name, limits()); }
  // Nothing but the destination was made in the box.
  void nothingOutside() {
    auto names = base::ReadDirNames(box_);
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, std::vector<std::string>{"x"});
  }

  static std::string* dir_;
  std::string box_, dest_;
};
std::string* Extract::dir_ = nullptr;

TEST_F(Extract, GoodArchivesUnpack) {
  for (std::string name :
       {"ok.tar.gz", "ok.zip", "forward.tar.gz", "m2000.tar.gz", "unpack1000k.tar.gz"}) {
    SCOPED_TRACE(name);
    // The framework sets up one box per test, not per loop turn, so the box is replaced by hand.
    // Without this, files from the previous archive would still be in the destination.
    TearDown();
    SetUp();
    ExtractLimits lim = limits();
    // With 10240 bytes claimed, 100 times the size is 1024000 bytes, so an archive that unpacks to
    // about a million bytes still has to be accepted.
    if (name == "unpack1000k.tar.gz") lim.ArchiveSize = 10240;
    auto st = run(name, lim);
    ASSERT_TRUE(st) << st.error().Text();
    auto bin = base::ReadFile(dest_ + "/top/tarn");
    ASSERT_TRUE(bin);
    EXPECT_EQ(*bin, "#!/bin/sh\necho tarn\n");
    if (name == "forward.tar.gz") {
      EXPECT_TRUE(base::ReadFile(dest_ + "/top/a/y/z"));
    }
    nothingOutside();
  }
}

// Every hostile archive is refused with its reason, and nothing is written
// outside the destination.
TEST_F(Extract, HostileArchivesAreRefused) {
  struct Case {
    std::string name, reason;
  };
  // Reasons are matched as substrings. Those ending in a colon and a space leave open the rest of
  // the text, which comes from the reader underneath.
  const std::vector<Case> cases = {
      {"nobin.tar.gz", "the archive does not hold top/tarn"},
      {"bin_dir.tar.gz", "the archive does not hold top/tarn"},
      {"bin_link.tar.gz", "\"top/tarn\" is a symbolic link, not a plain file or folder"},
      {"dotdot.tar.gz", "\"../x\" has an empty, \".\" or \"..\" element"},
      {"dotdot_inner.tar.gz", "\"top/../../x\" has an empty, \".\" or \"..\" element"},
      {"absolute.tar.gz", "\"/etc/x\" is an absolute path"},
      {"other.tar.gz", "\"other/x\" is not inside the folder \"top\""},
      {"twice.tar.gz", "\"top/a/B\" appears twice"},
      {"inside_file.tar.gz", "\"top/a/x/y\" is inside \"top/a/x\", which is a file"},
      {"top_file.tar.gz", "\"top\" is a file where the folder \"top\" must be"},
      {"symlink.tar.gz", "\"top/l\" is a symbolic link, not a plain file or folder"},
      {"symlink_out.tar.gz", "\"top/l\" is a symbolic link, not a plain file or folder"},
      {"hardlink.tar.gz", "\"top/h\" is a hard link, not a plain file or folder"},
      {"fifo.tar.gz", "\"top/p\" is a named pipe, not a plain file or folder"},
      {"device.tar.gz", "\"top/d\" is a device, not a plain file or folder"},
      {"m2001.tar.gz", "more than 2000 members"},
      {"m2001.zip", "more than 2000 members"},
      {"symlink.zip", "\"top/l\" is a symbolic link, not a plain file or folder"},
      {"fifo.zip", "\"top/p\" is a named pipe, not a plain file or folder"},
      {"dotdot.zip", "\"../x\" has an empty, \".\" or \"..\" element"},
      {"bomb.zip", "more than 100 times its own size"},
      {"method.zip", "\"top/m\" is unreadable: "},
      {"absurd.zip", "\"top/huge\" declares an absurd size"},
      {"plain.tar", "not a gzip file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto st = run(c.name);
    ASSERT_FALSE(st);
    // The typed detail separates a broken archive rule from an ordinary read or write failure,
    // which would also make st false.
    const ArchiveError* ae = base::As<ArchiveError>(st.error());
    ASSERT_NE(ae, nullptr) << st.error().Text();
    EXPECT_NE(ae->Reason.find(c.reason), std::string::npos) << ae->Reason;
    EXPECT_TRUE(base::HasPrefix(st.error().Text(), "unsafe archive: "));
    nothingOutside();
    if (c.name == "m2001.zip") {
      // The zip form is held to a stricter rule than the tar form: the member cap must be noticed
      // before anything at all is written into the destination.
      auto names = base::ReadDirNames(dest_);
      ASSERT_TRUE(names);
      EXPECT_TRUE(names->empty()) << "a zip over the member cap wrote before refusing";
    }
  }
}

TEST_F(Extract, RatioRuleUsesTheOneMebibyteFloor) {
  ExtractLimits lim = limits();
  // 100 times 10240 is 1024000, and one mebibyte is 1048576. The 1500020 bytes reported, 1500000
  // of filler and 20 of program, are above both.
  lim.ArchiveSize = 10240;
  auto st = run("unpack1500k.tar.gz", lim);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("the archive unpacks to 1500020 bytes, more than 100 times"),
            std::string::npos)
      << st.error().Text();
}

TEST_F(Extract, SizeCapsStopAFile) {
  ExtractLimits lim = limits();
  // Only the cap on a single file is lowered here, so the message has to name the member, its size
  // and the limit.
  lim.MaxFile = 1000;
  auto st = run("unpack1000k.tar.gz", lim);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("\"top/z\" is 1000000 bytes, over the 1000 byte limit"),
            std::string::npos)
      << st.error().Text();
  lim = limits();
  // Both caps are now 500000 and either may stop the member of 1000000 bytes, so the check matches
  // just the limit, which is the same in both cases.
  lim.MaxUnpacked = 500000;
  lim.MaxFile = 500000;
  TearDown();
  SetUp();
  st = run("unpack1000k.tar.gz", lim);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("over the 500000 byte limit"), std::string::npos);
}

// Extended headers count against the cap on the decompressed stream.
TEST_F(Extract, DecompressedStreamIsCapped) {
  ExtractLimits lim = limits();
  lim.MaxUnpacked = 1000;
  lim.MaxFile = 1000;
  lim.MaxFiles = 1;
  auto st = run("pax_bomb.tar.gz", lim);
  ASSERT_FALSE(st);
  // The whole text is compared, so a refusal by the file, member or ratio cap would not pass for
  // the stream cap.
  EXPECT_EQ(st.error().Text(),
            "unsafe archive: the decompressed data is larger than the limits allow");
}

// A member whose stored bytes no longer match its checksum fails with the
// reader's own error, not as an unsafe archive.
TEST_F(Extract, ZipChecksumFailureIsTheReadersError) {
  auto st = run("crc.zip");
  ASSERT_FALSE(st);
  // A null result means the error carries no ArchiveError. The text must still name the member, so
  // that a reader knows which one was damaged.
  EXPECT_EQ(base::As<ArchiveError>(st.error()), nullptr) << st.error().Text();
  EXPECT_NE(st.error().Text().find("top/c"), std::string::npos) << st.error().Text();
}

// A link someone put in the destination is not followed out of it.
TEST_F(Extract, LinkInTheDestinationIsNotFollowed) {
  std::string outside = box_ + "/outside";
  ASSERT_TRUE(base::MkdirAll(outside, 0755));
  // The link takes the name of the top folder the archive has to make, so any member written
  // through it would appear in the outside folder. That folder is listed directly, since
  // nothingOutside would object to it being in the box.
  ASSERT_EQ(::symlink(outside.c_str(), (dest_ + "/top").c_str()), 0);
  auto st = run("ok.tar.gz");
  ASSERT_FALSE(st);
  auto names = base::ReadDirNames(outside);
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
}

TEST(CleanMember, Names) {
  struct Case {
    std::string name, reason;
  };
  // Expected names appear as the messages quote them, with a tab as \t and a backslash doubled.
  // For the length case, 4 bytes of "top/" and 1030 letters make 1034. For the depth case, "top"
  // and the sixteen letters a to p make 17 elements.
  const std::vector<Case> cases = {
      {"", "a member has no name"},
      {"top/" + std::string(1030, 'a'), "a member's path is 1034 bytes long"},
      {"top/a\tb", "\"top/a\\tb\" contains a control character"},
      {"top/\xc3\xa9", "contains a character that is not plain ASCII"},
      {"top/a\\b", "\"top/a\\\\b\" contains a backslash"},
      {"C:x", "\"C:x\" contains a colon"},
      {"/etc/x", "\"/etc/x\" is an absolute path"},
      {"top/./x", "\"top/./x\" has an empty, \".\" or \"..\" element"},
      {"top//x", "\"top//x\" has an empty, \".\" or \"..\" element"},
      {"top/x//", "has an empty"},
      {"top/" + std::string(256, 'a'), "has an element longer than 255 bytes"},
      {"top/a.", "has an element ending in a dot or a space"},
      {"top/PROGRA~1", "looks like a Windows short name"},
      {"top/aux.c", "\"top/aux.c\" uses the reserved name aux"},
      {"top/Nul", "uses the reserved name Nul"},
      {"top/COM1.log", "uses the reserved name COM1"},
      {"top/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p", "is nested 17 folders deep"},
      {"other/x", "\"other/x\" is not inside the folder \"top\""},
  };
  for (const Case& c : cases) {
    auto r = cleanMember(c.name, "top");
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Text().find(c.reason), std::string::npos) << r.error().Text();
  }
  // These are near misses that must pass: COM10 and console merely begin like reserved names, and
  // a single trailing slash marks a folder, where the two in "top/x//" are refused.
  for (std::string ok : {"top/COM10", "top/console", "top/a/", "top/"}) {
    auto r = cleanMember(ok, "top");
    ASSERT_TRUE(r) << ok << ": " << r.error().Text();
    EXPECT_EQ(r->dir, ok.back() == '/');
  }
}

// Mutated archives: whatever the readers meet, they neither crash nor write
// outside the destination (the sanitizers report a fault).
TEST_F(Extract, FuzzArchiveReaders) {
  auto tgz = base::ReadFile(*dir_ + "/ok.tar.gz");
  auto zip = base::ReadFile(*dir_ + "/ok.zip");
  ASSERT_TRUE(tgz && zip);
  const std::string file = box_ + "/in";
  // Each reader starts from one good archive of its own format, so many mutations get past the
  // first header check and reach deeper code.
  for (bool asZip : {false, true}) {
    auto runs = testsupport::FuzzFor(
        asZip ? "helper zip" : "helper tar.gz", {asZip ? *zip : *tgz},
        [&](std::string_view in) {
          ASSERT_TRUE(base::WriteFile(file, in, 0600));
          std::string out = box_ + "/x";
          (void)base::RemoveAll(out);
          ASSERT_TRUE(base::MkdirAll(out, 0755));
          auto fd = base::Open(file, O_RDONLY | O_CLOEXEC);
          ASSERT_TRUE(fd);
          ExtractLimits lim = limits();
          // The ratio rule is given the mutated input's own length, not that of the seed it came
          // from.
          lim.ArchiveSize = static_cast<int64_t>(in.size());
          (void)ExtractFile(fd->get(), asZip, out, lim);
          auto names = base::ReadDirNames(box_);
          ASSERT_TRUE(names);
          // The input file lives in the box too, so two names are expected and nothingOutside
          // cannot be used.
          ASSERT_EQ(*names, (std::vector<std::string>{"in", "x"}));
        },
        std::chrono::seconds(3), 20000);
    // A fuzz loop that ran no input would otherwise pass without having tested anything.
    EXPECT_GT(runs, 0);
  }
}

}  // namespace
}  // namespace quillmoor::helpers
