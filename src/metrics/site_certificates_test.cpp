/*
 * Runs the collector against real files in temporary folders, with certificates made by the
 * openssl command, and checks what its scans report. One test covers how a site file's certificate
 * path and the state of both files decide the kind, readability, domain and dates. The other scans
 * three times with the same collector, whose cache and read counters carry over, and uses the
 * counters to tell cached entries from fresh reads.
 */
#include "metrics/site_certificates.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include "support/e2e.h"

namespace ingress {
namespace {

using test::commandOutput;
using test::readText;
using test::TempDir;
using test::writeText;

std::string fixture(const std::string& name) {
  return readText(std::string(INGRESS_FIXTURES_DIR) + "/" + name);
}

// The lengths 6 and 5 are those of the two placeholders, and only the first occurrence of each is
// replaced. A fixture without one makes replace() throw, since find() then returns npos. The
// ".key" suffix matches what makeCertificate writes.
std::string tlsSite(const std::string& cert) {
  std::string text = fixture("site_tls.conf");
  text.replace(text.find("@CERT@"), 6, cert);
  text.replace(text.find("@KEY@"), 5, cert + ".key");
  return text;
}

// A self-signed certificate valid for `days` days, as PEM, at `path`.
void makeCertificate(const std::string& path, int days) {
  commandOutput(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=t "
      "-days " +
      std::to_string(days) + " -keyout " + path + ".key -out " + path + " 2>/dev/null");
}

class SiteCertificates : public ::testing::Test {
 protected:
  SiteCertificates()
      : collector_({.configDir = sites_.path(),
                    .letsEncryptLiveDir = live_.path() + "/",
                    .selfSignedDir = selfSigned_.path()}) {}

  // The result refers into `all`, so the vector must outlive it. A missing app records a failure
  // but lets the test go on with a default entry, static so that the reference stays valid.
  const SiteCertificate& find(const std::vector<SiteCertificate>& all, const std::string& app) {
    for (const SiteCertificate& s : all) {
      if (s.app == app) return s;
    }
    static const SiteCertificate kMissing;
    ADD_FAILURE() << "no site " << app;
    return kMissing;
  }

