/*
 * Reads settings from files and environment variables as JSON trees and merges them into the
 * shared store. ReadAndMerge drives one source: it reads, closes, checks that the result is a map,
 * then merges. JSON and YAML documents have their ENC(...) and AES(...) texts resolved as part of
 * decoding; environment values skip that step. Factories for further sources are kept in two lists
 * behind one mutex.
 */
#include "service/config/source.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <fstream>
#include <mutex>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "errors/format.h"
#include "logger/logger.h"
#include "service/util/aaes/aaes.h"

extern char** environ;

namespace velqor::service::config {

namespace {

namespace fs = std::filesystem;

// A sign needs at least one digit after it, so "-" alone is not an integer.
bool IsInt(const std::string& s) {
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i >= s.size()) return false;
  return std::all_of(s.begin() + static_cast<long>(i), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsFloat(const std::string& s) {
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  bool digits = false, dot = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else if ((c == 'e' || c == 'E') && digits) {
      size_t j = i + 1;
      if (j < s.size() && (s[j] == '-' || s[j] == '+')) ++j;
      if (j >= s.size()) return false;
      for (; j < s.size(); ++j) {
        if (s[j] < '0' || s[j] > '9') return false;
      }
      return true;
    } else {
      return false;
    }
  }
  return digits;
}

// A plain YAML scalar in the core schema: null, booleans, numbers, else text. A number is
// taken only where its text is the number's own form, so that "0123" or "1.50" reach a text
// member unchanged; numeric members still read such texts through weak typing.
nlohmann::json PlainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (IsInt(s)) {
    int64_t i;
    uint64_t u;
    // Printing the number back must give the same text: "+5" prints as "5", so it stays text.
    if (decode::ParseInt(s, i) && std::to_string(i) == s) return i;
    // Reached for whole numbers above INT64_MAX, which still fit uint64_t.
    if (decode::ParseUint(s, u) && std::to_string(u) == s) return u;
    return s;
  }
  if (IsFloat(s)) {
    double d;
    if (decode::ParseFloat(s, d)) {
      nlohmann::json j = d;
      // The same round trip for floats: "1.5" becomes a number, while "2.0" prints as "2" and
      // "1e3" as "1000", so both stay text.
      if (decode::NumberText(j) == s) return j;
    }
  }
  return s;
}

nlohmann::json FromYAML(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined: return nullptr;
    case YAML::NodeType::Scalar: {
      const std::string& tag = n.Tag();
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return n.Scalar();  // quoted or !!str
      return PlainScalar(n.Scalar());
    }
    case YAML::NodeType::Sequence: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& x : n) out.push_back(FromYAML(x));
      return out;
    }
    case YAML::NodeType::Map: {
      nlohmann::json out = nlohmann::json::object();
      // The key is taken as its plain text, so a YAML key 1 becomes "1".
      for (const auto& kv : n) out[kv.first.Scalar()] = FromYAML(kv.second);
      return out;
    }
  }
  return nullptr;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Errorf("open %s: %s", path, ::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return errors::Errorf("read %s: %s", path, ::strerror(errno));
  return ss.str();
}


class FileSource final : public Source {
 public:
  explicit FileSource(std::string path) : path_(std::move(path)) {}

  Result<nlohmann::json> Read() override {
    std::error_code ec;
    // A path that is missing or cannot be examined also goes to ReadOne, so the caller gets the
    // error from opening it.
    if (!fs::is_directory(path_, ec)) return ReadOne(path_);
    std::vector<std::string> files;
    for (fs::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      // A separate error code, because ec controls the loop: a failed check on one entry must not
      // end the listing.
      std::error_code fec;
      if (name.empty() || name[0] == '.' || it->is_directory(fec)) continue;
      files.push_back(it->path().string());
    }
    if (ec) return errors::Errorf("read dir %s: %s", path_, ec.message());
    // Directory order is unspecified. Sorting fixes which file wins, since a later one overrides
    // an earlier one. The order is by text, so "10.yaml" comes before "9.yaml".
    std::sort(files.begin(), files.end());
    nlohmann::json all = nlohmann::json::object();
    for (const auto& f : files) {
      auto doc = ReadOne(f);
      VELQOR_RETURN_IF_ERROR(doc);
      // An empty document adds nothing and is no error, unlike a top-level list or text.
      if (doc->is_null()) continue;
      if (!doc->is_object()) return errors::Errorf("%s: 顶层不是键值映射", f);
      // Keys differing only in case meet in the store; merge them the store's way here too.
      MergeMaps(all, LowerKeys(*doc));
    }
    return all;
  }
  const SourceMessages& Messages() const override { return kFileMessages; }

