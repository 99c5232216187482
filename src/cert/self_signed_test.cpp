/*
 * Checks the openssl configuration text, the expiry arithmetic and whole certificate runs. The
 * first two are compared with literal expected values. Most runs go through a RealHost in a
 * TempDir, so openssl itself makes the key and certificate, and inspect parses them with the
 * OpenSSL library instead of relying on the returned result. A failing openssl is scripted on a
 * RecordingHost, which lists the calls made, so that their order can be compared as well.
 */
#include "cert/self_signed.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.h"
#include "support/log_capture.h"
#include "support/recording_host.h"

namespace ingress {
namespace {

using test::fileMode;
using test::pathExists;
using test::readText;
using test::TempDir;
using test::writeText;

// A success comes out as "<ok>", so a run that should have failed shows up as an ordinary text
// mismatch.
std::string errorText(const Result<Timestamp>& r) { return r ? "<ok>" : r.error().message(); }

// Unique names with their random part shown as XXXXXX.
std::string masked(const std::string& text) {
  // Twenty letters or digits must follow the prefix, so a name with a shorter random part stays
  // unmasked and fails the comparison. The prefix is kept through $1: ".tamrel-tmp-" and its
  // twenty characters become ".tamrel-tmp-XXXXXX".
  static const std::regex kUnique(R"((\.tamrel-tmp-|\.tamrel-openssl-)[A-Za-z0-9]{20})");
  return std::regex_replace(text, kUnique, "$1XXXXXX");
}

// The names in `dir`, sorted: what a run left behind.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  // Names that start with a dot are listed too, so a leftover private folder or temporary file
  // shows up. The iterator promises no order, hence the sort before callers compare with a literal
  // list.
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

struct PEMPair {
  std::string commonName;
  std::vector<std::string> dnsNames;
  bool keyMatches = false;
};

// What the certificate at `certPath` says, and whether the key at `keyPath` belongs to it.
PEMPair inspect(const std::string& certPath, const std::string& keyPath) {
  PEMPair out;
  const std::string certPEM = readText(certPath);
  const std::string keyPEM = readText(keyPath);
  // The BIO reads the string's own bytes without copying them, so certPEM and keyPEM must outlive
  // both BIOs.
  BIO* certBio = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
  BIO* keyBio = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  if (cert != nullptr) {
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    out.commonName = cn;
    // The decoded list is a new object that has to be freed here. It is null when the certificate
    // has no alternative names, which the loop condition and GENERAL_NAMES_free both accept.
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
      if (name->type != GEN_DNS) continue;
      const ASN1_IA5STRING* dns = name->d.dNSName;
      out.dnsNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                ASN1_STRING_length(dns));
    }
    GENERAL_NAMES_free(names);
    out.keyMatches = key != nullptr && X509_check_private_key(cert, key) == 1;
  }
  EVP_PKEY_free(key);
  X509_free(cert);
  BIO_free(keyBio);
  BIO_free(certBio);
  return out;
}

NodeSettings configWithCertDir(const std::string& dir) {
  NodeSettings cfg;
  cfg.certDir = dir;
  return cfg;
}

TEST(SelfSignedOpenSSLConfigTest, ByteForByte) {
  EXPECT_EQ(selfSignedOpenSSLConfig({"shop.test", "api.shop.test"}),
            "[req]\n"
            "default_bits = 2048\n"
            "prompt = no\n"
            "distinguished_name = dn\n"
            "x509_extensions = v3_req\n"
            "[dn]\n"
            "CN = shop.test\n"
            "[v3_req]\n"
            "subjectAltName = @alt_names\n"
            "[alt_names]\n"
            "DNS.1 = shop.test\n"
            "DNS.2 = api.shop.test\n");
  const std::string one = selfSignedOpenSSLConfig({"*.a.test"});
  // The lines up to "[dn]" take 92 bytes and "CN = " takes 5, so the name starts at byte 97. The
  // substring therefore starts at 92 and runs 14 bytes: 5 for "CN = ", 8 for the name and 1 for
  // the line end.
  EXPECT_EQ(one.substr(97 - 5, 5 + 8 + 1), "CN = *.a.test\n");
  EXPECT_TRUE(one.ends_with("\n[alt_names]\nDNS.1 = *.a.test\n")) << one;
  // After the 97 bytes and the 8-byte name, 50 bytes run from its line end through the
  // "[alt_names]" line. The last 17 are "DNS.1 = " (8), the name (8) and a line end.
  EXPECT_EQ(one.size(), 97u + 8 + 50 + 17);
}

