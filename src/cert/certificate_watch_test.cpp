// The watch on the machine's own disk: certbot's layout of links, a self-signed pair, site
// files of every kind.
#include "cert/certificate_watch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pki.h"
#include "support/e2e.h"

namespace ingress {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeText;

std::string siteFile(const std::string& domain, const std::string& cert, const std::string& key) {
  return "server {\n  listen 443 ssl http2;\n  server_name " + domain + ";\n  ssl_certificate " +
         cert + ";\n  ssl_certificate_key " + key + ";\n}\n";
}

// Points the link `at` at `target` in one step, as certbot moves its live links.
void relink(const std::string& target, const std::string& at) {
  // The rename replaces a link already at `at`, which create_symlink would refuse to do. A
  // relative target is stored as it stands and resolved from the link's own folder, so
  // "../../archive/a.test/..." works from live/a.test.
  fs::create_symlink(target, at + ".new");
  fs::rename(at + ".new", at);
}

// One story told in steps on a single watch: its caches carry over from step to step, so each
// change must be noticed against what was remembered before it.
TEST(CertificateWatch, ReadsThePairsTheSitesNameAndSeesEveryChange) {
  TempDir tmp;
  const std::string le = tmp / "le";
  const std::string certs = tmp / "certs";
  const std::string sites = tmp / "sites";
  for (const std::string& dir : {le + "/live/a.test", le + "/archive/a.test", certs, sites}) {
    fs::create_directories(dir);
  }
  const auto a1 = testpki::selfSigned({.commonName = "a.test"});
  writeText(le + "/archive/a.test/fullchain1.pem", a1.certPEM);
  writeText(le + "/archive/a.test/privkey1.pem", a1.keyPEM, 0600);
  const std::string aCert = le + "/live/a.test/fullchain.pem";
  const std::string aKey = le + "/live/a.test/privkey.pem";
  relink("../../archive/a.test/fullchain1.pem", aCert);
  relink("../../archive/a.test/privkey1.pem", aKey);
  const auto b = testpki::selfSigned({.commonName = "b.test"});
  writeText(certs + "/b.test.crt", b.certPEM);
  writeText(certs + "/b.test.key", b.keyPEM, 0600);
  writeText(sites + "/a.conf", siteFile("a.test", aCert, aKey));
  writeText(sites + "/b.conf", siteFile("b.test", certs + "/b.test.crt", certs + "/b.test.key"));
  writeText(sites + "/plain.conf", "server {\n    listen 80;\n    server_name p.test;\n}\n");
  // These paths lie outside both folders and need not exist. The site is still listed, but its
  // readings are errors.
  writeText(sites + "/other.conf", siteFile("o.test", "/srv/o.pem", "/srv/o.key"));
  // A hidden temporary name that does not end in ".conf"; it must not turn up as a site although
  // its content is valid.
  writeText(sites + "/.a.conf.tmp-abc123", siteFile("t.test", aCert, aKey));
  // A linked site file counts as a site of its own, with its app name taken from the link and not
  // from a.conf.
  fs::create_symlink(sites + "/a.conf", sites + "/kept-as-link.conf");

  RealHost host;
  CertificateWatch watch(host, {.configDir = sites, .letsEncryptDir = le, .selfSignedDir = certs});
  const CertificateScan first = watch.scan();
  const WatchedSite siteA{"a", "a.test", aCert, aKey};
  const WatchedSite siteB{"b", "b.test", certs + "/b.test.crt", certs + "/b.test.key"};
  const WatchedSite other{"other", "o.test", "/srv/o.pem", "/srv/o.key"};
  EXPECT_EQ(first.sites, (std::vector<WatchedSite>{
                             siteA, siteB, {"kept-as-link", "a.test", aCert, aKey}, other}));
  EXPECT_EQ(watch.problem(siteA, first), "");
  EXPECT_EQ(watch.problem(siteB, first), "");
  EXPECT_EQ(watch.problem(other, first), "/srv/o.pem lies outside " + le + "/live and " + certs);
  // Nothing was touched in between, so the readings must be equal; otherwise every pair would be
  // checked again after each scan.
  EXPECT_EQ(watch.scan().files, first.files);

  // certbot renews: a new pair in the archive, the links moved to it.
  const auto a2 = testpki::selfSigned({.commonName = "a.test"});
  writeText(le + "/archive/a.test/fullchain2.pem", a2.certPEM);
  writeText(le + "/archive/a.test/privkey2.pem", a2.keyPEM, 0600);
  relink("../../archive/a.test/fullchain2.pem", aCert);
  // Only the certificate link has moved, a state that a renewal passes through. The names still
  // match, but the new certificate has a different key.
  const CertificateScan halfway = watch.scan();
  EXPECT_NE(halfway.files.at(aCert), first.files.at(aCert));
  // The key's reading is unchanged, so the certificate's alone has to trigger the new check below.
  EXPECT_EQ(halfway.files.at(aKey), first.files.at(aKey));
  EXPECT_EQ(watch.problem(siteA, halfway),
            aKey + ": the private key does not belong to the certificate");
  relink("../../archive/a.test/privkey2.pem", aKey);
  // The mismatch was remembered with the old key reading; the moved key link changes that reading,
  // and the stored problem gives way to a new check.
  EXPECT_EQ(watch.problem(siteA, watch.scan()), "");

  // A self-signed certificate rewritten in place; then one that is no certificate.
  writeText(certs + "/b.test.crt", b.certPEM + "\n");
  // The extra newline leaves the certificate the same but makes the file one byte longer, so the
  // reading differs without any link having moved.
  const CertificateScan rewritten = watch.scan();
  EXPECT_NE(rewritten.files.at(siteB.certificate), first.files.at(siteB.certificate));
  writeText(certs + "/b.test.crt", "-----BEGIN CERTIFICATE-----\nnot one\n");
  // The text has a BEGIN line but no END line. The key is still good, yet the certificate is
  // parsed first and decides the message.
  EXPECT_EQ(watch.problem(siteB, watch.scan()),
            siteB.certificate + ": not a certificate (no PEM certificate)");

  // A live link that leads out of certbot's folder.
  writeText(tmp / "planted.pem", a2.certPEM);
  // From le/live/a.test the three steps up pass live and le and end in the temporary folder,
  // beside le. The planted certificate is a2's and matches the current key, so only its place can
  // be the reason for the refusal.
  relink("../../../planted.pem", aCert);
  EXPECT_EQ(watch.problem(siteA, watch.scan()),
            aCert + ": leads to " + tmp / "planted.pem" + ", outside " + le);
}

}  // namespace
}  // namespace ingress
