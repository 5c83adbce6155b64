/*
 * Pins the answers of the name test with fixed inputs: single components, the folding and trimming
 * beneath them, whole paths, folders and home-relative lookups. The cases pass text alone and open
 * no file, so the tests need no setup, share no state and can run in whatever order.
 */
#include "secretname/secretname.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmoor::secretname {
namespace {

TEST(Component, PlainRulesWordsAndLists) {
  struct Case {
    std::string name;
    bool secret;
  } cases[] = {
      {".env", true},
      {".ENV.Local", true},
      {".envrc", true},
      {"prod.env", true},
      {"config.env.example", true},
      {"Terraform.TFSTATE", true},
      {"my_api_key.txt", true},
      {"Passwords.kdbx", true},
      {"prod.env~", true},  // through the normalised form
      {"secrets.yaml.bak", true},
      {"--config=.envrc", true},  // the text after "="
      {"=", false},
      {"tokenizer.py", false},
      {"README.md", false},
      {"main.go", false},
      {"id_rsa", true},
      {"id_rsa.pub", false},  // public half of a key pair
      {"server.pem", true},
      {".ssh", true},
      {"environment.ts", false},
      {"\xef\xac\x81le.env", true},  // fi ligature
      {".e\xe2\x80\x8bnv", true},    // zero-width space inside
      {"Stra\xc3\x9f"
       "e",
       false},
  };
  // The failing name is streamed into the message, since EXPECT_EQ carries on with the next case
  // and the line number alone would not tell which one broke.
  for (const auto& c : cases) EXPECT_EQ(Component(c.name), c.secret) << c.name;
}

TEST(Component, LengthLeansToSecret) {
  EXPECT_TRUE(Component(std::string(256, 'a')));
  EXPECT_FALSE(Component(std::string(255, 'a')));
  // 250 + 4 = 254 bytes, still below the limit of 256, so this yes has to come from the ending and
  // not from the length.
  EXPECT_TRUE(Component(std::string(250, 'a') + ".env"));
}

TEST(Fold, ReplacementsAndInvisibles) {
  // The literal is split after \x9f because a hex escape takes in the hex digits that follow it,
  // and the "e" is one.
  EXPECT_EQ(fold("Stra\xc3\x9f"
                 "e"),
            "strasse");
  EXPECT_EQ(fold("\xef\xac\x81"), "fi");
  EXPECT_EQ(fold("\xe2\x84\xaa"), "k");  // Kelvin sign
  EXPECT_EQ(fold("pa\xc5\xbf"), "pas");  // long s
  EXPECT_EQ(fold("a\xe1\x85\x9f"
                 "b"),
            "ab");  // Hangul filler
  // Leading dashes and two backup endings come off in one call: "~" and then ".bak" here, ".bak"
  // and then ".old" below.
  EXPECT_EQ(normalise("--prod.env.bak~"), "prod.env");
  EXPECT_EQ(normalise("x.old.bak"), "x");
  EXPECT_EQ(normalise(".bak"), ".bak");  // not longer than the ending
}

TEST(Path, ComponentsPairsAndSeparators) {
  EXPECT_TRUE(Path("/home/u/project/.env"));
  EXPECT_TRUE(Path("C:\\work\\app\\.env"));
  EXPECT_TRUE(Path("~/.config/gh/hosts.yml"));  // a folder pair
  EXPECT_TRUE(Path("/home/u/.aws/credentials"));
  EXPECT_FALSE(Path("src/tokenizer.py"));
  EXPECT_FALSE(Path(""));
  EXPECT_FALSE(Path("///"));
  EXPECT_FALSE(Path("/home/u/.config/nvim/init.lua"));
}

TEST(Folder, WordsAndStrictList) {
  EXPECT_TRUE(Folder("Secrets"));
  EXPECT_TRUE(Folder("-secret~"));
  EXPECT_TRUE(Folder(".gnupg"));
  EXPECT_FALSE(Folder("src"));
  EXPECT_FALSE(StrictFolder("secrets"));
  EXPECT_TRUE(StrictFolder(".SSH"));
  EXPECT_TRUE(FolderPair(".config", "GH"));
  EXPECT_FALSE(FolderPair(".config", "nvim"));
}

TEST(HomeLookup, ExactAndLowerLists) {
  EXPECT_TRUE(homeLookup(".aws/credentials", false, false));
  EXPECT_TRUE(homeLookup(".AWS/Credentials", true, false));
  // Differs from the line above in the lower flag alone: without it the case has to match.
  EXPECT_FALSE(homeLookup(".AWS/Credentials", false, false));
  EXPECT_TRUE(homeLookup(".config", false, true));
  EXPECT_FALSE(homeLookup(".config", false, false));
  EXPECT_FALSE(homeLookup("Documents", false, true));
}

}  // namespace
}  // namespace quillmoor::secretname
