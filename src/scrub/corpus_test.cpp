// Realistic agent transcripts made at test time, with secrets of every kind
// planted in them: each is found with its kind, and the same transcripts
// without them come back byte for byte.
#include <gtest/gtest.h>

#include <random>

#include "scrub/scrub.h"

namespace quillmoor::scrub {
namespace {

// Ordinary transcript material: prose, commands and their output, code,
// diffs, JSON, YAML, logs, hashes, UUIDs and paths.
const std::vector<std::string>& ordinary() {
  static const std::vector<std::string> v = {
      "I'll look at how the configuration is loaded before changing the retry logic.\n",
      "The tests pass now. The token refresh path reads the expiry from the response and "
      "retries twice; the maxTokens budget comes from settings.\n",
      "$ cargo test --workspace 2>&1 | tail -3\ntest auth::refresh_token_expired ... ok\n"
      "test result: ok. 42 passed; 0 failed; 0 ignored\n",
      "diff --git a/src/config.rs b/src/config.rs\nindex 3f78685..e387550 100644\n"
      "@@ -10,7 +10,7 @@ pub struct Config {\n-    pub timeout_ms: u64,\n"
      "+    pub request_timeout_ms: u64,\n     pub max_retries: u32,\n",
      "{\"type\":\"tool_use\",\"name\":\"Bash\",\"input\":{\"command\":\"git status --short\"}}\n",
      "{\"type\":\"tool_result\",\"content\":\" M src/main.rs\\n?? notes.md\\n\"}\n",
      "fn load_settings(path: &Path) -> Result<Settings> {\n"
      "    let text = fs::read_to_string(path)?;\n    Ok(toml::from_str(&text)?)\n}\n",
      "services:\n  web:\n    image: nginx:1.25\n    ports:\n      - \"8080:80\"\n"
      "    environment:\n      - LOG_LEVEL=info\n",
      "commit 3f786850e387550fdab836ed7e6dc881de23001b\nAuthor: Dev <dev@example.com>\n"
      "Date:   Mon Dec 14 10:00:00 2026 +0000\n\n    Fix the cache key for tokens\n",
      "    at Object.<anonymous> (/srv/app/node_modules/express/lib/router/index.js:284:7)\n",
      "request id 123e4567-e89b-12d3-a456-426614174000 finished in 231 ms\n",
      "sha1 3f786850e387550fdab836ed7e6dc881de23001b md5 9e107d9d372bb6826bd81d3542a419d6\n",
      "Reading /home/dev/project/src/components/UserProfileSettingsPanel.tsx\n",
      "const apiKey = process.env.OPENAI_API_KEY;\nconst password = process.env.DB_PASSWORD;\n",
      "password: ${DB_PASSWORD}\napi_key: <your-api-key>\ntoken_expires_at: 1700000000\n",
      "npm WARN deprecated inflight@1.0.6: This module is not supported\n"
      "added 312 packages, and audited 313 packages in 4s\n",
      "export PATH=\"$HOME/.cargo/bin:$PATH\"\nexport RUST_LOG=debug\n",
      "mysql -u root -p app_production < dump.sql\n",
      "git clone https://github.com/example/project.git && cd project\n",
      "Set-Cookie: theme=dark; Path=/; Max-Age=3600\n",
      "The getHTTPResponseHeaderValue helper and build_cache_key_for_release both stay.\n",
  };
  return v;
}

struct Planted {
  std::string text;    // the line that holds it
  std::string secret;  // what must not survive
  std::string kind;    // the mark it becomes
};

const std::vector<Planted>& planted() {
  static const std::vector<Planted> v = {
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA7x9Kq2c1Zt0YbW3m\nQ8vF2hLxP0sR4nT6uJ9wA1B"
       "\n-----END RSA PRIVATE KEY-----\n",
       "MIIEowIBAAKCAQEA7x9Kq2c1Zt0YbW3m", "private-key"},
      {"curl -u admin:Sup3rS3cret! https://api.example.com/v1/items\n", "Sup3rS3cret!",
       "db-password"},
      {"mysql -h db.internal -u root -pHunter2Hunter2 app\n", "Hunter2Hunter2", "db-password"},
      {"sshpass -p W1ldHorses ssh deploy@build\n", "W1ldHorses", "db-password"},
      {"//registry.npmjs.org/:_authToken=9f8e7d6c5b4a39281706f5e4d3c2b1a0\n",
       "9f8e7d6c5b4a39281706f5e4d3c2b1a0", "secret-value"},
      {"; .npmrc\n_auth = dXNlcjpTM2NyM3RQYXNz\n", "dXNlcjpTM2NyM3RQYXNz", "registry-token"},
      {"Cookie: sessionid=a1b2c3d4e5f6g7h8; theme=dark\n", "a1b2c3d4e5f6g7h8", "secret-value"},
      {"DATABASE_URL=postgres://app:pa55w0rdXyz@db.internal:5432/app\n", "pa55w0rdXyz",
       "url-credential"},
      {"export AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n",
       "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "secret-value"},
      {"Use the token ghp_aB3dE5fG7hJ9kL1mN2pQ4rS6tU8vW0xY2zA4 for the CI job.\n",
       "ghp_aB3dE5fG7hJ9kL1mN2pQ4rS6tU8vW0xY2zA4", "github-token"},
      {"Authorization: Token t0k3nV4lu3\n", "t0k3nV4lu3", "auth-credential"},
      {"db_password: correct horse battery staple\n", "correct horse battery staple", "env-secret"},
      {"{\"password\": {\"primary\": \"Tr0ub4dor&3\"}}\n", "Tr0ub4dor&3", "secret-value"},
      {"private_key: |\n  MIIBVgIBADANBgkqhkiG9w0BAQEFAASCAUAw\n  "
       "ggE8AgEAAkEAq7BFUpkGp3+LQmlQ\nnext: 1\n",
       "MIIBVgIBADANBgkqhkiG9w0BAQEFAASCAUAw", "block-secret"},
      {"echo Dk3rPassw0rd | docker login -u me --password-stdin\n", "Dk3rPassw0rd", "secret-flag"},
      {"redis-cli -h cache -a R3disS3cret ping\n", "R3disS3cret", "db-password"},
      {"The output wrapped the key: sk-ant-api03-aB3dE5fG7hJ9kL1m\nN2pQ4rS6tU8vW0xY2zA4bC6dE8\n\n",
       "N2pQ4rS6tU8vW0xY2zA4bC6dE8", "anthropic-key"},
      {"the deploy used the-known-value-42 again\n", "the-known-value-42", "known-secret"},
      // A data URI is no hiding place.
      {"x data:image/a;base64,aB3dE5fG7hJ9kL1mN2pQ4rS6tU8vW0xY end\n",
       "aB3dE5fG7hJ9kL1mN2pQ4rS6tU8vW0xY", "high-entropy"},
  };
  return v;
}

std::vector<std::string> transcript(bool withSecrets) {
  std::mt19937 rng(11);
  std::vector<std::string> entries;
  for (size_t p = 0; p < planted().size(); ++p) {
    std::string e;
    for (int k = 0; k < 6; ++k) e += ordinary()[rng() % ordinary().size()];
    if (withSecrets) e += planted()[p].text;
    for (int k = 0; k < 6; ++k) e += ordinary()[rng() % ordinary().size()];
    entries.push_back(std::move(e));
  }
  return entries;
}

Scrubber paneScrubber() { return NewScrubber({"the-known-value-42", "short"}); }

TEST(Corpus, EveryPlantedSecretIsMarkedWithItsKind) {
  const auto entries = transcript(true);
  const Scrubber s = paneScrubber();
  for (size_t i = 0; i < entries.size(); ++i) {
    const Planted& p = planted()[i];
    const std::string out = s.Scrub(CleanText(entries[i])).Text;
    EXPECT_EQ(out.find(p.secret), std::string::npos) << p.text;
    EXPECT_NE(out.find("[REDACTED: " + p.kind + "]"), std::string::npos) << p.text << "\n" << out;
  }
}

TEST(Corpus, OrdinaryTextComesBackUnchanged) {
  const Scrubber s = paneScrubber();
  for (const auto& e : transcript(false)) {
    const Scrubbed r = s.Scrub(CleanText(e));
    EXPECT_EQ(r.Text, e);
    EXPECT_TRUE(r.Redactions.empty());
  }
  for (const auto& piece : ordinary()) EXPECT_EQ(s.Scrub(piece).Text, piece);
}

}  // namespace
}  // namespace quillmoor::scrub
