// The OpenAPI 2.0 document of the driver API.
//
// The paths come from the route table itself (one operation per served route, none more) and
// the definitions from the records' own descriptors (VELQOR_FIELDS), so that neither can drift
// from what is served. What only a reader needs (summaries, tags, which record a body or an
// answer is) stands in one table keyed by route; a route missing from it fails the build of
// the document instead of going undocumented.
//
// The document is kept as a JSON template with six placeholders, filled from SwaggerInfo
// whenever it is read.
#pragma once

#include <string>
#include <vector>

#include "errors/error.h"

namespace velqor::swagger {

struct DocInfo {
  std::string Version;
  std::string Host;
  std::string BasePath;
  std::vector<std::string> Schemes;
  std::string Title;
  std::string Description;
  std::string InfoInstanceName;
};

// What the document is registered and rendered with.
extern DocInfo SwaggerInfo;

// One served route: method and full path ("/driver/..." with ":x" parameters).
struct Operation {
  std::string method;
  std::string path;
  std::string handler;
};

// The document template; fails on a route it has no entry for or a path outside the base path.
Result<std::string> DocTemplate(const std::vector<Operation>& routes);
// The template with its placeholders filled from info.
std::string Render(const std::string& tmpl, const DocInfo& info);
// Builds the template and registers it, rendered from SwaggerInfo, in the process's document
// registry under SwaggerInfo.InfoInstanceName.
Error Register(const std::vector<Operation>& routes);

}  // namespace velqor::swagger