TEST(SelfSignedOpenSSLConfigTest, AFirstNameTooLongForACommonNameIsNamedByItsLabels) {
  const std::string head =
      "[req]\ndefault_bits = 2048\nprompt = no\ndistinguished_name = dn\nx509_extensions = "
      "v3_req\n[dn]\n";
  const std::string tail = "[v3_req]\nsubjectAltName = @alt_names\n[alt_names]\n";
  const std::string label(63, 'a');
  const std::string fits = std::string(59, 'b') + ".test";  // 64 bytes
  const std::string tooLong = label + ".example.test";      // 76 bytes
  EXPECT_EQ(selfSignedOpenSSLConfig({fits}),
            head + "CN = " + fits + "\n" + tail + "DNS.1 = " + fits + "\n");
  EXPECT_EQ(selfSignedOpenSSLConfig({tooLong, "short.test"}),
            head + "0.DC = test\n1.DC = example\n2.DC = " + label + "\n" + tail +
                "DNS.1 = " + tooLong + "\nDNS.2 = short.test\n");
  // A wildcard's "*." counts towards the length: 2 + 63 + 5 = 70 bytes is over the limit of 64.
  // The asterisk then becomes a domain component of its own, in last place.
  EXPECT_EQ(selfSignedOpenSSLConfig({"*." + label + ".test"}),
            head + "0.DC = test\n1.DC = " + label + "\n2.DC = *\n" + tail + "DNS.1 = *." + label +
                ".test\n");
}

TEST(SelfSignedValidUntilTest, OneCalendarYearInUTC) {
  struct Case {
    std::string now;
    std::string want;
  };
  // A calendar year is not 365 days: from 1 March 2027 that would end on 29 February 2028, while
  // the second row wants 1 March. The fourth row drops the fraction of a second. In the last,
  // 23:30 at -01:00 is already 00:30 on 29 February in UTC, so the result rolls to 1 March.
  const Case cases[] = {
      {"2028-02-29T10:00:00Z", "2029-03-01T10:00:00Z"},
      {"2027-03-01T10:00:00Z", "2028-03-01T10:00:00Z"},
      {"2027-02-28T10:00:00Z", "2028-02-28T10:00:00Z"},
      {"2027-12-31T23:59:59.75Z", "2028-12-31T23:59:59Z"},
      // Taken in UTC first: 29 February local time is still the 28th in UTC.
      {"2028-02-29T01:00:00+02:00", "2029-02-28T23:00:00Z"},
      {"2028-02-28T23:30:00-01:00", "2029-03-01T00:30:00Z"},
  };
  for (const Case& c : cases) {
    auto now = parseRFC3339(c.now);
    ASSERT_TRUE(now) << c.now;
    EXPECT_EQ(formatRFC3339(selfSignedValidUntil(*now)), c.want) << c.now;
  }
}