 private:
  static Result<nlohmann::json> ReadOne(const std::string& path) {
    auto text = ReadFile(path);
    VELQOR_RETURN_IF_ERROR(text);
    return DecodeDocument(path, *text);
  }

  std::string path_;
};

class EnvSource final : public Source {
 public:
  Result<nlohmann::json> Read() override {
    std::vector<std::pair<std::string, std::string>> vars;
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      // Only the first equals sign separates name from value, so "a.b=x=y" gives the value "x=y".
      size_t eq = kv.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      std::string name(kv.substr(0, eq));
      if (name == aaes::kKeyEnv || name == aaes::kKeyFileEnv) continue;  // never into the store
      // A name without a dot could only stand for a whole section (SERVICE, APP): a text
      // there fails the decode, so such variables of the surroundings are not settings.
      if (name.find('.') == std::string::npos) continue;
      vars.emplace_back(std::move(name), std::string(kv.substr(eq + 1)));
    }
    // A name sorts before its own extensions, so "a.b" is handled before "a.b.c". The longer name
    // then replaces the text at "a.b" with a map, whatever order the environment had.
    std::sort(vars.begin(), vars.end());
    nlohmann::json tree = nlohmann::json::object();
    for (const auto& [name, value] : vars) {
      std::vector<std::string> path;
      size_t start = 0;
      bool bad = false;
      for (;;) {
        size_t dot = name.find('.', start);
        std::string seg = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (seg.empty()) bad = true;
        path.push_back(std::move(seg));
        if (dot == std::string::npos) break;
        start = dot + 1;
      }
      // Names with an empty segment, such as "a..b" or "a.", are skipped.
      if (bad) continue;
      nlohmann::json* cur = &tree;
      for (size_t i = 0; i + 1 < path.size(); ++i) {
        nlohmann::json& next = (*cur)[path[i]];
        if (!next.is_object()) next = nlohmann::json::object();
        cur = &next;
      }
      (*cur)[path.back()] = value;
    }
    return tree;
  }
  const SourceMessages& Messages() const override { return kEnvMessages; }
  // ReadAndMerge passes the opposite of this answer to the store's Merge.
  bool MayReplaceSections() const override { return false; }
};

// Guards both factory lists; take it for every read or change of them.
std::mutex g_factories_mu;
std::vector<SourceFactory> g_before, g_after;

// Walks maps and lists in place and replaces wrapped texts with their plain form. ENC(...) is only
// Base64 and needs no key; AES(...) needs the key, which is fetched at the first such text and
// reused through key and key_loaded. A document without AES texts therefore loads without a key.
Error Resolve(nlohmann::json& v, std::string& key, bool& key_loaded) {
  if (v.is_object() || v.is_array()) {
    for (auto& x : v) {
      VELQOR_RETURN_IF_ERROR(Resolve(x, key, key_loaded));
    }
    return {};
  }
  if (!v.is_string()) return {};
  const std::string& s = v.get_ref<const std::string&>();
  // Five is the length of "ENC()", so the subtraction below cannot wrap. For "ENC(abc)", eight
  // characters, it leaves the three inside the brackets.
  if (s.size() < 5 || s.back() != ')') return {};
  // This views the string held by v, so v may be overwritten only after decoding has finished with
  // it.
  std::string_view inner = std::string_view(s).substr(4, s.size() - 5);
  if (s.starts_with("ENC(")) {
    auto plain = aaes::DecodeBase64(inner);
    if (!plain.ok()) return errors::Wrapf(kErrDecrypt, plain.error());
    v = *plain;
  } else if (s.starts_with("AES(")) {
    if (!key_loaded) {
      auto k = aaes::GetPKey();
      if (!k.ok()) return errors::Wrapf(kErrDecrypt, k.error());
      key = *k;
      key_loaded = true;
    }
    auto plain = aaes::Decrypt(inner, key);
    if (!plain.ok()) return errors::Wrapf(kErrDecrypt, plain.error());
    v = *plain;
  }
  return {};
}

}  // namespace

// On an error, texts visited before the failing one are already replaced in doc, so callers should
// drop it, as DecodeDocument does.
Error DecryptConfig(nlohmann::json& doc) {
  std::string key;
  bool loaded = false;
  Error e = Resolve(doc, key, loaded);
  std::fill(key.begin(), key.end(), '\0');
  return e;
}

