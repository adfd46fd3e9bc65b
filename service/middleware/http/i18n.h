// The HTTP language middleware: fixes each request's language and hands the error answers a
// localizer for it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/i18n/i18n.h"
#include "service/web/web.h"

namespace velqor::middleware::http {

inline constexpr char kDefaultLanguage[] = "zh";

class Languages {
 public:
  // Loads the bundles of dir; fails as start-up must (unreadable dir, bad names, bad files).
  static Result<std::shared_ptr<const Languages>> Load(const std::string& dir);

  // The language a request asks for: query "lang", header "x-request-locale", else the best
  // match of "Accept-Language" among the loaded languages (the first loaded when none
  // matches); empty when the request names none.
  std::string Pick(const web::Ctx& c) const;
  // The message of id in lang's bundle, or in the default language's (zh) when lang has no
  // bundle; nullopt when that bundle lacks the id (the answer then keeps the error's text).
  std::optional<std::string> Localize(const std::string& lang, const std::string& id,
                                      const nlohmann::json& data) const;

 private:
  std::vector<std::pair<std::string, i18n::Messages>> langs_;
  const i18n::Messages* Find(const std::string& tag) const;
};

web::Handler I18nLocalize(std::shared_ptr<const Languages> langs);

}  // namespace velqor::middleware::http