TEST(GenerateSelfSignedCertificateTest, WritesConfigurationKeyAndCertificate) {
  RealHost host;
  TempDir tmp;
  // Doubled and trailing separators do not show in the paths.
  const NodeSettings cfg = configWithCertDir(tmp.path() + "//state/certs/");
  const std::string dir = tmp / "state/certs";
  LogCapture capture;
  // The returned time depends on when openssl finished, which the test cannot know, so the clock
  // is read on both sides of the run and the result must lie between the two readings moved on by
  // a year.
  const Timestamp before = nowUTC();
  auto until = generateSelfSignedCertificate(cfg, host, {"shop.test", "api.shop.test"});
  const Timestamp after = nowUTC();
  ASSERT_TRUE(until) << until.error().message();

  EXPECT_EQ(until->offset, 0);
  EXPECT_GE(until->seconds, selfSignedValidUntil(before).seconds);
  EXPECT_LE(until->seconds, selfSignedValidUntil(after).seconds);

  EXPECT_EQ(readText(dir + "/shop.test.openssl.cnf"),
            selfSignedOpenSSLConfig({"shop.test", "api.shop.test"}));
  EXPECT_EQ(fileMode(dir), 0750u);
  EXPECT_EQ(fileMode(dir + "/shop.test.openssl.cnf"), 0640u);
  EXPECT_EQ(fileMode(dir + "/shop.test.key"), 0600u);
  EXPECT_EQ(fileMode(dir + "/shop.test.crt"), 0644u);
  const PEMPair first = inspect(dir + "/shop.test.crt", dir + "/shop.test.key");
  EXPECT_EQ(first.commonName, "shop.test");
  EXPECT_EQ(first.dnsNames, (std::vector<std::string>{"shop.test", "api.shop.test"}));
  EXPECT_TRUE(first.keyMatches);

  // A second run replaces key and certificate and resets their modes; the configuration file
  // is rewritten in place and keeps its mode.
  const std::string oldCert = readText(dir + "/shop.test.crt");
  // 0664 differs from 0600, 0644 and 0640, so the checks below can tell a mode that was set again
  // from one that was kept.
  for (const char* name : {"shop.test.key", "shop.test.crt", "shop.test.openssl.cnf"}) {
    std::filesystem::permissions(dir + "/" + name, std::filesystem::perms(0664));
  }
  // The shorter list shows that the new certificate follows the new configuration: api.shop.test
  // must be gone from its names.
  ASSERT_TRUE(generateSelfSignedCertificate(cfg, host, {"shop.test"}));
  EXPECT_EQ(readText(dir + "/shop.test.openssl.cnf"), selfSignedOpenSSLConfig({"shop.test"}));
  EXPECT_EQ(fileMode(dir + "/shop.test.openssl.cnf"), 0664u);
  EXPECT_EQ(fileMode(dir + "/shop.test.key"), 0600u);
  EXPECT_EQ(fileMode(dir + "/shop.test.crt"), 0644u);
  EXPECT_NE(readText(dir + "/shop.test.crt"), oldCert);
  const PEMPair second = inspect(dir + "/shop.test.crt", dir + "/shop.test.key");
  EXPECT_EQ(second.dnsNames, std::vector<std::string>{"shop.test"});
  EXPECT_TRUE(second.keyMatches);
}

TEST(GenerateSelfSignedCertificateTest, FileNamesComeFromTheSafeFirstName) {
  RealHost host;
  struct Case {
    std::string name;
    std::string base;
  };
  // The asterisk goes into the file names unchanged, as in "*.shop.test.key".
  const Case cases[] = {
      {"*.shop.test", "*.shop.test"},
  };
  TempDir tmp;
  const NodeSettings cfg = configWithCertDir(tmp.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(generateSelfSignedCertificate(cfg, host, {c.name}));
    EXPECT_EQ(readText(tmp / (c.base + ".openssl.cnf")), selfSignedOpenSSLConfig({c.name}));
    const PEMPair pair = inspect(tmp / (c.base + ".crt"), tmp / (c.base + ".key"));
    EXPECT_EQ(pair.commonName, c.name);
    EXPECT_TRUE(pair.keyMatches);
  }
}

