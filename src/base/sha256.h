// SHA-256 for identifiers and fingerprints: fed in pieces, read as lower-case
// hexadecimal digits.
//
//   base::Sha256 h;
//   h.Update(a);
//   h.Update(b);
//   std::string id = h.Hex().substr(0, 16);
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace quillmoor::base {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  // The digest of everything fed so far, as 64 lower-case hexadecimal digits.
  // Ends the hash: call it once.
  std::string Hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The digest of one text.
std::string Sha256Hex(std::string_view data);

}  // namespace quillmoor::base