// Only two maps are merged key by key; anything else in src, including a list or null, replaces
// the value in dst. Merging {"a":{"y":2}} into {"a":{"x":1}} keeps both x and y.
void MergeMaps(nlohmann::json& dst, const nlohmann::json& src) {
  for (const auto& [k, v] : src.items()) {
    auto it = dst.find(k);
    if (it != dst.end() && it->is_object() && v.is_object()) MergeMaps(*it, v);
    else dst[k] = v;
  }
}

// Turns the YAML library's exceptions into an Error, so callers need no try block.
Result<nlohmann::json> YamlToJson(std::string_view text) {
  try {
    return FromYAML(YAML::Load(std::string(text)));
  } catch (const YAML::Exception& e) {
    return errors::New(e.what());
  }
}

Result<nlohmann::json> DecodeDocument(std::string_view name, std::string_view text) {
  std::string_view base = name.substr(name.find_last_of('/') == std::string_view::npos ? 0 : name.find_last_of('/') + 1);
  // The dot is sought in the last path part only, so one in a directory name does not count as an
  // extension.
  size_t dot = base.rfind('.');
  nlohmann::json doc;
  if (dot == std::string_view::npos) {
    doc = nlohmann::json::object();
    // Without an extension the content becomes one text under the given name, unchanged: it
    // returns before DecryptConfig, so an ENC(...) text stays as written.
    doc[std::string(name)] = std::string(text);
    return doc;
  }
  std::string_view ext = base.substr(dot + 1);
  // The comparison is exact, so "yml" and "JSON" are refused.
  if (ext == "json") {
    try {
      doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      return errors::Errorf("%s: %s", name, e.what());
    }
  } else if (ext == "yaml") {
    auto y = YamlToJson(text);
    if (!y.ok()) return errors::Errorf("%s: %s", name, y.error().Text());
    doc = std::move(*y);
  } else {
    return errors::Errorf("不支持的配置文件扩展名 %q (只读json和yaml): %s", ext, name);
  }
  VELQOR_RETURN_IF_ERROR(DecryptConfig(doc));
  return doc;
}

std::unique_ptr<Source> NewFileSource(std::string path) {
  return std::make_unique<FileSource>(std::move(path));
}

std::unique_ptr<Source> NewEnvSource() { return std::make_unique<EnvSource>(); }

// Factories keep the order in which they were added.
void AddSourceBeforeFile(SourceFactory f) {
  std::lock_guard lk(g_factories_mu);
  g_before.push_back(std::move(f));
}

void AddSourceAfterEnv(SourceFactory f) {
  std::lock_guard lk(g_factories_mu);
  g_after.push_back(std::move(f));
}

void ClearSources() {
  std::lock_guard lk(g_factories_mu);
  g_before.clear();
  g_after.clear();
}

namespace detail {

// Returns a copy made under the lock, so callers can run the factories without holding it and
// without seeing later additions.
std::vector<SourceFactory> Factories(bool before) {
  std::lock_guard lk(g_factories_mu);
  return before ? g_before : g_after;
}

void WarnNoCentre(const std::string& prefix) {
  logger::Warnf("etcd配置源未接入, 未读取配置中心 %s 下的配置", prefix);
}

Error ReadAndMerge(Source& src) {
  const SourceMessages& m = src.Messages();
  auto tree = src.Read();
  // Close runs even when the read failed. Its own error is only logged, at the level the source
  // chooses, and does not stop the merge.
  if (Error ce = src.Close()) {
    auto l = logger::WithContext(logger::NewErrorContext(Context(), ce));
    if (m.close_at_error) l.Errorf("%s", m.close);
    else l.Infof("%s", m.close);
  }
  if (!tree.ok()) return errors::Wrapf(m.load, tree.error());
  // An empty document reads as null and counts as an empty map, so it is not rejected below.
  nlohmann::json t = tree->is_null() ? nlohmann::json::object() : std::move(*tree);
  if (!t.is_object())
    return errors::Wrapf(m.to_map,
                         errors::Errorf("the settings are a %s, not a map", decode::KindName(t)));
  if (Error e = Store().Merge(t, !src.MayReplaceSections())) {
    return errors::Wrapf(Store().Name() + m.merge, e);
  }
  return {};
}

Error DecodeFailed(const SourceMessages& m, const Error& e) {
  return errors::Wrapf(Store().Name() + m.decode, e);
}

}  // namespace detail
}  // namespace velqor::service::config
