// A development stand-in for the panel: an HTTPS server on loopback that answers the node's
// bootstrap call with a certificate chain and key it issues from its own CA, and the node API
// token. For tests it can answer with any status and body, redirect, and record requests.
//
//   tamrel-devpanel --state DIR [--host 127.0.0.1] [--port N] [--token T] [--daemon-key K]
//                   [--api-port N] [--node-name NAME]... [--key-kind ec|rsa]
//                   [--key-format pkcs8|traditional] [--no-intermediate]
//                   [--status N [--reason TEXT | --no-reason] [--body-file F]]
//                   [--redirect URL] [--record FILE]
//
// DIR keeps the CA (ca.pem is what the daemon trusts through SSL_CERT_FILE); once listening
// the panel writes its base URL to DIR/panel-url and the token to DIR/token, and the node
// chain and key it hands out to DIR/node-chain.pem and DIR/node-key.pem (for comparisons).
#include <openssl/rand.h>
#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json_write.h"
#include "pki.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace ingress;

namespace {

// Settings from the command line. main fills in an empty token before it starts the first thread;
// from then on the connection threads only read these values, so they need no lock.
struct Options {
  std::string state;
  std::string host = "127.0.0.1";
  // Zero lets the kernel pick a free port; main reads the bound one back from the acceptor and
  // publishes it in panel-url.
  unsigned short port = 0;
  std::string token;
  // While this is empty, answer() skips the key check and takes a request with any key or none.
  std::string daemonKey;
  long apiPort = 9443;
  std::vector<std::string> nodeNames;
  testpki::KeyKind keyKind = testpki::KeyKind::kEC;
  testpki::KeyFormat keyFormat = testpki::KeyFormat::kPKCS8;
  bool intermediate = true;
  std::optional<int> status;
  std::optional<std::string> reason;  // empty: a status line without a reason phrase
  std::string body;
  std::string redirect;
  std::string record;
};

// Also reached through readAll, so an unreadable body file or state file ends the program with
// status 2 as a bad option does.
[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "tamrel-devpanel: " << problem << "\n";
  std::exit(2);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) usage("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mode is set by chmod after the close because a stream's new file gets its mode from the
// umask, and truncating an existing file keeps the old one.
void writeAll(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  chmod(path.c_str(), mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i onto the value, so the loop's own increment lands on the next option: with i at 1
    // for --port, this returns argv[2], leaves i at 2, and the loop goes on at 3. The value is
    // taken as it stands, even if it begins with dashes.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--state")
      o.state = next();
    else if (a == "--host")
      o.host = next();
    else if (a == "--port")
      o.port = static_cast<unsigned short>(std::stoi(next()));
    else if (a == "--token")
      o.token = next();
    else if (a == "--daemon-key")
      o.daemonKey = next();
    else if (a == "--api-port")
      o.apiPort = std::stol(next());
    else if (a == "--node-name")
      o.nodeNames.push_back(next());
    else if (a == "--key-kind")
      o.keyKind = next() == "rsa" ? testpki::KeyKind::kRSA : testpki::KeyKind::kEC;
    else if (a == "--key-format")
      o.keyFormat =
          next() == "traditional" ? testpki::KeyFormat::kTraditional : testpki::KeyFormat::kPKCS8;
    else if (a == "--no-intermediate")
      o.intermediate = false;
    else if (a == "--status")
      o.status = std::stoi(next());
    else if (a == "--reason")
      o.reason = next();
    else if (a == "--no-reason")
      o.reason = "";
    else if (a == "--body-file")
      o.body = readAll(next());
    else if (a == "--redirect")
      o.redirect = next();
    else if (a == "--record")
      o.record = next();
    else
      usage("unknown option " + a);
  }
  if (o.state.empty()) usage("--state DIR is required");
  return o;
}

// Two digits per byte, high half first: 32 bytes give 64 characters, and the byte 0xaf gives 10
// and 15, hence "af".
std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// The CA and intermediate persist in the state folder, so a daemon may keep trusting ca.pem.
testpki::Issued loadOrMake(const std::string& dir, const std::string& name,
                           const std::function<testpki::Issued()>& make) {
  const std::string cert = dir + "/" + name + ".pem";
  const std::string key = dir + "/" + name + "-key.pem";
  // Both files must be there. If either is missing, a new pair replaces both, so a certificate is
  // not left beside the key of another.
  if (exists(cert) && exists(key)) return {readAll(cert), readAll(key)};
  testpki::Issued issued = make();
  writeAll(cert, issued.certPEM);
  writeAll(key, issued.keyPEM, 0600);
  return issued;
}

// What the connection threads share. main sets the options, the node pair and the CA before it
// accepts anything, and they stay unchanged afterwards; only the record file is written while
// serving, under recordMu.
struct Panel {
  Options opt;
  testpki::Issued node;  // leaf (+ intermediate) and key handed to the daemon
  std::string caPEM;
  std::mutex recordMu;

  // Only the node ID varies between requests: it echoes the caller's header and is empty if that
  // header was absent.
  std::string bootstrapBody(const std::string& nodeID) const {
    json::Writer w;
    w.beginObject();
    w.key("bootstrap");
    w.beginObject();
    w.key("node_id");
    w.string(nodeID);
    w.key("node_type");
    w.string("ingress");
    w.key("api_port");
    w.integer(opt.apiPort);
    w.key("node_api_token");
    w.string(opt.token);
    w.key("ca_cert_pem");
    w.string(caPEM);
    w.key("cert_pem");
    w.string(node.certPEM);
    w.key("key_pem");
    w.string(node.keyPEM);
    w.endObject();
    w.endObject();
    return w.take();
  }

  // Appends one JSON object per line. Headers are an array of name and value pairs, not an object,
  // so repeated names and their order survive. The request body is not recorded.
  void record(const http::request<http::string_body>& req) {
    if (opt.record.empty()) return;
    json::Writer w;
    w.beginObject();
    w.key("method");
    w.string(req.method_string());
    w.key("target");
    w.string(req.target());
    w.key("headers");
    w.beginArray();
    for (const auto& field : req) {
      w.beginArray();
      w.string(field.name_string());
      w.string(field.value());
      w.endArray();
    }
    w.endArray();
    w.endObject();
    // The JSON is built before the lock is taken. The stream is declared after the lock and so
    // destroyed first, which flushes the line before another thread can append.
    std::lock_guard lock(recordMu);
    std::ofstream out(opt.record, std::ios::app);
    out << w.text() << "\n";
  }

  // The status line, headers and body exactly as given, so a test can send any of them.
  static std::string rawAnswer(int status, const std::string& reason, const std::string& body,
                               const std::string& extraHeaders = "") {
    // An empty reason still leaves the space after the status code. Each extra header must bring
    // its own line ending, since it is inserted unchanged before Content-Length.
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    out += "Content-Type: application/json\r\n";
    out += extraHeaders;
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return out + body;
  }

  // The order of the cases is their precedence: path, redirect, forced status, daemon key, then
  // the real bootstrap. A forced status therefore goes out even when the daemon key is wrong.
  std::string answer(const http::request<http::string_body>& req) {
    const std::string target(req.target());
    const std::string nodeID(req["X-App-Deployment-Node-Id"]);
    // A prefix match, so that a target with a query string, such as one ending in ?redirected=1,
    // still counts as the bootstrap call.
    const bool isBootstrap = target.starts_with("/api/v1/daemon/app-deployments/bootstrap");
    int status = 200;
    std::string out;
    if (!isBootstrap) {
      status = 404;
      out = rawAnswer(404, "Not Found", "{\"error\":\"not found\"}\n");
    } else if (!opt.redirect.empty() && target.find("redirected=1") == std::string::npos) {
      // Only targets without redirected=1 get here. A redirect URL that leads back to this panel
      // with that marker falls through to the later cases instead of looping.
      status = 302;
      out = rawAnswer(302, "Found", "", "Location: " + opt.redirect + "\r\n");
    } else if (opt.status) {
      // A given reason wins even when empty; only an absent one falls back to the standard phrase,
      // so 503 alone becomes "503 Service Unavailable".
      status = *opt.status;
      out = rawAnswer(status,
                      opt.reason.value_or(
                          std::string(http::obsolete_reason(static_cast<http::status>(status)))),
                      opt.body);
    } else if (!opt.daemonKey.empty() && req["X-App-Deployment-Daemon-Key"] != opt.daemonKey) {
      status = 401;
      out = rawAnswer(401, "Unauthorized", "{\"error\":\"unknown node or daemon key\"}\n");
    } else {
      out = rawAnswer(200, "OK", bootstrapBody(nodeID));
    }
    std::cout << "devpanel: " << req.method_string() << " " << target << " (node "
              << (nodeID.empty() ? "-" : nodeID) << ") -> " << status << std::endl;
    return out;
  }

  // Handles one request per connection, matching the Connection: close header. A failed handshake
  // or read returns early, and the stream's destructor closes the socket.
  void serve(tcp::socket socket, ssl::context& ctx) {
    beast::error_code ec;
    ssl::stream<tcp::socket> stream(std::move(socket), ctx);
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(stream, buffer, req, ec);
    if (ec) return;
    // Recorded before the answer is sent, so a test that has its answer can already find the
    // request in the file.
    record(req);
    const std::string out = answer(req);
    asio::write(stream, asio::buffer(out), ec);
    stream.shutdown(ec);
  }
};

}  // namespace

int main(int argc, char** argv) {
  Panel panel;
  panel.opt = parseOptions(argc, argv);
  Options& opt = panel.opt;
  mkdir(opt.state.c_str(), 0750);
  const std::string tokenFile = opt.state + "/token";
  // An explicit token wins, then the one kept from an earlier run, then a new random one. The file
  // is read whole and written without a newline, so the token comes back unchanged.
  if (opt.token.empty()) opt.token = exists(tokenFile) ? readAll(tokenFile) : randomHex(32);

  const testpki::Issued root = loadOrMake(opt.state, "ca", [] {
    return testpki::selfSigned(
        {.commonName = "Tamrel development panel CA", .isCA = true, .validDays = 3650});
  });
  panel.caPEM = root.certPEM;
  const testpki::Issued intermediate = loadOrMake(opt.state, "intermediate", [&] {
    return testpki::issue(
        root,
        {.commonName = "Tamrel development intermediate CA", .isCA = true, .validDays = 3650});
  });
  std::vector<std::string> names{"localhost"};
  names.insert(names.end(), opt.nodeNames.begin(), opt.nodeNames.end());
  testpki::Subject nodeSubject{.commonName = "ingress node",
                               .dnsNames = names,
                               .ipAddresses = {"127.0.0.1", "::1"},
                               .keyKind = opt.keyKind,
                               .keyFormat = opt.keyFormat};
  // The node's leaf is issued anew at each start, so the key options take effect even with a kept
  // CA. The intermediate is appended after the leaf, the order TLS expects of a chain; the root
  // travels separately as ca_cert_pem.
  if (opt.intermediate) {
    panel.node = testpki::issue(intermediate, nodeSubject);
    panel.node.certPEM += intermediate.certPEM;
  } else {
    panel.node = testpki::issue(root, nodeSubject);
  }
  // Issued directly by the root, so a client that trusts only ca.pem can verify the panel without
  // an intermediate.
  const testpki::Issued server = testpki::issue(
      root,
      {.commonName = "devpanel", .dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1", "::1"}});

  ssl::context ctx(ssl::context::tls_server);
  ctx.use_certificate_chain(asio::buffer(server.certPEM));
  ctx.use_private_key(asio::buffer(server.keyPEM), ssl::context::pem);

  asio::io_context ioc;
  // This constructor binds and listens, and throws if it cannot, so the files below are written
  // only once connections can be queued.
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address(opt.host), opt.port));
  const auto port = acceptor.local_endpoint().port();
  const std::string host =
      opt.host.find(':') != std::string::npos ? "[" + opt.host + "]" : opt.host;
  const std::string url = "https://" + host + ":" + std::to_string(port);
  writeAll(tokenFile, opt.token, 0600);
  writeAll(opt.state + "/node-chain.pem", panel.node.certPEM);
  writeAll(opt.state + "/node-key.pem", panel.node.keyPEM, 0600);
  writeAll(opt.state + "/panel-url.tmp", url);
  // Comes last, and by rename, so that a reader waiting for panel-url in a fresh folder sees it
  // whole and finds the token and node files already written.
  std::rename((opt.state + "/panel-url.tmp").c_str(), (opt.state + "/panel-url").c_str());
  std::cout << "devpanel listening on " << url << "\n"
            << "devpanel CA certificate: " << opt.state << "/ca.pem\n"
            << "devpanel node API token: " << opt.token << std::endl;

  for (;;) {
    tcp::socket socket(ioc);
    beast::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) continue;
    // One thread per connection, so a slow client does not hold up the others. Detaching relies on
    // panel and ctx living in main's frame, which this endless loop does not leave. The lambda is
    // mutable because it moves its socket out.
    std::thread([&panel, &ctx, s = std::move(socket)]() mutable {
      panel.serve(std::move(s), ctx);
    }).detach();
  }
}
