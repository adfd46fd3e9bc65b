// The process-wide registry of API documents and the handler of the documentation route.
//
// A service registers its document under an instance name before its servers start; the
// handler serves, below the route's "*any" parameter, "doc.json" (the document rendered at
// that moment), "index.html" (also for an empty path) and the page's assets, which are
// compiled into the program from the pinned npm package: nothing is fetched at run time.
// Registering a name again replaces its document. The registry has a lock of its own, held
// only while an entry is looked up or replaced, never while a document renders.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/web/web.h"

namespace velqor::service::swagger {

inline constexpr std::string_view kDefaultName = "swagger";

using DocFunc = std::function<std::string()>;

void Register(const std::string& name, DocFunc doc);
// The rendered document of `name`, or nothing when none is registered.
std::optional<std::string> ReadDoc(const std::string& name);

// The handler of "<prefix>/swagger/*any" for the document `name`.
web::Handler Handler(std::string name = std::string(kDefaultName));

// The embedded page files (index.html and the package's assets), by file name.
std::optional<std::string_view> Asset(std::string_view file);
std::vector<std::string_view> Assets();

namespace files::detail {
struct Entry {
  const char* path;
  const char* begin;
  const char* end;
};
extern const Entry kEntries[];
extern const size_t kCount;
}  // namespace files::detail

}  // namespace velqor::service::swagger