  // The folders must stay declared before collector_: members are built in this order, and its
  // settings take their paths.
  TempDir sites_, live_, selfSigned_;
  SiteCertificateCollector collector_;
};

TEST_F(SiteCertificates, EachSiteFileShowsItsCertificateKindAndDates) {
  std::filesystem::create_directories(live_ / "le.test");
  makeCertificate(live_ / "le.test/fullchain.pem", 90);
  makeCertificate(selfSigned_ / "ss.test.crt", 365);
  // The kind comes from the path alone, so this site still counts as self-signed; only its dates
  // fail to parse.
  writeText(selfSigned_ / "bad.test.crt", "-----BEGIN CERTIFICATE-----\nnot base64\n");
  writeText(sites_ / "le.conf", tlsSite(live_ / "le.test/fullchain.pem"));
  writeText(sites_ / "ss.conf", tlsSite(selfSigned_ / "ss.test.crt"));
  writeText(sites_ / "plain.conf", fixture("site_plain.conf"));
  writeText(sites_ / "bad.conf", tlsSite(selfSigned_ / "bad.test.crt"));
  writeText(sites_ / "gone.conf", tlsSite(selfSigned_ / "gone.test.crt"));
  writeText(sites_ / "elsewhere.conf", tlsSite(sites_ / "nothing-here.pem"));
  writeText(sites_ / "locked.conf", "server_name x;", 0);
  // Not site files: a temporary file of an atomic write, another suffix, a folder.
  writeText(sites_ / ".le.conf.tmp.conf", "x");
  writeText(sites_ / "notes.txt", "x");
  // The name passes the site file filter, so the folder does get an entry, "dir"; it ends as
  // kUnknown because only regular files are read.
  std::filesystem::create_directories(sites_ / "dir.conf");

  const auto all = collector_.scan();
  std::vector<std::string> apps;
  apps.reserve(all.size());
  for (const auto& s : all) apps.push_back(s.app);
  const bool root = ::geteuid() == 0;  // root reads a file of mode 0
  EXPECT_EQ(apps, (std::vector<std::string>{"bad", "dir", "elsewhere", "gone", "le", "locked",
                                            "plain", "ss"}));

  const std::time_t now = std::time(nullptr);
  struct Want {
    std::string app;
    CertificateKind kind;
    bool readable;
    int days;  // the validity period, when readable
  } wants[] = {
      {"le", CertificateKind::kLetsEncrypt, true, 90},
      {"ss", CertificateKind::kSelfSigned, true, 365},
      {"plain", CertificateKind::kNone, true, 0},
      {"bad", CertificateKind::kSelfSigned, false, 0},
      {"gone", CertificateKind::kSelfSigned, false, 0},
      {"elsewhere", CertificateKind::kOther, false, 0},
      {"dir", CertificateKind::kUnknown, false, 0},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.app);
    const SiteCertificate& s = find(all, w.app);
    EXPECT_EQ(s.kind, w.kind);
    EXPECT_EQ(s.readable, w.readable);
    if (w.kind != CertificateKind::kUnknown) {
      EXPECT_EQ(s.domain, "example.com");
    }
    if (w.days == 0) continue;
    // For 90 days the difference must be exactly 7776000 seconds.
    EXPECT_EQ(s.dates.notAfter - s.dates.notBefore, w.days * 86400LL);
    EXPECT_LE(std::llabs(s.dates.notBefore - now), 60);
  }
  EXPECT_EQ(find(all, "locked").kind, root ? CertificateKind::kNone : CertificateKind::kUnknown);
}

TEST_F(SiteCertificates, FilesAreReadAgainOnlyWhenTheyChange) {
  makeCertificate(selfSigned_ / "a.test.crt", 30);
  writeText(sites_ / "a.conf", tlsSite(selfSigned_ / "a.test.crt"));
  writeText(sites_ / "b.conf", tlsSite(selfSigned_ / "a.test.crt"));  // the same pair
  writeText(sites_ / "c.conf", tlsSite(selfSigned_ / "broken.crt"));
  writeText(selfSigned_ / "broken.crt", "garbage");

  auto first = collector_.scan();
  // Three site files, but two certificates: b.conf finds a.test.crt already among this scan's
  // entries, and broken.crt is the second read.
  EXPECT_EQ(collector_.siteFileReads(), 3u);
  EXPECT_EQ(collector_.certificateReads(), 2u);

  // Unchanged files, the unparsable one included, are not read again.
  auto second = collector_.scan();
  EXPECT_EQ(collector_.siteFileReads(), 3u);
  EXPECT_EQ(collector_.certificateReads(), 2u);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0].dates.notAfter, first[0].dates.notAfter);

  // A renewal writes a new file in its place (certbot: a new archive file behind the link).
  makeCertificate(selfSigned_ / "new.crt", 60);
  // The rename puts another inode at the same path, so the cached key no longer matches.
  std::filesystem::rename(selfSigned_ / "new.crt", selfSigned_ / "a.test.crt");
  // A site rewritten in place, now on another certificate.
  writeText(sites_ / "c.conf", tlsSite(selfSigned_ / "a.test.crt"));
  std::filesystem::remove(sites_ / "b.conf");
  auto third = collector_.scan();
  // Only c.conf is read again, 3 + 1. The renewed a.test.crt is read once for a.conf and shared
  // with c.conf, 2 + 1.
  EXPECT_EQ(collector_.siteFileReads(), 4u);
  EXPECT_EQ(collector_.certificateReads(), 3u);
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(third[0].dates.notAfter - third[0].dates.notBefore, 60 * 86400LL);
  EXPECT_TRUE(third[1].readable);
  EXPECT_EQ(third[1].dates.notAfter, third[0].dates.notAfter);
}

}  // namespace
}  // namespace ingress
