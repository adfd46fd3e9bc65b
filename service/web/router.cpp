/*
 * Routes live in one tree of path segments per method: registration checks a new path against its
 * tree and then adds it, and Serve finds the chain for a request and runs it through Ctx. When
 * nothing matches, Serve tries the path with its trailing slash toggled and redirects if that has
 * a route, else it runs the no-route chain. Global handlers are copied into a route's chain when
 * it is registered, so Use must come before the routes it should cover. Lookups take no lock and
 * Ctx points into the tree, so registration must be over before requests are served.
 */
#include <algorithm>
#include <utility>

#include "errors/format.h"
#include "errors/text.h"
#include "service/web/web.h"

namespace velqor::web {

bool HeaderLess::operator()(const std::string& a, const std::string& b) const {
  // Header names are ASCII: folded inline, as the C locale's tolower would, without a library
  // call per character (every header of every request is compared this way).
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // Compared as unsigned, so bytes above 127 sort the same whether or not the platform's char is
    // signed.
    return static_cast<unsigned char>(text::AsciiLowerByte(x)) < static_cast<unsigned char>(text::AsciiLowerByte(y));
  });
}

std::string Request::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::string Request::Query(const std::string& name) const {
  auto it = query.find(name);
  return it == query.end() ? std::string() : it->second;
}

// Only the pointer to the chain is kept, so the chain must outlive the request's handling. The
// index starts at -1 because Next advances it before running anything.
void Ctx::Start(const HandlersChain* chain, std::vector<std::pair<std::string, std::string>> params,
                std::string full_path) {
  chain_ = chain;
  index_ = -1;
  params_ = std::move(params);
  full_path_ = std::move(full_path);
}

// A handler may call Next itself to run the rest of the chain and then continue. With three
// handlers, if the first calls Next, the inner loop runs the second and third and leaves the index
// at 3; the outer loop then moves it to 4 and stops, so no handler runs twice.
void Ctx::Next() {
  ++index_;
  while (chain_ && index_ < static_cast<int64_t>(chain_->size())) {
    if (index_ + 1 == static_cast<int64_t>(chain_->size()) && !left_checks_.empty()) {
      // Checks left and not taken are made before the last handler, never skipped.
      auto left = std::exchange(left_checks_, {});
      // The list was emptied beforehand, so a nested Next does not repeat these checks. The first
      // one that answers or aborts keeps the later checks and the last handler from running here.
      for (auto& [key, check] : left) {
        check(*this);
        if (Written() || IsAborted()) {
          Abort();
          return;
        }
      }
    }
    (*chain_)[static_cast<size_t>(index_)](*this);
    ++index_;
  }
}

// The first match in path order wins if a pattern repeats a name. Matching never records an empty
// value, so for a matched route an empty result means there is no such parameter.
std::string Ctx::Param(const std::string& name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

// Removes every field already stored under the name, so exactly one remains.
void Ctx::SetHeader(const std::string& name, std::string value) {
  res_.headers.erase(name);
  res_.headers.emplace(name, std::move(value));
}

void Ctx::Data(int status, std::string_view content_type, std::string body) {
  res_.status = status;
  SetHeader("Content-Type", std::string(content_type));
  res_.body = std::move(body);
  res_.written = true;
}

void Ctx::Redirect(int status, std::string location) {
  res_.status = status;
  SetHeader("Location", std::move(location));
  res_.written = true;
}

// One segment position in a method's tree; the root stands for "/". Routes through a node share
// its single parameter child, and so its name. The has flag tells the end of a route from a node
// that only leads to longer ones.
struct Engine::Node {
  std::map<std::string, std::unique_ptr<Node>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::unique_ptr<Node> catchall;
  std::string catchall_name;
  bool has = false;
  HandlersChain handlers;
  std::string full_path;
};

struct Engine::Match {
  const Node* node = nullptr;
  std::vector<std::pair<std::string, std::string>> params;
};

namespace {

// A trailing slash leaves an empty last segment: "/a/b/" gives "a", "b" and "", so "/a/b" and
// "/a/b/" are different routes. Both "" and "/" give no segments, which is the root.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> segs;
  if (path.empty() || path == "/") return segs;
  size_t i = path[0] == '/' ? 1 : 0;
  for (;;) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) {
      segs.push_back(path.substr(i));
      break;
    }
    segs.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return segs;
}

// Joins with one slash: "/api/" and "/users" give "/api/users". An empty rel keeps base as it is,
// trailing slash included.
std::string JoinPath(const std::string& base, const std::string& rel) {
  if (rel.empty()) return base.empty() ? "/" : base;
  std::string out = base;
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (rel[0] != '/') out += '/';
  out += rel;
  return out;
}

}  // namespace

Engine::Engine() { RebuildNoRoute(); }
Engine::~Engine() = default;

