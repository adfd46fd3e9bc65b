/*
 * Chooses a language for each web request and leaves a function in its context that translates
 * message ids into that language. I18nLocalize calls Pick once, before the later handlers run, and
 * the stored function calls Localize whenever a message is needed. The loaded bundles are shared
 * and read-only.
 */
#include "service/middleware/http/i18n.h"

#include <algorithm>
#include <cstdlib>

#include "service/httpx/httpx.h"

namespace velqor::middleware::http {

namespace {

// "en-GB" gives "en"; without a hyphen find returns npos and the whole tag is kept.
std::string Primary(const std::string& tag) { return tag.substr(0, tag.find('-')); }

struct Wanted {
  std::string tag;
  double q;
};

// "da, en-GB;q=0.8, en;q=0.7" in descending preference.
std::vector<Wanted> ParseAcceptLanguage(const std::string& h) {
  std::vector<Wanted> out;
  size_t i = 0;
  while (i < h.size()) {
    size_t comma = h.find(',', i);
    // The last entry has no comma; ending it at the size puts i past the end and stops the loop.
    if (comma == std::string::npos) comma = h.size();
    std::string part = h.substr(i, comma - i);
    i = comma + 1;
    double q = 1;
    size_t semi = part.find(';');
    if (semi != std::string::npos) {
      std::string params = part.substr(semi + 1);
      size_t qp = params.find("q=");
      // strtod gives 0 for an unreadable number, so such an entry is dropped below just like an
      // explicit q=0, which in HTTP means not acceptable.
      if (qp != std::string::npos) q = std::strtod(params.c_str() + qp + 2, nullptr);
      part = part.substr(0, semi);
    }
    // For a blank part the search returns npos and everything is erased; the next line then works
    // on an empty string, as npos + 1 is 0.
    part.erase(0, part.find_first_not_of(" \t"));
    part.erase(part.find_last_not_of(" \t") + 1);
    if (part.empty() || q <= 0) continue;
    auto canon = i18n::CanonicalTag(part);
    out.push_back({canon.ok() ? *canon : part, q});
  }
  // Stable, so equal weights keep the header's order: "en;q=0.5, fr, de" becomes fr, de, en.
  std::stable_sort(out.begin(), out.end(), [](const Wanted& a, const Wanted& b) { return a.q > b.q; });
  return out;
}

}  // namespace

Result<std::shared_ptr<const Languages>> Languages::Load(const std::string& dir) {
  auto loaded = i18n::LoadLanguages(dir);
  VELQOR_RETURN_IF_ERROR(loaded);
  auto l = std::make_shared<Languages>();
  l->langs_ = std::move(*loaded);
  return std::shared_ptr<const Languages>(std::move(l));
}

// Exact match only. The pointer refers into langs_ and lives as long as this object.
const i18n::Messages* Languages::Find(const std::string& tag) const {
  for (const auto& [t, m] : langs_) {
    if (t == tag) return &m;
  }
  return nullptr;
}

std::string Languages::Pick(const web::Ctx& c) const {
  std::string q = c.Query("lang");
  // An explicit choice, here or in the header below, is returned without a look at the bundles;
  // Localize deals with one that has none.
  if (!q.empty()) return q;
  std::string h = c.GetHeader("x-request-locale");
  if (!h.empty()) return h;
  std::string accept = c.GetHeader("Accept-Language");
  if (accept.empty() || langs_.empty()) return "";
  auto wanted = ParseAcceptLanguage(accept);
  // Each wanted tag is tried exactly and then by primary language before the next one gets its
  // turn. With bundles zh and en-US, "en-GB, zh;q=0.5" picks en-US.
  for (const auto& w : wanted) {
    for (const auto& [t, m] : langs_) {
      if (t == w.tag) return t;
    }
    for (const auto& [t, m] : langs_) {
      if (Primary(t) == Primary(w.tag)) return t;
    }
  }
  // Nothing matched, so the first loaded language is used; the test above ensured there is one.
  return langs_.front().first;
}

std::optional<std::string> Languages::Localize(const std::string& lang, const std::string& id,
                                               const nlohmann::json& data) const {
  // The default language stands in for a language without a bundle, never for a message
  // missing from the request's bundle: that answer keeps the error's own text.
  const i18n::Messages* m = Find(lang);
  if (!m) m = Find(kDefaultLanguage);
  if (!m || !m->Find(id)) return std::nullopt;
  return m->Localize(id, data);
}

web::Handler I18nLocalize(std::shared_ptr<const Languages> langs) {
  return [langs = std::move(langs)](web::Ctx& c) {
    std::string lang = langs->Pick(c);
    // The function owns a reference to the bundles and a copy of the language, so it depends on
    // neither this handler nor the request's headers. It must be set before Next, which runs the
    // handlers that use it.
    c.Set(httpx::kLocalizerKey, httpx::Localizer([langs, lang](const std::string& id, const nlohmann::json& data) {
            return langs->Localize(lang, id, data);
          }));
    c.Next();
  };
}

}  // namespace velqor::middleware::http
