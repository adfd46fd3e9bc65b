/*
 * Builds a ready API client out of the caller's settings and the configuration centre. The
 * centre's documents and the environment are merged into one tree, which goes into the caller's
 * key store; the section read back from there completes the settings. The registry, token client,
 * credentials and service holders are then made from the completed settings, in an order fixed by
 * which of them points at which.
 */
#include "apiclient/client.h"

#include <unistd.h>

#include "apiclient/api/api.h"
#include "errors/format.h"
#include "service/etcd/config_source.h"

extern char** environ;

namespace velqor::apiclient {

// A null or an array in src replaces too: {"a":{"x":1}} merged with {"a":{"y":2}} keeps both x and
// y, but merged with {"a":[2]} it keeps only the array.
void DeepMerge(nlohmann::json& dst, const nlohmann::json& src) {
  if (!src.is_object() || !dst.is_object()) {
    dst = src;
    return;
  }
  for (auto it = src.begin(); it != src.end(); ++it) {
    auto have = dst.find(it.key());
    if (have != dst.end() && have->is_object() && it.value().is_object()) {
      DeepMerge(*have, it.value());
    } else {
      dst[it.key()] = it.value();
    }
  }
}

Result<nlohmann::json> LoadCentre(const Context& ctx, service::etcd::Client& etcd,
                                  const std::string& prefix, char** envp) {
  auto docs = service::etcd::ReadDocuments(ctx, etcd, prefix);
  if (!docs.ok()) return errors::Wrapf(kErrLoad, docs.error());
  nlohmann::json tree = nlohmann::json::object();
  for (const auto& d : *docs) DeepMerge(tree, d.tree);
  // The environment is the later source: on equal keys it wins.
  DeepMerge(tree, config::EnvTree(envp ? envp : environ));
  // Expansion comes last, so a placeholder can name a variable from the environment as well as a
  // key from a document.
  config::ExpandPlaceholders(tree);
  return tree;
}

Result<Started<std::shared_ptr<Client>>> NewClient(std::shared_ptr<service::etcd::Client> etcd,
                                                   const config::Config& given, NewClientOptions opts) {
  config::Config cfg = given;
  if (cfg.EtcdConfig.empty()) cfg.EtcdConfig = config::kDefaultEtcdConfig;
  if (!etcd) return errors::Wrapf(kErrSource, errors::New("no etcd client"));
  if (!opts.store.merge || !opts.store.get)
    return errors::Wrapf(kErrMerge, errors::New("no key store"));

  auto tree = LoadCentre(Context::Background(), *etcd, cfg.EtcdConfig, opts.envp);
  VELQOR_RETURN_IF_ERROR(tree);
  if (!tree->is_object())
    return errors::Wrapf(kErrParse, errors::New("configuration is not a map"));
  // The whole tree is merged before the section is read, so get must see what merge stored. An
  // absent section comes back null, and Complete then only fills in the default timeout.
  if (Error e = opts.store.merge(*tree)) return errors::Wrapf(kErrMerge, e);

  nlohmann::json section = opts.store.get(kSection);
  auto done = config::Complete(cfg, section);
  VELQOR_RETURN_IF_ERROR(done);

  auto client = std::make_shared<Client>();
  client->config_ = *done;
  // etcd is moved away here, so reading the centre has to come before this line.
  client->registry_ = std::make_shared<conn::Registry>(std::move(etcd));
  client->AuthClient = std::make_shared<auth::Client>(*done, opts.clock);
  // The credentials reach the token cache through the client, which outlives every call.
  auth::Client* ac = client->AuthClient.get();
  // The lambda holds a bare pointer, so AuthClient must not be swapped for another object while
  // the credentials are in use.
  client->creds_ = std::make_shared<auth::CustomCredential>([ac] { return ac; });
  std::vector<conn::DialOption> dial = {conn::WithPerRPCCredentials(client->creds_)};
  std::vector<conn::HttpMiddleware> mws = {client->creds_->HttpToken()};

  client->SpmClient = std::make_shared<spm::Client>(client->registry_, *done, dial, mws);
  client->CoreClient = std::make_shared<core::Client>(client->registry_, *done, dial, mws);
  // The holders need the credentials to be built, and the token client needs these two holders to
  // fetch a token; handing them over afterwards closes the loop.
  client->AuthClient->SetClient(client->SpmClient.get(), client->CoreClient.get());

  client->FlowClient = std::make_shared<flow::Client>(client->registry_, *done, dial, mws);
  client->WarningClient = std::make_shared<warning::Client>(client->registry_, *done, dial, mws);
  client->DriverClient = std::make_shared<driver::Client>(client->registry_, *done, dial, mws);
  client->DataServiceClient = std::make_shared<dataservice::Client>(client->registry_, *done, dial, mws);
  client->FlowEngineClient = std::make_shared<engine::Client>(client->registry_, *done, dial, mws);
  client->ReportClient = std::make_shared<report::Client>(client->registry_, *done, dial, mws);
  client->LiveClient = std::make_shared<live::Client>(client->registry_, *done, dial, mws);
  // The one holder that connects now; the API client is not made without it.
  auto algo = algorithm::NewClient(*done, client->registry_, dial.front(), mws.front());
  VELQOR_RETURN_IF_ERROR(algo);
  client->AlgorithmClient = algo->value;

  // The function owns a reference to the client, so the holders live until it is dropped, even if
  // the caller lets the client go first.
  CleanFunc clean = [client, releaseAlgorithm = algo->clean] {
    client->SpmClient->Release();
    client->CoreClient->Release();
    client->FlowClient->Release();
    client->WarningClient->Release();
    client->DriverClient->Release();
    client->DataServiceClient->Release();
    client->FlowEngineClient->Release();
    client->ReportClient->Release();
    client->LiveClient->Release();
    releaseAlgorithm();
  };
  return Started<std::shared_ptr<Client>>{client, std::move(clean)};
}

}  // namespace velqor::apiclient
