/*
 * Runs the command-line detector over whole command lines and compares the bytes its spans cover,
 * and their kinds, with what each case expects. A second test calls the word splitter and two
 * small helpers directly, so a failure there points at the splitting and not at a program's rule.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "scrub/detect.h"
#include "scrub/test_util.h"

namespace quillmoor::scrub {
namespace {

// An empty want together with empty kinds states that the command holds nothing to mask.
struct CmdCase {
  std::string text;
  std::vector<std::string> want;
  std::vector<std::string> kinds;
};

TEST(DBSpans, Table) {
  // The quote stays open for 5000 bytes, more than closeQuote searches. As echo is no known
  // program, reading begins after "mysql" on the second line, and the password there must still be
  // found.
  const std::string longQuote = "echo '" + std::string(5000, 'x') + "\nmysql -pS3cretPass1 db";
  // Many rows come in pairs that differ in one point, such as "-p mydatabase" and "-p Passw0rdX",
  // and pin where a rule stops. Quotes matter in the wanted text: the attached value of
  // mariadb-dump keeps them, that of 7z loses them.
  const std::vector<CmdCase> cases = {
      {"mysql -u root -pS3cret db", {"S3cret"}, {"db-password"}},
      {"mysql -u root -p mydatabase", {}, {}},
      {"mysql -u root -p Passw0rdX", {"Passw0rdX"}, {"db-password"}},
      {"mariadb-dump -p'q1'", {"'q1'"}, {"db-password"}},
      {"sshpass -p hunter ssh host", {"hunter"}, {"db-password"}},
      {"redis-cli -h r -a s3cr3t ping", {"s3cr3t"}, {"db-password"}},
      {"7z a -p\"my pass\" out.7z", {"my pass"}, {"secret-flag"}},
      {"7z a -p out.7z", {}, {}},
      {"zip -P s3cret out.zip f", {"s3cret"}, {"secret-flag"}},
      {"unzip -Pabc f.zip", {"abc"}, {"secret-flag"}},
      {"gpg --passphrase=$GPG_PASS -d f", {}, {}},
      {"gpg --batch --passphrase 'open sesame' -d f", {"open sesame"}, {"secret-flag"}},
      {"doctl auth init -t dop_v1_abc", {"dop_v1_abc"}, {"secret-flag"}},
      {"az login -u me -p Pa55word", {"Pa55word"}, {"secret-flag"}},
      {"vault login s.AbCdEf123", {"s.AbCdEf123"}, {"secret-flag"}},
      {"vault login -method=userpass username=me", {}, {}},
      {"aws configure set aws_secret_access_key wJalrXUtnFEMI --profile dev",
       {"wJalrXUtnFEMI"},
       {"secret-flag"}},
      {"aws configure set region us-east-1", {}, {}},
      {"http -a alice:Secr3t example.org", {"Secr3t"}, {"secret-flag"}},
      {"https --auth=bob:pw123 api.example.org", {"pw123"}, {"secret-flag"}},
      {"xh -a onlyword example.org", {}, {}},
      {"echo hunter2secret | docker login -u me --password-stdin",
       {"hunter2secret"},
       {"secret-flag"}},
      {"echo \"$TOKEN\" | docker login -u me --password-stdin", {}, {}},
      {"podman login --password-stdin <<< 'S3cretToken' quay.io", {"S3cretToken"}, {"secret-flag"}},
      {"docker login -u me -p Pa55 registry", {"Pa55"}, {"db-password"}},
      {"htpasswd -nb alice Pa55word", {"Pa55word"}, {"db-password"}},
      {"htpasswd -b .htpasswd alice Pa55word", {"Pa55word"}, {"db-password"}},
      {"htpasswd -c .htpasswd alice", {}, {}},
      {"curl -u admin:Sup3rS3cret! https://api", {"Sup3rS3cret!"}, {"db-password"}},
      {"curl --user \"admin:pa ss\" https://api", {"pa ss"}, {"db-password"}},
      {"curl -u admin https://api", {}, {}},
      {"mysql -u a db && mysql -pS3cond db2", {"S3cond"}, {"db-password"}},
      {"sshpass -p one ssh a; ls -p two", {"one"}, {"db-password"}},
      {longQuote, {"S3cretPass1"}, {"db-password"}},
      {"/usr/bin/mysql -pAbc123 db", {"Abc123"}, {"db-password"}},
  };
  for (const auto& c : cases) {
    // No hints are passed, so the detector reads the whole text.
    auto spans = dbSpans(c.text);
    // The message is cut to 80 bytes because the long-quote case runs to over 5000.
    EXPECT_EQ(covered(c.text, spans), c.want) << c.text.substr(0, 80);
    EXPECT_EQ(kindsOf(spans), c.kinds) << c.text.substr(0, 80);
  }
}

TEST(ShellWords, Splitting) {
  // Each word tries one way of holding a blank or a quote: single quotes, an escaped double quote,
  // the $'...' form, an escaped blank and a mark. The lone ";" ends the command, so "j" is not
  // among the six words.
  std::string t = "a 'b c' \"d\\\" e\" $'f\\'g' h\\ i [REDACTED: jwt x] ; j";
  auto ws = commandWords(t, 0, t.size());
  std::vector<std::string> got;
  for (const auto& w : ws) got.emplace_back(t.substr(w.a, w.b - w.a));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "'b c'", "\"d\\\" e\"", "$'f\\'g'", "h\\ i",
                                           "[REDACTED: jwt x]"}));
  // Offset 5 is just past "mysql". The backslash and line break are skipped as a continuation,
  // while the plain line break before "next" ends the command, leaving two words.
  std::string cont = "mysql \\\n  -pX1 db\nnext";
  ws = commandWords(cont, 5, cont.size());
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(cont.substr(ws[0].a, ws[0].b - ws[0].a), "-pX1");
  // The colons at 9 and 12 lie inside the mark, which closes at 14.
  EXPECT_EQ(colonOutsideMarks("[REDACTED: a:b]:c"), 15u);
  EXPECT_EQ(colonOutsideMarks("abc"), std::string_view::npos);
  EXPECT_TRUE(redirect("2>/dev/null"));
  EXPECT_FALSE(redirect("-p"));
}

}  // namespace
}  // namespace quillmoor::scrub
