// Test helpers: a fake platform registered in the test etcd, isolated from other runs by a
// metadata value of its own, and a key store for NewClient.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "apiclient/client.h"
#include "base/ids.h"
#include "errors/text.h"
#include "service/etcd/test_env.h"
#include "tools/fakeplatform/fake_platform.h"

namespace velqor::apiclient::testing {

using service::etcd::testing::EtcdAddr;

inline std::shared_ptr<service::etcd::Client> EtcdClient() {
  service::etcd::Config cfg;
  cfg.Endpoints = {EtcdAddr()};
  cfg.DialTimeout = 3;
  auto c = service::etcd::NewConn(cfg);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : nullptr;
}

// A key store as the settings loader keeps it: keys in lower case, maps merged.
class MapStore {
 public:
  KeyStore Hooks() {
    return {[this](const nlohmann::json& t) {
              std::lock_guard lk(mu_);
              DeepMerge(tree_, Lower(t));
              return Error();
            },
            [this](const std::string& path) -> nlohmann::json {
              std::lock_guard lk(mu_);
              const nlohmann::json* cur = &tree_;
              size_t pos = 0;
              std::string p = text::AsciiLower(path);
              while (pos <= p.size()) {
                auto dot = p.find('.', pos);
                std::string seg = p.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
                if (!cur->is_object() || !cur->contains(seg)) return nullptr;
                cur = &(*cur)[seg];
                if (dot == std::string::npos) break;
                pos = dot + 1;
              }
              return *cur;
            }};
  }
  nlohmann::json tree() {
    std::lock_guard lk(mu_);
    return tree_;
  }

 private:
  static nlohmann::json Lower(const nlohmann::json& t) {
    if (!t.is_object()) return t;
    nlohmann::json out = nlohmann::json::object();
    for (auto it = t.begin(); it != t.end(); ++it) out[text::AsciiLower(it.key())] = Lower(it.value());
    return out;
  }
  std::mutex mu_;
  nlohmann::json tree_ = nlohmann::json::object();
};

// The metadata that marks one test's instances, so that nothing else registered under the
// same service names is picked.
inline std::map<std::string, std::string> RunMetadata() { return {{"run", ids::NewUUID()}}; }

}  // namespace velqor::apiclient::testing
