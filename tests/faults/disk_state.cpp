/*
 * Captures a folder tree as a map keyed by relative path, lays such a map back down on disk, and
 * checks a PEM key and certificate against a host name. The kind, content and permission bits that
 * the reader stores are what the writer recreates, so one captured state can be restored many
 * times. The pair check works on text alone and touches no file.
 */
#include "faults/disk_state.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "support/e2e.h"

namespace ingress::test {
namespace fs = std::filesystem;

// A root that cannot be opened sets ec, so the loop never runs and the result is an empty map.
DiskState readDiskState(const std::string& root) {
  DiskState state;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string path = it->path().string();
    const std::string relative = fs::relative(it->path(), root).string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    DiskEntry entry;
    // Drops the file type bits but keeps setuid, setgid and sticky: 0100640 becomes 0640.
    entry.mode = st.st_mode & 07777;
    if (S_ISLNK(st.st_mode)) {
      entry.kind = DiskEntry::Kind::kLink;
      entry.content = fs::read_symlink(it->path(), ec).string();
    } else if (S_ISDIR(st.st_mode)) {
      entry.kind = DiskEntry::Kind::kFolder;
    } else {
      entry.content = readText(path);
    }
    state[relative] = entry;
  }
  return state;
}

void writeDiskState(const std::string& root, const DiskState& state) {
  for (const auto& e : fs::directory_iterator(root)) fs::remove_all(e.path());
  // A folder comes before what it holds in the map's order.
  for (const auto& [relative, entry] : state) {
    const std::string path = root + "/" + relative;
    switch (entry.kind) {
      case DiskEntry::Kind::kFolder: fs::create_directory(path); break;
      case DiskEntry::Kind::kLink: fs::create_symlink(entry.content, path); break;
      case DiskEntry::Kind::kFile: writeText(path, entry.content, entry.mode); break;
    }
    // chmod follows links, so on a link it would change the target; for the others it sets the
    // exact mode, which the umask may have narrowed at creation.
    if (entry.kind != DiskEntry::Kind::kLink) ::chmod(path.c_str(), entry.mode);
  }
}

std::optional<DiskEntry> entryAt(const DiskState& state, const std::string& path) {
  const auto it = state.find(path);
  if (it == state.end()) return std::nullopt;
  return it->second;
}

std::string pairProblem(const std::string& keyPEM, const std::string& certPEM,
                        const std::string& name) {
  const auto pem = [](const std::string& text) {
    // The BIO reads the string in place, so the string must outlive it.
    return std::unique_ptr<BIO, decltype(&BIO_free)>(
        BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  };
  const auto certBIO = pem(certPEM);
  const std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(certBIO.get(), nullptr, nullptr, nullptr), X509_free);
  const auto keyBIO = pem(keyPEM);
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(keyBIO.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  // A failed parse leaves entries in the thread's OpenSSL error queue, where later calls could
  // take them for their own.
  ERR_clear_error();
  if (!cert) return "the certificate does not parse (" + std::to_string(certPEM.size()) + " bytes)";
  if (!key) return "the key does not parse (" + std::to_string(keyPEM.size()) + " bytes)";
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return "the key does not belong to the certificate";
  }
  // Only 1 is a match; 0 (no match) and negative results (errors) both end here.
  if (X509_check_host(cert.get(), name.data(), name.size(), 0, nullptr) != 1) {
    return "the certificate does not name " + name;
  }
  return "";
}

}  // namespace ingress::test
