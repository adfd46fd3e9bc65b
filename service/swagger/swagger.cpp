/*
 * Keeps a locked map from instance names to document functions and serves the documentation page
 * over HTTP. Handler turns the route's remaining path into a file name, then answers from ReadDoc
 * for "doc.json" or from the embedded table through Asset. The document is looked up by name on
 * each request, so a later Register takes effect without a new handler.
 */
#include "service/swagger/swagger.h"

#include <map>
#include <mutex>

namespace velqor::service::swagger {

namespace {

std::mutex& Mu() {
  // Allocated once and not deleted, so the mutex outlives static destructors that might still use
  // the registry; the map below works the same way.
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<std::string, DocFunc>& Docs() {
  static auto* docs = new std::map<std::string, DocFunc>;
  return *docs;
}

std::string_view ContentType(std::string_view file) {
  auto ends = [&](std::string_view ext) {
    return file.size() >= ext.size() && file.substr(file.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "application/javascript; charset=utf-8";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

void Register(const std::string& name, DocFunc doc) {
  std::lock_guard l(Mu());
  Docs()[name] = std::move(doc);
}

std::optional<std::string> ReadDoc(const std::string& name) {
  DocFunc doc;
  {
    std::lock_guard l(Mu());
    auto it = Docs().find(name);
    if (it == Docs().end()) return std::nullopt;
    // Copying the function out lets it run after the lock is released, so a document function may
    // itself call Register or ReadDoc without deadlock.
    doc = it->second;
  }
  return doc();
}

std::optional<std::string_view> Asset(std::string_view file) {
  for (size_t i = 0; i < files::detail::kCount; ++i) {
    const auto& e = files::detail::kEntries[i];
    // The view points into the embedded data and copies nothing; names must match exactly,
    // including case.
    if (file == e.path) return std::string_view(e.begin, static_cast<size_t>(e.end - e.begin));
  }
  return std::nullopt;
}

std::vector<std::string_view> Assets() {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < files::detail::kCount; ++i) out.emplace_back(files::detail::kEntries[i].path);
  return out;
}

web::Handler Handler(std::string name) {
  return [name = std::move(name)](web::Ctx& c) {
    std::string file = c.Param("any");
    // One leading slash is dropped, so "/index.html" and "index.html" find the same entry.
    if (!file.empty() && file[0] == '/') file.erase(0, 1);
    if (file.empty()) file = "index.html";
    if (file == "doc.json") {
      auto doc = ReadDoc(name);
      if (!doc) return c.Data(404, "text/plain; charset=utf-8", "no document registered");
      return c.Data(200, ContentType(file), std::move(*doc));
    }
    auto asset = Asset(file);
    if (!asset) return c.Data(404, "text/plain; charset=utf-8", "not found");
    c.Data(200, ContentType(file), std::string(*asset));
  };
}

}  // namespace velqor::service::swagger
