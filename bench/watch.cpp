/*
 * Lays out a tree of site configurations that share one self-signed pair, then times a certificate
 * watch over it. measureWatch writes the files first and times one scan by itself as the first
 * look. It then alternates further scans with plain stat calls over the same files, and last times
 * the check of single pairs. A scan that finds the wrong number of sites, or a pair reported as
 * bad, throws, so no figures come back for such a run.
 */
#include "watch.h"

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "cert/certificate_watch.h"
#include "latency.h"
#include "pki.h"

namespace ingress::bench {
namespace {

namespace fs = std::filesystem;

void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The resident set of this process, KiB.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

std::string measureWatch(const std::string& dir, int sites, int count) {
  const std::string sitesDir = dir + "/sites";
  const std::string le = dir + "/le";
  fs::create_directories(sitesDir);
  fs::create_directories(dir + "/certs");
  // One pair serves every site, so the setup issues a certificate once however many sites are
  // asked for.
  const testpki::Issued pair = testpki::selfSigned({.commonName = "bench.example.test"});
  std::vector<std::string> paths;
  for (int i = 0; i < sites; ++i) {
    const std::string name = "site" + std::to_string(i) + ".example.test";
    const std::string archive = le + "/archive/" + name;
    const std::string live = le + "/live/" + name;
    fs::create_directories(archive);
    fs::create_directories(live);
    write(archive + "/fullchain1.pem", pair.certPEM);
    write(archive + "/privkey1.pem", pair.keyPEM);
    // The target is relative to the folder that holds the link: from le/live/site0.example.test,
    // ../../archive leads to le/archive.
    fs::create_symlink("../../archive/" + name + "/fullchain1.pem", live + "/fullchain.pem");
    fs::create_symlink("../../archive/" + name + "/privkey1.pem", live + "/privkey.pem");
    write(sitesDir + "/app-" + std::to_string(i) + ".conf",
          "server {\n    listen 80;\n    server_name " + name +
              ";\n    return 301 https://$host$request_uri;\n}\n\nserver {\n  listen 443 ssl "
              "http2;\n  server_name " +
              name + ";\n  ssl_certificate " + live + "/fullchain.pem;\n  ssl_certificate_key " +
              live + "/privkey.pem;\n}\n");
    paths.push_back(live + "/fullchain.pem");
    paths.push_back(live + "/privkey.pem");
  }

  RealHost host;
  CertificateWatch watch(
      host, {.configDir = sitesDir, .letsEncryptDir = le, .selfSignedDir = dir + "/certs"});
  // Read after the setup and again after the first scan, so memory taken by building the tree is
  // in both readings and drops out of the difference.
  const long before = residentKiB();
  auto start = std::chrono::steady_clock::now();
  CertificateScan scan = watch.scan();
  const double firstMs = millisSince(start);
  const long after = residentKiB();
  // A scan that missed sites would have done less work and made the timings look better than they
  // are.
  if (scan.sites.size() != static_cast<std::size_t>(sites)) {
    throw std::runtime_error("the watch found " + std::to_string(scan.sites.size()) + " sites");
  }

  // The bare work of a look: the folder listed, every site file and every path stat'ed.
  const auto bare = [&] {
    // Counts the stat calls that succeed. In a fresh folder with 2 sites that is 2 files plus the
    // . and .. entries, then 4 certificate and key paths, 8 in all.
    std::size_t n = 0;
    DIR* d = ::opendir(sitesDir.c_str());
    while (const dirent* e = ::readdir(d)) {
      struct stat st;
      n += ::stat((sitesDir + "/" + e->d_name).c_str(), &st) == 0;
    }
    ::closedir(d);
    for (const std::string& p : paths) {
      struct stat st;
      // stat follows symbolic links, so this reaches the archived file behind each live name.
      n += ::stat(p.c_str(), &st) == 0;
    }
    return n;
  };
  std::vector<double> looks, stats;
  for (int i = 0; i < count; ++i) {
    start = std::chrono::steady_clock::now();
    // The newest scan is kept, because the pair checks further down take their sites from it.
    scan = watch.scan();
    looks.push_back(millisSince(start));
    start = std::chrono::steady_clock::now();
    if (bare() == 0) throw std::runtime_error("nothing to stat");
    stats.push_back(millisSince(start));
  }

  // A renewal seen: the changed pair read and checked (the certificate parsed, the key matched).
  std::vector<double> checks;
  // Each round takes another site, so no entry is checked twice; 10 sites with a count of 50 give
  // 10 samples.
  for (int i = 0; i < count && i < sites; ++i) {
    start = std::chrono::steady_clock::now();
    if (!watch.problem(scan.sites[i], scan).empty()) throw std::runtime_error("a bad pair");
    checks.push_back(millisSince(start));
  }

  std::ostringstream out;
  // paths holds two links per site and the sum adds each site's configuration file: 100 sites give
  // 200 + 100 = 300.
  out << "watch_sites=" << sites << "\nwatch_paths=" << paths.size() + sites
      << "\nwatch_first_ms=" << firstMs << "\n"
      << formatSummary("watch_look", summarize(looks))
      << formatSummary("watch_stat", summarize(stats))
      << formatSummary("watch_check", summarize(checks)) << "watch_memory_kib=" << after - before
      << "\n";
  return out.str();
}

}  // namespace ingress::bench
