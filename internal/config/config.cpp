/*
 * Builds the process's settings in layers, fills in defaults for unusable numbers and prints the
 * result with its secrets masked. MustLoad runs Load on the global C once and ends the process on
 * failure, so code after it can rely on loaded settings; PrintWithJSON therefore belongs after
 * MustLoad.
 */
#include "internal/config/config.h"

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "json/json.h"
#include "service/config/source.h"
#include "service/etcd/settings_source.h"

namespace velqor::internal::config {

Config C;

Error Load(const std::string& path, Config& c) {
  service::etcd::InstallSettingsSource();
  // This first pass must precede Scan, because it fills the EtcdConfig and Etcd values that the
  // next line passes on.
  VELQOR_RETURN_IF_ERROR(service::config::ScanFile(path, c));
  VELQOR_RETURN_IF_ERROR(service::config::Scan(path, c.App.EtcdConfig, c.App.Etcd, c));
  if (c.Service.Timeout == 0) c.Service.Timeout = kDefaultServiceTimeout;
  if (c.Service.StreamQueueLimit <= 0) c.Service.StreamQueueLimit = kDefaultStreamQueueLimit;
  if (c.Service.StreamWindow <= 0) c.Service.StreamWindow = kDefaultStreamWindow;
  // Zero is kept here, unlike in the limits around it: it is a valid wish for no retries.
  if (c.Service.CommandMaxRetry < 0) c.Service.CommandMaxRetry = kDefaultCommandMaxRetry;
  if (c.Service.BatchMaxDevices <= 0) c.Service.BatchMaxDevices = kDefaultBatchMaxDevices;
  if (c.Service.BatchResultsLimit <= 0) c.Service.BatchResultsLimit = kDefaultBatchResultsLimit;
  return {};
}

void MustLoad(const std::string& path) {
  static std::once_flag once;
  std::call_once(once, [&] {
    Error e = Load(path, C);
    if (!e) return;
    time_t now = ::time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line = stamp + e.Text() + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    std::exit(1);
  });
}

std::string PrintedJSON(const Config& c) {
  // Masking overwrites fields, so it works on a copy and the caller's settings keep their usable
  // secrets.
  Config masked = c;
  service::config::MaskSecrets(masked);
  auto text = json::MarshalIndent(masked, "", " ");
  if (!text.ok()) return kErrMarshal + text.error().Text();
  return *text + "\n";
}

void PrintWithJSON() {
  if (!C.App.PrintConfig) return;
  std::string out = PrintedJSON(C);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace velqor::internal::config
