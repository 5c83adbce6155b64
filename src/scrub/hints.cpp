// The pre-pass over a view: one walk over its bytes notes, line by line, which
// of the words that the detectors' findings cannot do without occur there, so
// that a detector whose matches never cross a line break reads only the lines
// that could give it a finding instead of the whole text.
#include <array>
#include <cstring>

#include "scrub/ascii.h"
#include "scrub/detect.h"

namespace quillmoor::scrub {
namespace {

struct hintWord {
  std::string_view text;  // lower case; the scan folds ASCII letters
  uint32_t cls;
};

// Every strict secret name holds one of the first seven (an API, access or
// private key holds "key", credentials "cred", passwords and passwd "pass"
// and pwd "pw"), and so does every word of the scrubber's gate.
constexpr std::array kHintWords = {
    hintWord{"pass", Hints::kSecretWords},
    hintWord{"pw", Hints::kSecretWords},
    hintWord{"secret", Hints::kSecretWords},
    hintWord{"token", Hints::kSecretWords},
    hintWord{"key", Hints::kSecretWords},
    hintWord{"auth", Hints::kSecretWords},
    hintWord{"cred", Hints::kSecretWords},
    hintWord{"cookie", Hints::kCookie},
    hintWord{"sk_", Hints::kVendor},
    hintWord{"shp", Hints::kVendor},
    hintWord{"dop_v1_", Hints::kVendor},
    hintWord{"id_", Hints::kKeyFile},
    hintWord{".pem", Hints::kKeyFile},
    hintWord{".key", Hints::kKeyFile},
    hintWord{".p12", Hints::kKeyFile},
    hintWord{".pfx", Hints::kKeyFile},
    hintWord{".jks", Hints::kKeyFile},
    hintWord{"://", Hints::kScheme},
    hintWord{"export", Hints::kExport},
    hintWord{"setx", Hints::kExport},
    hintWord{"name:", Hints::kName},
    hintWord{"env", Hints::kEnvRead},
    hintWord{"<%", Hints::kEnvRead},
    hintWord{"len", Hints::kEnvRead},
    // The programs of the command-line detector, each by a part that every
    // spelling of its name holds.
    hintWord{"mysql", Hints::kProgram},
    hintWord{"mariadb", Hints::kProgram},
    hintWord{"sshpass", Hints::kProgram},
    hintWord{"redis", Hints::kProgram},
    hintWord{"curl", Hints::kProgram},
    hintWord{"htpasswd", Hints::kProgram},
    hintWord{"docker", Hints::kProgram},
    hintWord{"podman", Hints::kProgram},
    hintWord{"helm", Hints::kProgram},
    hintWord{"vault", Hints::kProgram},
    hintWord{"az", Hints::kProgram},
    hintWord{"doctl", Hints::kProgram},
    hintWord{"zip", Hints::kProgram},
    hintWord{"gpg", Hints::kProgram},
    hintWord{"7z", Hints::kProgram},
    hintWord{"aws", Hints::kProgram},
    hintWord{"http", Hints::kProgram},
    hintWord{"xh", Hints::kProgram},
    hintWord{"authorization", Hints::kAuthHeader},
    hintWord{"string", Hints::kGoType},
    hintWord{"byte", Hints::kGoType},
    hintWord{"map[", Hints::kGoType},
    hintWord{"pass=", Hints::kForm},
    hintWord{"pw=", Hints::kForm},
};

constexpr unsigned char foldHint(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// For each pair of bytes as they stand in a text (either case of a letter),
// 1 + the index of the list of words that begin with it, or 0.
struct hintTable {
  std::array<uint8_t, 65536> bucket{};
  std::vector<std::vector<uint8_t>> lists;
  // For each list, the folded bytes that may follow its pair: most common
  // pairs of prose ("re", "en", "to") stop here.
  std::vector<std::array<uint64_t, 4>> third;
  // The class of a single byte: "@", and every byte outside ASCII, which
  // stands for every class (a name with hidden characters in it is still
  // a secret name).
  std::array<uint32_t, 256> byteClass{};

  hintTable() {
    std::array<uint8_t, 65536> folded{};
    for (size_t id = 0; id < kHintWords.size(); ++id) {
      std::string_view t = kHintWords[id].text;
      const unsigned k = (static_cast<unsigned char>(t[0]) << 8) | static_cast<unsigned char>(t[1]);
      if (folded[k] == 0) {
        lists.emplace_back();
        third.emplace_back();
        folded[k] = static_cast<uint8_t>(lists.size());
      }
      lists[folded[k] - 1].push_back(static_cast<uint8_t>(id));
      auto& next = third[folded[k] - 1];
      if (t.size() == 2) {
        next.fill(~uint64_t{0});
      } else {
        const auto c = static_cast<unsigned char>(t[2]);
        for (unsigned char v : {c, static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c)})
          next[v >> 6] |= uint64_t{1} << (v & 63);
      }
    }
    for (unsigned a = 0; a < 256; ++a) {
      for (unsigned b = 0; b < 256; ++b) {
        const unsigned k = (foldHint(static_cast<unsigned char>(a)) << 8) |
                           foldHint(static_cast<unsigned char>(b));
        bucket[(a << 8) | b] = folded[k];
      }
    }
    byteClass['@'] = Hints::kAt;
    byteClass['='] = Hints::kEquals;
    byteClass[':'] = Hints::kColon;
    byteClass['|'] = byteClass['>'] = Hints::kBlockSign;
    byteClass['"'] = byteClass['\''] = byteClass['`'] = Hints::kQuote;
    byteClass['-'] = Hints::kDash;
    for (unsigned c = 0x80; c < 256; ++c) byteClass[c] = Hints::kAll;
  }
};

const hintTable& hintTab() {
  static const hintTable t;
  return t;
}

bool hintAt(std::string_view text, size_t i, std::string_view w) {
  if (text.size() - i < w.size()) return false;
  for (size_t j = 2; j < w.size(); ++j) {
    if (foldHint(static_cast<unsigned char>(text[i + j])) != static_cast<unsigned char>(w[j]))
      return false;
  }
  return true;
}

}  // namespace

Hints::Hints(std::string_view text) {
  const hintTable& t = hintTab();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  if (n == 0) return;
  size_t lineStart = 0;
  while (lineStart <= n) {
    const void* nl = std::memchr(p + lineStart, '\n', n - lineStart);
    const size_t lineEnd =
        nl == nullptr ? n : static_cast<size_t>(static_cast<const unsigned char*>(nl) - p);
    uint32_t mask = 0;
    for (size_t i = lineStart; i < lineEnd; ++i) {
      const unsigned char c = p[i];
      mask |= t.byteClass[c];
      if (i + 1 >= n) break;  // no word is one byte long
      const uint8_t b = t.bucket[(static_cast<unsigned>(c) << 8) | p[i + 1]];
      if (b == 0) continue;
      const unsigned char c3 = i + 2 < n ? p[i + 2] : 0;
      if (((t.third[b - 1][c3 >> 6] >> (c3 & 63)) & 1) == 0) continue;
      for (uint8_t id : t.lists[b - 1]) {
        if (hintAt(text, i, kHintWords[id].text)) mask |= kHintWords[id].cls;
      }
    }
    if (mask != 0) hot_.push_back(hotLine{lineStart, lineEnd, mask});
    any_ |= mask;
    lineStart = lineEnd + 1;
  }
}

std::vector<range> Hints::windows(std::string_view text, const Hints* h, uint32_t mask,
                                  size_t before, size_t linesAfter, uint32_t need) {
  std::vector<range> out;
  if (h == nullptr) {
    out.push_back(range{0, text.size()});
    return out;
  }
  if ((h->any_ & mask) == 0 || (h->any_ & need) == 0) return out;
  for (const hotLine& l : h->hot_) {
    if ((l.mask & mask) == 0 || (l.mask & need) == 0) continue;
    const size_t a = l.start > before ? l.start - before : 0;
    size_t b = l.end;
    for (size_t k = 0; k < linesAfter && b < text.size(); ++k) {
      const void* nl = std::memchr(text.data() + b + 1, '\n', text.size() - b - 1);
      b = nl == nullptr ? text.size()
                        : static_cast<size_t>(static_cast<const char*>(nl) - text.data());
    }
    // Lines next to each other are read as one stretch, as the whole text
    // would be read there.
    if (!out.empty() && a <= out.back().end + 1) {
      out.back().end = std::max(out.back().end, b);
    } else {
      out.push_back(range{a, b});
    }
  }
  return out;
}

}  // namespace quillmoor::scrub