TEST(GenerateSelfSignedCertificateTest, Failures) {
  RealHost host;
  TempDir tmp;
  // A plain file where a parent folder is needed makes mkdir fail, and a folder at the
  // configuration's name makes the rename fail. Unlike missing permissions, these obstacles also
  // stop a test run as root.
  writeText(tmp / "plain", "x");
  std::filesystem::create_directories(tmp / "certs/taken.test.openssl.cnf");
  struct Case {
    std::string dir;
    std::vector<std::string> domains;
    std::string want;
  };
  // The "/" of tmp binds tighter than "+", so each path is joined before the text around it is
  // added. The rows follow the steps of a run: names, folder, configuration. None of them gets as
  // far as openssl.
  const Case cases[] = {
      {tmp / "never", {}, "self-signed certificate requires at least one domain"},
      {tmp / "plain/certs",
       {"x.test"},
       "create self-signed cert directory failed: mkdir " + tmp / "plain" + ": Not a directory"},
      {tmp / "certs",
       {"taken.test"},
       "write self-signed openssl config failed: rename " + tmp / "certs/.tamrel-tmp-XXXXXX " +
           tmp / "certs/taken.test.openssl.cnf" + ": Is a directory"},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    const auto r = generateSelfSignedCertificate(configWithCertDir(c.dir), host, c.domains);
    EXPECT_EQ(masked(errorText(r)), c.want);
    EXPECT_EQ(capture.text(), "");
  }
  EXPECT_FALSE(pathExists(tmp / "never"));
}

TEST(GenerateSelfSignedCertificateTest, OpensslFailureLeavesThePairAsItWas) {
  struct Case {
    std::string name;
    HostCommandRun run;
    std::string want;
  };
  // In the first row openssl ran, printed something and exited with 3; in the second it never
  // started, so there is a status but no output. Both must end with the same prefix and the same
  // removal of the private folder.
  const Case cases[] = {
      {"openssl fails",
       {fail("exit status 3"), "openssl: cannot do that\n", 3},
       "generate self-signed certificate failed: exit status 3"},
      {"openssl cannot start",
       {fail("exec \"openssl\": executable file not found in PATH")},
       "generate self-signed certificate failed: exec \"openssl\": executable file not found in "
       "PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RecordingHost host;
    host.addFile("/certs/a.test.key", "old key");
    host.addFile("/certs/a.test.crt", "old cert");
    host.scriptRun("openssl", c.run);

    const auto r =
        generateSelfSignedCertificate(configWithCertDir("/certs"), host, {"a.test", "b.test"});

    EXPECT_EQ(errorText(r), c.want);
    // ASSERT rather than EXPECT: the next lines use the error and then follow its cause, so both
    // must exist.
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(), c.run.status.error().message());
    // openssl writes into a private directory; after a failed run nothing is moved out of it,
    // and it is removed. The new configuration stays.
    EXPECT_EQ(host.calls(),
              (std::vector<std::string>{
                  "mkdir /certs 0750",
                  "replace /certs/a.test.openssl.cnf 0640 keep",
                  "mkdtemp /certs/.tamrel-openssl-",
                  // One line: the program and its arguments.
                  // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
                  "run openssl req -x509 -nodes -newkey rsa:2048 -days 365 -keyout "
                  "/certs/.tamrel-openssl-XXXXXX/a.test.key -out "
                  "/certs/.tamrel-openssl-XXXXXX/a.test.crt -config /certs/a.test.openssl.cnf",
                  "rmtree /certs/.tamrel-openssl-XXXXXX",
              }));
    // Left running after the daemon's end, openssl would write a key no one moves.
    EXPECT_EQ(host.runsEndingWithDaemon(), host.runs());
    EXPECT_EQ(host.file("/certs/a.test.openssl.cnf"),
              selfSignedOpenSSLConfig({"a.test", "b.test"}));
    EXPECT_EQ(host.file("/certs/a.test.key"), "old key");
    EXPECT_EQ(host.file("/certs/a.test.crt"), "old cert");
  }
}