void Engine::Use(Handler h) {
  global_.push_back(std::move(h));
  RebuildNoRoute();
}

// Reassigns the very chain that Serve hands out by pointer, so it must not run while requests are
// being handled.
void Engine::RebuildNoRoute() {
  no_route_ = global_;
  no_route_.insert(no_route_.end(), no_route_user_.begin(), no_route_user_.end());
  no_method_ = global_;
  no_method_.insert(no_method_.end(), no_method_user_.begin(), no_method_user_.end());
}

void Engine::NoRoute(HandlersChain handlers) {
  no_route_user_ = std::move(handlers);
  RebuildNoRoute();
}

void Engine::NoMethod(HandlersChain handlers) {
  no_method_user_ = std::move(handlers);
  RebuildNoRoute();
}

RouterGroup Engine::Group(const std::string& prefix, HandlersChain handlers) {
  return RouterGroup(this, prefix, std::move(handlers));
}

Error Engine::Handle(const std::string& method, const std::string& path, HandlersChain handlers) {
  const std::vector<std::string> segs = Split(path);
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string& seg = segs[i];
    if (seg.empty() || (seg[0] != ':' && seg[0] != '*')) continue;
    if (seg.size() == 1) {
      return errors::Errorf("http route %s %s: a parameter needs a name", method, path);
    }
    if (seg[0] == '*' && i + 1 != segs.size()) {
      return errors::Errorf("http route %s %s: %s must be the last segment", method, path, seg);
    }
  }
  // Checked on the existing table first, so a refused route leaves no nodes behind.
  auto tree = trees_.find(method);
  // Null once the path leaves the existing tree; nothing below that point can conflict.
  const Node* at = tree == trees_.end() ? nullptr : tree->second.get();
  std::string earlier;  // the existing route's spelling of the path walked so far
  for (const std::string& seg : segs) {
    if (!at) break;
    const bool param = !seg.empty() && seg[0] == ':';
    const bool catchall = !seg.empty() && seg[0] == '*';
    const std::string& have = param ? at->param_name : at->catchall_name;
    const Node* next = param ? at->param.get() : catchall ? at->catchall.get() : nullptr;
    // A node holds one parameter name, so with "/users/:id" registered, "/users/:name/posts" is
    // refused: otherwise its handlers would find the value under "id".
    if (next && have != seg.substr(1)) {
      const std::string theirs = seg.substr(0, 1) + have;
      return errors::Errorf("http route %s %s: parameter %s conflicts with %s of the routes under %s %s/%s",
                            method, path, seg, theirs, method, earlier, theirs);
    }
    if (!param && !catchall) {
      auto child = at->statics.find(seg);
      next = child == at->statics.end() ? nullptr : child->second.get();
    }
    earlier += "/" + seg;
    at = next;
  }
  if (at && at->has) return errors::Errorf("http route %s %s is registered twice", method, path);

  auto& root = trees_[method];
  if (!root) root = std::make_unique<Node>();
  Node* n = root.get();
  for (const std::string& seg : segs) {
    if (!seg.empty() && seg[0] == ':') {
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->param_name = seg.substr(1);
      }
      n = n->param.get();
    } else if (!seg.empty() && seg[0] == '*') {
      if (!n->catchall) {
        n->catchall = std::make_unique<Node>();
        n->catchall_name = seg.substr(1);
      }
      n = n->catchall.get();
    } else {
      // Indexing inserts a null pointer for a new segment, which the next line fills.
      auto& child = n->statics[seg];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
  }
  // Running order is global handlers, then those passed in, which for a group's route already
  // begin with the group's own.
  HandlersChain chain = global_;
  chain.insert(chain.end(), handlers.begin(), handlers.end());
  n->has = true;
  n->handlers = std::move(chain);
  n->full_path = path;
  return {};
}

namespace {

// Tries the static child, then the parameter, then the catch-all, and backs out of a branch that
// fails deeper down. With "/users/new" and "/users/:id/edit", the path "/users/new/edit" first
// enters "new", finds no "edit" there, and then matches with id = "new".
template <class NodeT, class ParamsT>
const NodeT* MatchAt(const NodeT* n, const std::vector<std::string>& segs, size_t i, ParamsT& params) {
  if (i == segs.size()) return n->has ? n : nullptr;
  const std::string& seg = segs[i];
  auto it = n->statics.find(seg);
  if (it != n->statics.end()) {
    if (const NodeT* r = MatchAt(it->second.get(), segs, i + 1, params)) return r;
  }
  // An empty segment is no parameter value, so "/users/" does not match "/users/:id".
  if (n->param && !seg.empty()) {
    params.emplace_back(n->param_name, seg);
    if (const NodeT* r = MatchAt(n->param.get(), segs, i + 1, params)) return r;
    // Undoes this branch's value, so a later match does not carry parameters from a failed one.
    params.pop_back();
  }
  if (n->catchall && n->catchall->has) {
    std::string rest;
    for (size_t k = i; k < segs.size(); ++k) rest += "/" + segs[k];
    params.emplace_back(n->catchall_name, rest);
    return n->catchall.get();
  }
  return nullptr;
}

// The raw path with its trailing slash (as sent: "/" or "%2F") taken off, or with one added.
std::string RawAlternative(const std::string& raw) {
  if (!raw.empty() && raw.back() == '/') return raw.substr(0, raw.size() - 1);
  if (raw.size() >= 3 && raw[raw.size() - 3] == '%' && raw[raw.size() - 2] == '2' &&
      (raw.back() == 'F' || raw.back() == 'f')) {
    return raw.substr(0, raw.size() - 3);
  }
  return raw + "/";
}

}  // namespace

