#include "service/etcd/settings_source.h"

#include <chrono>
#include <mutex>

#include "errors/format.h"
#include "logger/logger.h"
#include "service/config/source.h"
#include "service/config/store.h"
#include "service/etcd/config_source.h"

namespace velqor::service::etcd {

namespace {

// Bounds the read after the connection is up, so a server that accepts but never answers
// cannot hold the start of the process forever.
constexpr auto kReadTimeout = std::chrono::seconds(30);

class EtcdSource final : public config::Source {
 public:
  EtcdSource(std::shared_ptr<Client> client, std::string prefix)
      : client_(std::move(client)), prefix_(std::move(prefix)) {}
  // Close logs its own failure and always succeeds.
  ~EtcdSource() override { errors::IgnoreError(Close()); }

  Result<nlohmann::json> Read() override {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kReadTimeout);
    auto docs = ReadDocuments(ctx, *client_, prefix_);
    cancel();
    VELQOR_RETURN_IF_ERROR(docs);
    // Documents in key order: on equal keys the later one wins.
    nlohmann::json tree = nlohmann::json::object();
    for (auto& d : *docs) {
      VELQOR_RETURN_IF_ERROR(config::DecryptConfig(d.tree));
      config::MergeMaps(tree, config::LowerKeys(d.tree));
    }
    return tree;
  }

  const config::SourceMessages& Messages() const override { return config::kEtcdMessages; }

  Error Close() override {
    if (!client_) return {};
    if (Error e = client_->Close()) {
      logger::WithContext(logger::NewErrorContext(Context(), e)).Errorf("%s", kErrCloseLoadConn);
    }
    client_.reset();
    return {};
  }

 private:
  std::shared_ptr<Client> client_;
  std::string prefix_;
};

}  // namespace

Config FromSettings(const config::Etcd& e) {
  Config cfg;
  cfg.Endpoints = e.Endpoints;
  cfg.DialTimeout = e.DialTimeout;
  cfg.Username = e.Username;
  cfg.Password = e.Password;
  cfg.AutoSyncInterval = e.AutoSyncInterval.count();
  return cfg;
}

void InstallSettingsSource() {
  static std::once_flag once;
  std::call_once(once, [] {
    config::AddSourceBeforeFile(
        [](const std::string& prefix,
           const config::Etcd& settings) -> Result<std::unique_ptr<config::Source>> {
          auto conn = NewConn(FromSettings(settings));
          if (!conn.ok()) return errors::Wrapf(config::kErrEtcdConn, conn.error());
          return std::unique_ptr<config::Source>(std::make_unique<EtcdSource>(*conn, prefix));
        });
  });
}

}  // namespace velqor::service::etcd
