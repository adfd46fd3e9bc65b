// Settings of the platform API client, and the steps that complete them at start from the
// configuration centre: the environment as a key tree, "${key:default}" placeholders, and the
// merge that fills only what the given settings leave empty.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "errors/error.h"
#include "json/record.h"

namespace velqor::apiclient::config {

using KeyType = std::string;
inline constexpr char kTenant[] = "tenant";
inline constexpr char kProject[] = "project";

inline constexpr char kDefaultEtcdConfig[] = "/velqor/config/pro.json";
inline constexpr uint64_t kDefaultTimeout = 120;

struct Service {
  std::map<std::string, std::string> Metadata;
  VELQOR_FIELDS(Service, VELQOR_F(Metadata, "metadata"))
};

struct Config {
  std::string EtcdConfig;
  std::map<std::string, std::string> Metadata;
  std::map<std::string, Service> Services;
  KeyType Type;
  std::string ProjectId;
  std::string AK;
  std::string SK;  // never logged
  uint64_t Timeout = 0;
  int64_t Limit = 0;
  bool Debug = false;

  VELQOR_FIELDS(Config, VELQOR_F(EtcdConfig, "etcdConfig"), VELQOR_F(Metadata, "metadata"),
                VELQOR_F(Services, "services"), VELQOR_F(Type, "type"),
                VELQOR_F(ProjectId, "projectId"), VELQOR_F(AK, "ak"),
                VELQOR_F(SK, "sk", ::velqor::json::Secret), VELQOR_F(Timeout, "timeout"),
                VELQOR_F(Limit, "limit"), VELQOR_F(Debug, "debug"))
};

// The settings in the "%+v" form of the logs, with the secret key left out:
// {EtcdConfig:... Metadata:map[k:v] Services:map[core:{Metadata:map[]}] Type:... ...}.
std::string LogText(const Config& c);

// The process environment as a key tree: each variable is one entry named after it, a
// leading "_" removed, a dotted name a path into nested maps; values are texts.
nlohmann::json EnvTree(char** envp);

// Replaces, in every text of tree, each "${path}" or "${path:default}" by the text of the
// value at the dotted path in tree, else the default, else the empty text.
void ExpandPlaceholders(nlohmann::json& tree);

// True for null, "", 0, false and {} (and []): the values the fill merge may replace.
bool IsEmptyValue(const nlohmann::json& v);

// Puts each entry of section into tree where tree has no entry of exactly that key or an
// empty one; two non-empty maps are merged the same way, at every depth.
void MergeFillEmpty(nlohmann::json& tree, const nlohmann::json& section);

// Steps 9 to 12 of the client's creation: the given settings as a key tree, the section
// ("App.API" of the key store, keys in lower case; null when absent) merged in without
// overwriting, the tree decoded back in ascending key order, and a zero Timeout made 120.
// Failures: "复制配置错误, %w", "合并配置错误, %w", "复制结构配置错误, %w".
Result<Config> Complete(const Config& given, const nlohmann::json& section);

}  // namespace velqor::apiclient::config