// The method must match exactly, so a HEAD request is not served by a GET route.
bool Engine::Lookup(const std::string& method, const std::string& path, Match& m) const {
  auto it = trees_.find(method);
  if (it == trees_.end()) return false;
  m.params.clear();
  m.node = MatchAt(it->second.get(), Split(path), 0, m.params);
  return m.node != nullptr;
}

bool Engine::HasRoute(const std::string& method, const std::string& path) const {
  Match m;
  return Lookup(method, path, m);
}

void Engine::Serve(Ctx& c) const {
  const Request& r = c.request();
  Match m;
  if (Lookup(r.method, r.path, m)) {
    c.Start(&m.node->handlers, std::move(m.params), m.node->full_path);
    c.Next();
    return;
  }
  // Trailing-slash redirect: the path with the slash added or removed has a route.
  if (r.method != "CONNECT" && r.path != "/") {
    // Taking back() relies on the path not being empty.
    std::string alt = r.path.back() == '/' ? r.path.substr(0, r.path.size() - 1) : r.path + "/";
    Match m2;
    if (Lookup(r.method, alt, m2)) {
      // The target as it came, still encoded: the decoded path may hold any byte, CR and LF
      // included, and the Location header must not.
      std::string loc = RawAlternative(r.target.substr(0, r.target.find('?')));
      if (!r.raw_query.empty()) loc += "?" + r.raw_query;
      // 307 makes the client repeat the same method and body; after a 301 many clients turn a POST
      // into a GET.
      c.Redirect(r.method == "GET" ? 301 : 307, loc);
      return;
    }
  }
  c.Start(&no_route_, {}, "");
  c.Next();
}

// The parent's handlers are copied, and the new group shares its engine pointer, so the engine
// must outlive the groups.
RouterGroup RouterGroup::Group(const std::string& rel, HandlersChain handlers) const {
  HandlersChain h = handlers_;
  h.insert(h.end(), handlers.begin(), handlers.end());
  return RouterGroup(engine_, JoinPath(base_, rel), std::move(h));
}

Error RouterGroup::Handle(const std::string& method, const std::string& rel, HandlersChain handlers) {
  HandlersChain h = handlers_;
  h.insert(h.end(), handlers.begin(), handlers.end());
  return engine_->Handle(method, JoinPath(base_, rel), std::move(h));
}

// Stops at the first refusal without undoing earlier methods: if PUT is already taken, the GET and
// POST routes stay registered.
Error RouterGroup::Any(const std::string& rel, Handler h) {
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"}) {
    VELQOR_RETURN_IF_ERROR(Handle(m, rel, {h}));
  }
  return {};
}

// Splits at the last colon, or after the bracket: "[::1]:80" gives "::1" and "80", ":8080" gives
// an empty host. The port text is not checked, and on false both outputs are left untouched.
bool SplitHostPort(const std::string& addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string::npos || end + 1 >= addr.size() || addr[end + 1] != ':') return false;
    host = addr.substr(1, end - 1);
    port = addr.substr(end + 2);
    return true;
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  return true;
}

std::string UnescapePath(std::string_view s) { return text::PercentDecode(s); }
std::string UnescapeQuery(std::string_view s) { return text::PercentDecode(s, true); }

// Splits before decoding, so an encoded "&" or "=" stays inside its value. "a=1&b&&c=x=y" gives a
// = "1", b = "" and c = "x=y"; empty parts are skipped and repeated names are all kept.
std::multimap<std::string, std::string> ParseQuery(std::string_view raw) {
  std::multimap<std::string, std::string> q;
  size_t i = 0;
  // The last part sets i to size + 1, which ends the loop; i equal to size is still a valid start
  // for substr.
  while (i <= raw.size()) {
    size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view part = raw.substr(i, amp - i);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string k = UnescapeQuery(part.substr(0, eq));
      std::string v = eq == std::string_view::npos ? "" : UnescapeQuery(part.substr(eq + 1));
      q.emplace(std::move(k), std::move(v));
    }
    i = amp + 1;
  }
  return q;
}

}  // namespace velqor::web
