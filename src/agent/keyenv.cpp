/*
 * Works out which environment variables may hold the key for an API agent, and whether it needs
 * one, from its wire format and address. The vendor's usual key names count only when the address
 * is the vendor's own; for any other address they are taken out, so that a vendor's key is not
 * offered to another host. KeyNames puts these rules together. Only names are handled here, never
 * the values of the variables.
 */
#include <string>
#include <vector>

#include "agent/availability.h"
#include "agent/url.h"
#include "base/text.h"
#include "base/utf8.h"

namespace quillmoor::agent {
namespace {

enum class Vendor { kAnthropic, kOpenAI, kGoogle };

// Case and outer spaces do not matter, and an empty or unknown wire counts as Anthropic.
Vendor vendorOf(std::string_view wire) {
  std::string w = base::ToLowerASCII(base::TrimSpace(wire));
  if (w == "gemini" || w == "google") return Vendor::kGoogle;
  if (w == "openai" || w == "openai-compatible") return Vendor::kOpenAI;
  return Vendor::kAnthropic;
}

bool containsExact(const std::vector<std::string>& list, std::string_view s) {
  for (const std::string& x : list) {
    if (x == s) return true;
  }
  return false;
}

}  // namespace

std::string_view vendorHost(std::string_view wire) {
  // The hosts each vendor's API reference gives as the base of its endpoints.
  switch (vendorOf(wire)) {
    case Vendor::kGoogle:
      return "generativelanguage.googleapis.com";
    case Vendor::kOpenAI:
      return "api.openai.com";
    case Vendor::kAnthropic:
      break;
  }
  return "api.anthropic.com";
}

std::vector<std::string> wireKeyEnv(std::string_view wire) {
  switch (vendorOf(wire)) {
    case Vendor::kGoogle:
      return {"GEMINI_API_KEY", "GOOGLE_API_KEY"};
    case Vendor::kOpenAI:
      return {"OPENAI_API_KEY"};
    case Vendor::kAnthropic:
      break;
  }
  return {"ANTHROPIC_API_KEY"};
}

bool VendorsOwn(std::string_view wire, std::string_view base_url,
                const std::vector<std::string>& /*key_env*/) {
  std::string addr = base::TrimSpace(base_url);
  // No address means the vendor's default one.
  if (addr.empty()) return true;
  auto u = parseURL(addr);
  if (!u || u->Scheme != "https") return false;
  // The whole host must be equal, so a longer name that merely contains the vendor's does not
  // pass.
  return base::utf8::EqualFold(u->Host, vendorHost(wire));
}

std::vector<std::string> OwnKeyEnv(std::string_view wire, std::string_view base_url,
                                   const std::vector<std::string>& key_env) {
  if (VendorsOwn(wire, base_url, key_env)) return key_env;
  std::vector<std::string> vendor = wireKeyEnv(wire);
  std::vector<std::string> out;
  for (const std::string& name : key_env) {
    bool theirs = false;
    for (const std::string& v : vendor) {
      if (base::utf8::EqualFold(name, v)) theirs = true;
    }
    if (!theirs) out.push_back(name);
  }
  return out;
}

bool NeedsNoKey(const Spec& spec) {
  if (spec.API.BaseURL.empty()) return false;
  auto u = parseURL(spec.API.BaseURL);
  // An address that cannot be read counts as needing a key.
  if (!u || u->Host.empty()) return false;
  return isLoopbackHost(u->Host);
}

KeyNameLists KeyNames(const Spec& spec) {
  KeyNameLists out;
  // With neither key names nor an address, even the shared name is not offered.
  if (spec.API.KeyEnv.empty() && spec.API.BaseURL.empty()) return out;
  out.Primary = OwnKeyEnv(spec.API.Wire, spec.API.BaseURL, spec.API.KeyEnv);
  if (VendorsOwn(spec.API.Wire, spec.API.BaseURL, spec.API.KeyEnv)) {
    for (std::string& v : wireKeyEnv(spec.API.Wire)) {
      // The user's names stay in front: a google agent listing only GOOGLE_API_KEY gets that
      // first, then GEMINI_API_KEY.
      if (!containsExact(out.Primary, v)) out.Primary.push_back(std::move(v));
    }
  }
  if (!containsExact(out.Primary, kSharedKeyEnv)) out.Fallback.emplace_back(kSharedKeyEnv);
  return out;
}

}  // namespace quillmoor::agent
