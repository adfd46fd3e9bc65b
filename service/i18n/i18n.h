// Message bundles of the language directory: one YAML file per language, mapping a message id
// (an error code in decimal) to its text. Both servers read the same directory; they differ only
// in which files they take (LoadEachFile for gRPC, LoadLanguages for HTTP).
//
// Loaded once at start and only read afterwards, so every type here is safe to share.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/error.h"

namespace velqor::i18n {

// The canonical form of a well-formed language tag (BCP 47): language in lower case, script in
// title case, region in upper case ("zh-cn" -> "zh-CN", "en_us" -> "en-US"). Only the form is
// checked; there is no registry of known subtags.
Result<std::string> CanonicalTag(std::string_view text);

// The messages of one language.
class Messages {
 public:
  // Parses a bundle document. A value is a text, or a map that holds the text under "other"
  // (plural forms; only "other" is used); any other map nests ids as "parent.child".
  static Result<Messages> Parse(std::string_view yaml);
  static Result<Messages> LoadFile(const std::string& path);

  // The template of id, or nullptr when the bundle has none.
  const std::string* Find(std::string_view id) const;
  // The message of id with its placeholders filled from data; empty when id is missing.
  std::string Localize(std::string_view id, const nlohmann::json& data) const;
  size_t size() const { return texts_.size(); }

 private:
  std::map<std::string, std::string, std::less<>> texts_;
};

// Fills "{{.key}}" placeholders (also "{{ .a.b }}") from an object; a key that data lacks
// gives "<no value>". Anything else between braces is kept as written.
std::string Execute(std::string_view tmpl, const nlohmann::json& data);

// The gRPC reading: every entry of dir that is not a directory is a bundle; its name without a
// trailing ".yaml" must be a language tag. Keyed by the canonical tag. Fails on an unreadable
// directory, a name that is no tag, or a file that does not parse.
Result<std::map<std::string, Messages>> LoadEachFile(const std::string& dir);

// The HTTP reading: the entries that are not directories, end with ".yaml" and do not begin
// with "." name the languages, in file-name order; each is loaded from "<canonical tag>.yaml",
// so a file whose name is not already canonical (en-us.yaml) is not found and fails the load.
Result<std::vector<std::pair<std::string, Messages>>> LoadLanguages(const std::string& dir);

}  // namespace velqor::i18n
