#include "site/sync.h"

#include "core/files.h"
#include "core/json_read.h"
#include "core/process.h"
#include "core/unicode.h"
#include "site/names.h"
#include "site/render.h"
#include "site/site_files.h"

namespace ingress {

Status restartSevlo() {
  const std::string unit = getenv("SEVLO_SERVICE_NAME", "sevlo");
  if (Status ran = runHostCommand("systemctl", {"restart", unit}); !ran) {
    return fail(Error::wrap("systemctl restart " + unit + " failed: ", std::move(ran.error())));
  }
  return {};
}

Status syncSevloSiteConfig(const Config& cfg, Job& job) {
  const json::Value payload = json::parseOrEmpty(job.PayloadJSON);
  json::Fields fields(payload, "site payload");
  job.AppID = fields.string("app_id");
  job.DeploymentID = fields.string("deployment_id");
  if (trimSpace(job.AppID).empty()) return fail("Sevlo sync requires app_id");

  Result<std::string> text = renderSevloSiteConfig(job);
  if (!text) return fail(std::move(text.error()));

  if (Status made = makeDirectories(cfg.ConfigDir, kDirMode); !made) {
    return fail(Error::wrap("create Sevlo config directory failed: ", std::move(made.error())));
  }
  // The identifier exactly as received: blanks stay in the name, a NUL byte fails the write.
  const std::string path = configPath(cfg, job.AppID);
  {
    const KeyedMutex::Guard writing = siteFileLocks().lock(path);
    if (Status written = writeFile(path, *text, kFileMode); !written) {
      return fail(Error::wrap("write Sevlo config failed: ", std::move(written.error())));
    }
  }
  return restartSevlo();
}

Status syncSevloSiteFromPayload(const Config& cfg, json::Object& data) {
  const json::Value* carried = data.find("_payload_json");
  if (carried == nullptr || !carried->isString() || trimSpace(carried->asString()).empty()) {
    return restartSevlo();
  }
  Job job{.PayloadJSON = carried->asString()};
  data.erase("_payload_json");

  const json::Value payload = json::parseOrEmpty(job.PayloadJSON);
  json::Fields fields(payload, "site payload");
  const std::string appID = fields.string("app_id");
  const std::vector<std::string> domains = fields.strings("domains");
  const std::string domain = fields.string("domain");
  const std::string address = fields.string("compute_private_ip");
  const std::int64_t port = fields.integer("local_port");
  // A body without the site's data only needs the web server to pick up new certificates.
  if (trimSpace(appID).empty() || normalizedDomains(domain, domains).empty() ||
      trimSpace(address).empty() || port <= 0) {
    return restartSevlo();
  }
  return syncSevloSiteConfig(cfg, job);
}

}  // namespace ingress
