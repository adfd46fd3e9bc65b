// Settings sources and the loading steps over the process-wide key store.
//
// A source yields one key tree. Each loading step reads a source, merges its tree into the
// store and decodes the whole store into the settings record, so a later source wins over an
// earlier one key by key. The steps are:
//   ScanFile: the file (or every file of a directory), then ScanEnv;
//   ScanEnv:  the process environment ("App.Redis.Password=x" sets that member);
//   Scan:     the sources added with AddSourceBeforeFile (the configuration centre), then the
//             file, then the environment, then the sources added with AddSourceAfterEnv.
// Text values of files are resolved by DecryptConfig before the merge; environment values are
// taken as they stand.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "errors/format.h"
#include "service/config/config.h"
#include "service/config/store.h"

namespace velqor::service::config {

// The failure texts of one source's step. Formats take the cause's text for %w; the merge and
// decode texts follow the key store's name.
struct SourceMessages {
  const char* load;
  const char* to_map;
  const char* merge;
  const char* decode;
  const char* close;     // logged with the error as detail when closing fails
  bool close_at_error;   // logged at error level, else at info level
};

inline constexpr SourceMessages kFileMessages{
    "load本地配置错误: %w", "解析本地配置到map错误: %w", "合并本地配置错误: %w",
    "解析本地配置到结构体错误: %w", "关闭读本地配置错误", false};
inline constexpr SourceMessages kEnvMessages{
    "load环境变量错误: %w", "解析环境变量到map错误: %w", "合并环境变量错误: %w",
    "解析环境变量到结构体错误: %w", "关闭读环境变量错误", true};
// For the configuration-centre source (installed by the etcd module through AddSourceBeforeFile).
inline constexpr SourceMessages kEtcdMessages{
    "load etcd配置错误: %w", "解析etcd配置到map错误: %w", "合并etcd配置错误: %w",
    "解析etcd配置到结构体错误: %w", "关闭etcd配置源错误", false};

inline constexpr char kErrEnvAfterFile[] = "读文件配置，合并环境变量到结构体错误: %w";
inline constexpr char kErrFileAfterEtcd[] = "合并配置文件到结构体错误: %w";
inline constexpr char kErrEnvAfterEtcd[] = "合并环境变量到结构体错误: %w";
inline constexpr char kErrEtcdConn[] = "读配置,etcd连接创建错误: %w";
inline constexpr char kErrEtcdSource[] = "读etcd配置错误: %w";
inline constexpr char kErrDecrypt[] = "解析密码错误: %v";

class Source {
 public:
  virtual ~Source() = default;
  // The source's key tree (a map), resolved already where the source resolves values.
  virtual Result<nlohmann::json> Read() = 0;
  virtual const SourceMessages& Messages() const = 0;
  // Whether a text from this source may replace a whole section of the store.
  virtual bool MayReplaceSections() const { return true; }
  virtual Error Close() { return {}; }
};

// A file or a directory: a directory stands for every file directly in it whose name does not
// begin with a dot, in name order. ".json" files are read as JSON, ".yaml" as YAML; any other
// extension fails.
std::unique_ptr<Source> NewFileSource(std::string path);
// The process environment: every variable whose name holds a dot is a key path ("App.Redis.
// Password"). Names without a dot and the variables of the cipher key are left out, and a text
// never replaces a whole section of the store.
std::unique_ptr<Source> NewEnvSource();

// One document (a file's or a configuration-centre key's text) decoded by the extension of
// its name and resolved. A name without an extension is a raw value stored under the name.
Result<nlohmann::json> DecodeDocument(std::string_view name, std::string_view text);

// Puts src's keys over dst's: maps are merged key by key at every depth, other values replace.
void MergeMaps(nlohmann::json& dst, const nlohmann::json& src);

// YAML text as a key tree, with the scalar rules of the settings file: plain scalars become
// null, booleans or numbers only where the text is the value's own form; quoted ones stay texts.
Result<nlohmann::json> YamlToJson(std::string_view text);

// Resolves the ENC and AES forms of every text inside doc, in place:
//   "ENC(" + Base64 + ")" becomes the decoded bytes ("ENC()" the empty text);
//   "AES(" + Base64 + ")" becomes the text deciphered with the configuration-value key.
// A value that cannot be decoded or deciphered fails with "解析密码错误: %v".
Error DecryptConfig(nlohmann::json& doc);

namespace detail {
// Reads, merges and returns the tree to decode; Close failures are logged here.
Error ReadAndMerge(Source& src);
Error DecodeFailed(const SourceMessages& m, const Error& e);
}  // namespace detail

// Merges one source into the store and decodes the store into rec.
template <class T>
Error ScanSource(Source& src, T& rec) {
  VELQOR_RETURN_IF_ERROR(detail::ReadAndMerge(src));
  if (Error e = Store().Decode(rec)) return detail::DecodeFailed(src.Messages(), e);
  return {};
}

// The environment step.
template <class T>
Error ScanEnv(T& rec) {
  auto src = NewEnvSource();
  return ScanSource(*src, rec);
}

// The file step, then the environment step.
template <class T>
Error ScanFile(const std::string& path, T& rec) {
  auto src = NewFileSource(path);
  VELQOR_RETURN_IF_ERROR(ScanSource(*src, rec));
  if (Error e = ScanEnv(rec)) return errors::Wrapf(kErrEnvAfterFile, e);
  return {};
}

// Extra sources for Scan. A factory is given the configuration-centre prefix and the etcd
// section as they stand after the first file and environment steps; it returns the source, or
// null when it has nothing to add, or fails (its error ends the load as it is). Factories added
// before the file run only when the etcd section names endpoints; the file and the environment
// then win over them. Factories added after the environment always run and win over all.
using SourceFactory =
    std::function<Result<std::unique_ptr<Source>>(const std::string& prefix, const Etcd& etcd)>;
void AddSourceBeforeFile(SourceFactory f);
void AddSourceAfterEnv(SourceFactory f);
// Removes every added factory (tests).
void ClearSources();

namespace detail {
std::vector<SourceFactory> Factories(bool before);
void WarnNoCentre(const std::string& prefix);
}  // namespace detail

// The configuration centre (when etcd has endpoints), then the file, then the environment.
template <class T>
Error Scan(const std::string& path, const std::string& prefix, const Etcd& etcd, T& rec) {
  auto run = [&](const SourceFactory& f) -> Error {
    auto src = f(prefix, etcd);
    VELQOR_RETURN_IF_ERROR(src);
    if (!*src) return {};
    return ScanSource(**src, rec);
  };
  if (!etcd.Endpoints.empty()) {
    if (prefix.empty()) return errors::Wrapf(kErrEtcdSource, errors::New("配置中心的键前缀为空"));
    auto before = detail::Factories(true);
    if (before.empty()) detail::WarnNoCentre(prefix);
    for (const auto& f : before) {
      VELQOR_RETURN_IF_ERROR(run(f));
    }
  }
  {
    auto src = NewFileSource(path);
    if (Error e = ScanSource(*src, rec)) return errors::Wrapf(kErrFileAfterEtcd, e);
  }
  if (Error e = ScanEnv(rec)) return errors::Wrapf(kErrEnvAfterEtcd, e);
  for (const auto& f : detail::Factories(false)) {
    VELQOR_RETURN_IF_ERROR(run(f));
  }
  return {};
}

}  // namespace velqor::service::config
