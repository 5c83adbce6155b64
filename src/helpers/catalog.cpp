#include "helpers/catalog.h"

#include <fmt/format.h>

#include "selfupdate/source.h"

namespace quillmoor::helpers {

int64_t Entry::maxArchive() const { return MaxArchive > 0 ? MaxArchive : kDefaultMaxArchive; }
int64_t Entry::maxUnpacked() const { return MaxUnpacked > 0 ? MaxUnpacked : kDefaultMaxUnpacked; }
int Entry::maxFiles() const { return MaxFiles > 0 ? MaxFiles : kDefaultMaxFiles; }

std::string Entry::ArchiveName(std::string_view version, std::string_view os,
                               std::string_view arch) const {
  return fmt::format("{}_v{}_{}_{}{}", ID, version, os, arch, os == "windows" ? ".zip" : ".tar.gz");
}

std::string Entry::BinaryName(std::string_view os) const {
  return os == "windows" ? Binary + ".exe" : Binary;
}

namespace {

std::string siteBase() {
  std::string site = selfupdate::CurrentSource().site;
  while (!site.empty() && site.back() == '/') site.pop_back();
  return site;
}

const std::shared_ptr<const re2::RE2>& tarnBanner() {
  static const auto re =
      std::make_shared<const re2::RE2>(R"(^tarn \S+ at http://localhost:(\d{1,5})/$)");
  return re;
}

}  // namespace

std::vector<Entry> Catalogue() {
  Entry tarn;
  tarn.ID = "tarn";
  tarn.Name = "tarn";
  tarn.Summary =
      "Reads agent session transcripts and shows what they did, in a page on your own machine.";
  tarn.Source = siteBase() + "/tarn";
  tarn.Binary = "tarn";
  tarn.MinVersion = "0.1.0";
  tarn.Args = {"serve", "--host", "127.0.0.1", "--port", "{port}"};
  tarn.Env = {{"PORT", "{port}"},
              {"HOST", "{host}"},
              {"DATA_DIR", "{data_dir}"},
              {"ALLOWED_HOSTS", "{allowed_hosts}"},
              {"LOG_FILE", "-"}};
  tarn.Banner = tarnBanner();
  tarn.Ready = "/readyz";
  tarn.Health = "/healthz";
  tarn.UIPath = "/";
  tarn.Allows = {
      "Runs as your user, with whatever access that gives it",
      "Listens on 127.0.0.1 only, on a port Quillmoor picks",
      "Reads and writes its own data folder",
      "May contact whatever AI service you configure in its own settings",
      "Is given your HTTP_PROXY, HTTPS_PROXY and NO_PROXY settings as they are, which can carry a "
      "username and password"};
  return {std::move(tarn)};
}

std::pair<Entry, bool> Lookup(std::string_view id) {
  for (Entry& e : Catalogue()) {
    if (e.ID == id) return {std::move(e), true};
  }
  return {Entry{}, false};
}

bool validID(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  if (id[0] < 'a' || id[0] > 'z') return false;
  for (char c : id.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace quillmoor::helpers