TEST(GenerateSelfSignedCertificateTest, LinksAtTheThreeNamesAreReplacedNotWrittenThrough) {
  RealHost host;
  TempDir tmp;
  const std::string dir = tmp / "certs";
  const std::string elsewhere = tmp / "elsewhere";
  std::filesystem::create_directories(dir);
  std::filesystem::create_directories(elsewhere);
  const char* names[] = {"l.test.crt", "l.test.key", "l.test.openssl.cnf"};
  for (const char* name : names) {
    // Each target has its own text and mode 0640, so a write through a link would show, and so
    // would a mode change meant for the key (0600) or the certificate (0644).
    writeText(elsewhere + "/" + name, std::string("target of ") + name, 0640);
    std::filesystem::create_symlink(elsewhere + "/" + name, dir + "/" + name);
  }
  LogCapture capture;
  ASSERT_TRUE(generateSelfSignedCertificate(configWithCertDir(dir), host, {"l.test"}));
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(readText(elsewhere + "/" + name), std::string("target of ") + name);
    EXPECT_EQ(fileMode(elsewhere + "/" + name), 0640u);
    EXPECT_FALSE(std::filesystem::is_symlink(dir + "/" + name));
  }
  EXPECT_EQ(readText(dir + "/l.test.openssl.cnf"), selfSignedOpenSSLConfig({"l.test"}));
  EXPECT_EQ(fileMode(dir + "/l.test.openssl.cnf"), 0640u);
  EXPECT_EQ(fileMode(dir + "/l.test.key"), 0600u);
  EXPECT_EQ(fileMode(dir + "/l.test.crt"), 0644u);
  EXPECT_TRUE(inspect(dir + "/l.test.crt", dir + "/l.test.key").keyMatches);
  EXPECT_EQ(namesIn(dir),
            (std::vector<std::string>{"l.test.crt", "l.test.key", "l.test.openssl.cnf"}));

  // A directory at the certificate name fails the run: the key, placed first, is put back.
  const std::string oldKey = readText(dir + "/l.test.key");
  std::filesystem::remove(dir + "/l.test.crt");
  std::filesystem::create_directories(dir + "/l.test.crt/inside");
  const auto r = generateSelfSignedCertificate(configWithCertDir(dir), host, {"l.test"});
  EXPECT_EQ(masked(errorText(r)), "generate self-signed certificate failed: rename " + dir +
                                      "/.tamrel-openssl-XXXXXX/l.test.crt " + dir +
                                      "/l.test.crt: Is a directory");
  EXPECT_EQ(readText(dir + "/l.test.key"), oldKey);
  // The private folder of the failed run is gone too; l.test.crt in this list is now the folder
  // made above.
  EXPECT_EQ(namesIn(dir),
            (std::vector<std::string>{"l.test.crt", "l.test.key", "l.test.openssl.cnf"}));
}

TEST(GenerateSelfSignedCertificateTest, ConcurrentRunsForOneNameLeaveAMatchingPair) {
  RealHost host;
  TempDir tmp;
  const NodeSettings cfg = configWithCertDir(tmp.path());
  std::vector<std::thread> threads;
  // Each thread writes its own int without a lock. A std::vector<bool> would not do, because it
  // packs several flags into shared memory and writes to neighbouring elements would race.
  std::vector<int> ok(6, 0);
  for (std::size_t i = 0; i < ok.size(); ++i) {
    threads.emplace_back([&, i] {
      // The first name, and with it the file names, is the same for every run, while the second
      // tells the runs apart: i = 3 gives race.test and n3.test.
      const std::vector<std::string> names{"race.test", "n" + std::to_string(i) + ".test"};
      ok[i] = generateSelfSignedCertificate(cfg, host, names).has_value();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok, std::vector<int>(ok.size(), 1));
  const PEMPair pair = inspect(tmp / "race.test.crt", tmp / "race.test.key");
  EXPECT_TRUE(pair.keyMatches);
  // The configuration on disk is the one the surviving certificate was made from.
  ASSERT_EQ(pair.dnsNames.size(), 2u);
  // The names in the certificate rebuild the configuration of the run that made it. If runs
  // overlapped, one could replace the configuration after another had made its certificate, and
  // the files would then come from different runs.
  EXPECT_EQ(readText(tmp / "race.test.openssl.cnf"), selfSignedOpenSSLConfig(pair.dnsNames));
}

}  // namespace
}  // namespace ingress
