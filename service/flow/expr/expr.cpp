/*
 * Turns a template text into a value in two stages: Parse cuts it into constants and expression
 * objects, and Evaluate calls these against the Context stored in the call context and joins the
 * results. Parse asks the registered visitors for the nearest start marker, lets the chosen one
 * find its end, and hands it a node from which it builds the expression. Variables are answered
 * from the flow's JSON document first; platform records and system variables missing there come
 * from the caches. Init must run before the first Parse, since an empty registry makes the whole
 * template one constant. The registry is the only shared mutable state and is guarded by a mutex.
 */
#include "service/flow/expr/expr.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "errors/format.h"
#include "json/json.h"
#include "json/reader.h"
#include "logger/logger.h"
#include "service/cache/table/table.h"
#include "service/cache/table_data/table_data.h"
#include "service/cache/user/user.h"
#include "service/util/timex/timex.h"

namespace velqor::service::flow::expr {

namespace {

using nlohmann::json;
namespace vjson = ::velqor::json;

constexpr std::string_view kVarStart = "{{";
constexpr std::string_view kVarEnd = "}}";
// This marker begins with the bytes of kVarStart, so both match at the same position; Next settles
// it by length, 8 bytes against 2.
constexpr std::string_view kTimeStart = "{{#$time";
constexpr std::string_view kSysVarStart = "{{#$systemVariable.";
// These two bytes also occur inside "{{#project}}", at offset 1. Next prefers the earliest marker,
// so the "{{" at offset 0 wins and no script is seen there.
constexpr std::string_view kScriptStart = "{#";
constexpr std::string_view kScriptEnd = "#}";
constexpr std::string_view kDateLayout = "2006-01-02";

// Only the address serves as the context key, which keeps it distinct from keys of other modules;
// the value is never read.
const int contextKey = 0;

// Keeps empty pieces: "a..b" gives "a", "" and "b", and an empty text gives one empty piece. The
// pieces point into s and must not outlive it.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    size_t at = s.find(sep, from);
    out.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

// Puts the pieces from index from up to but not including to back together with dots; an empty
// range gives "".
std::string Join(const std::vector<std::string_view>& pieces, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '.';
    out += pieces[i];
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

Result<json> Decode(std::string_view raw) { return vjson::ParseDynamic(raw); }

// The text at path: a text as it is, a number or boolean as its JSON text, else "".
std::string TextAt(std::string_view doc, std::string_view path) {
  auto raw = Lookup(doc, path);
  if (!raw) return "";
  auto v = Decode(*raw);
  if (!v.ok() || v->is_null() || v->is_object() || v->is_array()) return "";
  if (v->is_string()) return v->get<std::string>();
  // Numbers and booleans return the document's own bytes, so 1.50 stays "1.50" and is not
  // reformatted.
  return std::string(*raw);
}

// For expressions that cannot work without the stored Context: turns its absence into an error
// instead of a null pointer.
Result<const Context*> Need(const ::velqor::Context& ctx) {
  const Context* c = GetContext(ctx);
  if (!c) return errors::New(std::string(kErrNoContext));
  return c;
}

// --- constants ----------------------------------------------------------------------------

class constExpr final : public Expr {
 public:
  constExpr(int start, std::string content) : start_(start), content_(std::move(content)) {}
  Result<json> Call(const ::velqor::Context&) const override { return json(content_); }
  std::string Content() const override { return content_; }
  // The end is derived from the text, so content_ must be exactly the template bytes that begin at
  // start_.
  int End() const override { return start_ + static_cast<int>(content_.size()); }
  int Start() const override { return start_; }

 private:
  int start_;
  std::string content_;
};

// --- previous-node variables ----------------------------------------------------------------

}  // namespace

// Reads a value from the flow's variables or, for a "#$" path that is not there, from a platform
// record. It keeps the whole template beside its own text, because the form of an object or list
// depends on the characters around the expression.
class prevNodeVariableExpr final : public Expr {
 public:
  prevNodeVariableExpr(const node& n, std::string trim)
      : originExpression_(n.originExpression),
        start_(n.start),
        end_(n.end),
        content_(n.content),
        trimContent_(std::move(trim)) {}

  Result<json> Call(const ::velqor::Context& ctx) const override {
    VELQOR_ASSIGN_OR_RETURN(Resolved r, Resolve(ctx));
    return std::move(r.value);
  }
  std::string Content() const override { return content_; }
  int End() const override { return end_; }
  int Start() const override { return start_; }
  std::string Variable() const override { return trimContent_; }

  // Tells Evaluate whether the text still needs escaping; Call drops the flag, so Evaluate uses
  // Resolve directly.
  struct Resolved {
    json value;
    bool escaped = false;  // value is JSON text already escaped for the surrounding string
  };

  // The variables come first, and a null stored there is an answer too: it does not lead on to a
  // record lookup. A path found nowhere and without "#$" gives null, not an error.
  Result<Resolved> Resolve(const ::velqor::Context& ctx) const {
    VELQOR_ASSIGN_OR_RETURN(const Context* c, Need(ctx));
    if (auto raw = Lookup(c->Variables, trimContent_)) {
      VELQOR_ASSIGN_OR_RETURN(json v, Decode(*raw));
      // A template that is just this expression keeps the value's type, and scalars are passed on
      // unchanged anywhere. Only objects and lists inside a longer text go on to the cases below.
      if (originExpression_ == content_ || !(v.is_object() || v.is_array())) {
        return Resolved{std::move(v)};
      }
      const std::string_view whole = originExpression_;
      // At either edge of the template there cannot be a quote on both sides, so the raw JSON text
      // is returned. This test also keeps the two index reads below within the template.
      if (start_ == 0 || end_ == static_cast<int>(whole.size())) return Resolved{json(std::string(*raw))};
      if (whole[start_ - 1] == '"' && whole[end_] == '"') {
        // Inside a JSON string of the template: escaped as string content, backslashes too.
        return Resolved{json(EscapeJSONString(*raw)), true};
      }
      // Reached for an object or list amid other text, such as inside a script, where it must stay
      // a real value so that its members can be used.
      return Resolved{std::move(v)};
    }
    if (trimContent_.find("#$") == std::string::npos) return Resolved{json(nullptr)};
    VELQOR_ASSIGN_OR_RETURN(json v, Reference(ctx, *c));
    return Resolved{std::move(v)};
  }

 private:
  // A field of the platform record that the variables reference at the "#$" piece.
  Result<json> Reference(const ::velqor::Context& ctx, const Context& c) const {
    // For "n1.#$user.name" the piece "#$user" is at index 1, so base is "n1.#$user", the record is
    // named by its id and _tableName members, and "name" is looked up in the record.
    std::vector<std::string_view> pieces = Split(trimContent_, '.');
    size_t i = 0;
    for (size_t k = 0; k < pieces.size(); ++k) {
      if (pieces[k].substr(0, 2) == "#$") {
        i = k;
        break;
      }
    }
    // Something has to follow the "#$" piece, since it names the field to read.
    if (i + 1 >= pieces.size()) return errors::Errorf(kErrBadReference, trimContent_);
    std::string project = TextAt(c.Variables, "#project");
    if (project.empty()) return errors::New(std::string(kErrNoProject));
    std::string base = Join(pieces, 0, i + 1);
    std::string id = TextAt(c.Variables, base + ".id");
    if (id.empty()) return errors::Errorf(kErrNoRecordId, trimContent_);
    std::string table = TextAt(c.Variables, base + "._tableName");
    if (table.empty()) return errors::Errorf(kErrNoTableName, trimContent_);
    if (!c.Caches || !c.RedisClient || !c.DataClient) return errors::New(std::string(kErrNoContext));

    Result<std::string> bytes = std::string();
    // The names "table", "department" and "user" select their own caches; any other name is taken
    // as the id of a data table. Each branch leaves JSON text in bytes, so the field lookup below
    // is the same for all of them.
    if (table == "table") {
      auto got = cache::table::Get<json>(ctx, *c.Caches, *c.RedisClient, *c.DataClient, project, id);
      if (!got.ok()) return errors::Wrapf(kErrTable, got.error());
      bytes = vjson::MarshalDynamic(**got);
    } else if (table == "department") {
      auto got = cache::department::Get(ctx, *c.Caches, *c.RedisClient, *c.DataClient, project, id);
      if (!got.ok()) return errors::Wrapf(kErrDepartment, got.error());
      bytes = vjson::Marshal(**got);
    } else if (table == "user") {
      auto got = cache::user::Get(ctx, *c.Caches, *c.RedisClient, *c.DataClient, project, id);
      if (!got.ok()) return errors::Wrapf(kErrUser, got.error());
      bytes = vjson::Marshal(**got);
    } else {
      auto got = cache::table_data::Get<json>(ctx, *c.Caches, *c.RedisClient, *c.DataClient,
                                              project, table, id);
      if (!got.ok()) return errors::Wrapf(kErrRecord, table, id, got.error());
      bytes = vjson::MarshalDynamic(*got->Data);
    }
    if (!bytes.ok()) return errors::Wrapf(kErrRecordEncode, table, id, bytes.error());
    auto raw = Lookup(*bytes, Join(pieces, i + 1, pieces.size()));
    // The record exists but has no such field: that is null, whereas a record that cannot be read
    // is an error.
    if (!raw) return json(nullptr);
    return Decode(*raw);
  }

  std::string originExpression_;
  int start_;
  int end_;
  std::string content_;
  std::string trimContent_;
};

namespace {

// --- scripts ------------------------------------------------------------------------------

class scriptExpr final : public Expr {
 public:
  scriptExpr(const node& n, std::vector<ExprPtr> children)
      : start_(n.start), end_(n.end), content_(n.content), children_(std::move(children)) {}

  // Builds the script text from the constants and puts a generated name where each embedded
  // expression stood, passing the values as members of one parameter. For "{#{{a}} + 1#}" child 0
  // is the variable and child 1 the constant " + 1", so the text is "v__variable$0 + 1" and param
  // holds "v__variable$0".
  Result<json> Call(const ::velqor::Context& ctx) const override {
    std::string text;
    json param = json::object();
    for (size_t i = 0; i < children_.size(); ++i) {
      VELQOR_ASSIGN_OR_RETURN(json v, children_[i]->Call(ctx));
      if (dynamic_cast<const constExpr*>(children_[i].get())) {
        text += children_[i]->Content();
        continue;
      }
      // The number is the index among all children, constants included: in "{#1 + {{a}}#}" the
      // variable is child 1 and is named "v__variable$1".
      std::string name = std::string(kParamPrefix) + std::to_string(i);
      text += name;
      param[name] = std::move(v);
    }
    const Context* c = GetContext(ctx);
    if (!c || !c->Run) return errors::New(std::string(kErrNoRunner));
    VELQOR_ASSIGN_OR_RETURN(json out, c->Run(ctx, TextAt(c->Variables, "#project"),
                                             Sprintf(kScriptFormat, text), {std::move(param)}));
    std::string shown = out.is_string() ? out.get<std::string>() : out.dump();
    // An expression written inside quotes in the script leaves its generated name as plain text,
    // which can then show up in the result. Such output is refused, so that the name does not
    // reach the template's value.
    if (shown.find(kParamPrefix) != std::string::npos) return errors::Errorf(kErrScript, content_);
    return out;
  }
  std::vector<ExprPtr> Children() const override { return children_; }
  std::string Content() const override { return content_; }
  int End() const override { return end_; }
  int Start() const override { return start_; }

 private:
  int start_;
  int end_;
  std::string content_;
  std::vector<ExprPtr> children_;
};

// --- system time and system variables -------------------------------------------------------

class systemTimeExpr final : public Expr {
 public:
  systemTimeExpr(const node& n, std::string path)
      : start_(n.start), end_(n.end), content_(n.content), variablePath_(std::move(path)) {}

  Result<json> Call(const ::velqor::Context& ctx) const override {
    const Context* c = GetContext(ctx);
    // Falls back to the real clock, so this kind can be evaluated without a stored Context.
    Clock::TimePoint now = c && c->clock ? c->clock->Now() : Clock::Real()->Now();
    // The dot belongs to the path, because the start marker ends right after "time":
    // "{{#$time.date}}" leaves ".date".
    if (variablePath_ == ".date") return json(util::timex::Format(now, kDateLayout));
    std::string text = util::timex::Format(now, util::timex::kDateTimeLayout);
    if (variablePath_.empty()) return json(text);
    // Read back through the path, as the variables are: a path with a dot does not read back.
    std::string doc = json::object({{variablePath_, text}}).dump();
    auto raw = Lookup(doc, variablePath_);
    if (!raw) return errors::Errorf(kErrTimePath, variablePath_);
    return Decode(*raw);
  }
  std::string Content() const override { return content_; }
  int End() const override { return end_; }
  int Start() const override { return start_; }

 private:
  int start_;
  int end_;
  std::string content_;
  std::string variablePath_;
};

class systemVariableExpr final : public Expr {
 public:
  systemVariableExpr(const node& n, std::string path)
      : start_(n.start), end_(n.end), content_(n.content), variablePath_(std::move(path)) {}

  Result<json> Call(const ::velqor::Context& ctx) const override {
    VELQOR_ASSIGN_OR_RETURN(const Context* c, Need(ctx));
    // A value in the flow's own variables under "#$systemVariable" takes precedence, and then
    // neither a project nor the caches are needed.
    if (auto raw = Lookup(c->Variables, Variable())) return Decode(*raw);
    std::string project = TextAt(c->Variables, "#project");
    if (project.empty()) return errors::New(std::string(kErrNoProject));
    logger::WithContext(ctx).Debugf(kLogSystemVariable, variablePath_);
    if (!c->Caches || !c->RedisClient || !c->DataClient) return errors::New(std::string(kErrNoContext));
    auto got = cache::system_variable::Get(ctx, *c->Caches, *c->RedisClient, *c->DataClient,
                                           project, variablePath_);
    if (!got.ok()) return errors::Wrapf(kErrSystemVariable, variablePath_, got.error());
    return (*got)->Value;
  }
  std::string Content() const override { return content_; }
  int End() const override { return end_; }
  int Start() const override { return start_; }
  // The same path as in the template without the braces, which Call also uses to search the
  // variables.
  std::string Variable() const override { return "#$systemVariable." + variablePath_; }

 private:
  int start_;
  int end_;
  std::string content_;
  std::string variablePath_;
};

// --- visitors -------------------------------------------------------------------------------

// A visitor of the "{{ ... }}" kinds: one start marker, "}}" as the end, no children.
class VariableVisitor : public Visitor {
 public:
  // The three texts are kept as views, so they must outlive the visitor; the derived classes pass
  // constants.
  VariableVisitor(std::string_view start, std::string_view endErr, std::string_view childErr)
      : start_(start), endErr_(endErr), childErr_(childErr) {}

  Result<int> FindEnd(std::string_view text) const override {
    size_t at = text.find(kVarEnd);
    if (at == std::string_view::npos) return errors::Errorf(endErr_, kVarEnd, text);
    return static_cast<int>(at + kVarEnd.size());
  }
  std::tuple<int, int, bool> FindStart(std::string_view text) const override {
    size_t at = text.find(start_);
    if (at == std::string_view::npos) return {-1, -1, false};
    return {static_cast<int>(at), static_cast<int>(at + start_.size()), true};
  }
  // Cuts both markers off and leaves the rest to Make. n.content must begin with the start marker:
  // substr throws if the text is shorter than that. The parser passes no children here, so the
  // first check concerns nodes made by hand.
  Result<ExprPtr> Visit(const node& n) const override {
    if (!n.children.empty()) return errors::Errorf(childErr_, n.start, n.content);
    std::string_view inner = std::string_view(n.content).substr(start_.size());
    inner.remove_suffix(std::min(inner.size(), kVarEnd.size()));
    return Make(n, inner);
  }

 protected:
  // inner points into n.content, so an implementation must copy what it keeps.
  virtual ExprPtr Make(const node& n, std::string_view inner) const = 0;

 private:
  std::string_view start_, endErr_, childErr_;
};

}  // namespace

class SystemTimeVisitor final : public VariableVisitor {
 public:
  SystemTimeVisitor() : VariableVisitor(kTimeStart, kErrSystemTimeEnd, kErrSystemTimeChildren) {}

 protected:
  ExprPtr Make(const node& n, std::string_view inner) const override {
    return std::make_shared<systemTimeExpr>(n, std::string(TrimSpace(inner)));
  }
};

class SystemVariableVisitor final : public VariableVisitor {
 public:
  SystemVariableVisitor()
      : VariableVisitor(kSysVarStart, kErrSystemVariableEnd, kErrSystemVariableChildren) {}

 protected:
  ExprPtr Make(const node& n, std::string_view inner) const override {
    return std::make_shared<systemVariableExpr>(n, std::string(TrimSpace(inner)));
  }
};

class PrevNodeVariableVisitor final : public VariableVisitor {
 public:
  PrevNodeVariableVisitor() : VariableVisitor(kVarStart, kErrPrevNodeEnd, kErrPrevNodeChildren) {}

 protected:
  ExprPtr Make(const node& n, std::string_view inner) const override {
    // The path is used as it stands, spaces included, while the two kinds above trim theirs.
    return std::make_shared<prevNodeVariableExpr>(n, std::string(inner));
  }
};

class ScriptVisitor final : public Visitor {
 public:
  Result<int> FindEnd(std::string_view text) const override {
    size_t at = text.find(kScriptEnd);
    if (at == std::string_view::npos) return errors::Errorf(kErrScriptEnd, kScriptEnd, text);
    return static_cast<int>(at + kScriptEnd.size());
  }
  std::tuple<int, int, bool> FindStart(std::string_view text) const override {
    size_t at = text.find(kScriptStart);
    if (at == std::string_view::npos) return {-1, -1, false};
    return {static_cast<int>(at), static_cast<int>(at + kScriptStart.size()), true};
  }
  // Rebuilds the script body as a gapless sequence of constants and children, the order
  // scriptExpr::Call relies on when it joins the text.
  Result<ExprPtr> Visit(const node& n) const override {
    const int open = n.start + static_cast<int>(kScriptStart.size());
    const int close = n.end - static_cast<int>(kScriptEnd.size());
    // Offsets are those of the whole template, while n.content starts at n.start, hence the
    // subtraction.
    auto text = [&](int from, int to) {
      return n.content.substr(from - n.start, to - from);
    };
    std::vector<ExprPtr> out;
    if (n.children.empty()) {
      // An empty body still gets one constant, with empty text.
      out.push_back(NewConst(open, text(open, close)));
      return ExprPtr(std::make_shared<scriptExpr>(n, std::move(out)));
    }
    // The parser delivers children in text order, but a node made by hand may not. The node is
    // const, so a copy is sorted.
    std::vector<ExprPtr> sorted = n.children;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ExprPtr& a, const ExprPtr& b) { return a->Start() < b->Start(); });
    int cursor = open;
    for (const ExprPtr& child : sorted) {
      // No constant is made where two children touch or where a child opens the script, and this
      // shifts the indexes that the parameter names are built from.
      if (child->Start() > cursor) out.push_back(NewConst(cursor, text(cursor, child->Start())));
      out.push_back(child);
      cursor = child->End();
    }
    if (cursor < close) out.push_back(NewConst(cursor, text(cursor, close)));
    return ExprPtr(std::make_shared<scriptExpr>(n, std::move(out)));
  }
};

// --- the rest -------------------------------------------------------------------------------

ExprPtr NewConst(int start, std::string content) {
  return std::make_shared<constExpr>(start, std::move(content));
}

::velqor::Context WithContext(const ::velqor::Context& parent, Context c) {
  // A ctx set by the caller in c is replaced by parent below. That write happens before the new
  // context is returned, so no reader can see the Context change.
  auto shared = std::make_shared<Context>(std::move(c));
  ::velqor::Context out = parent.WithValue(&contextKey, std::shared_ptr<const Context>(shared));
  // The stored copy refers to the call context without the value, so that it holds no cycle.
  shared->ctx = parent;
  return out;
}

// The pointer is borrowed from the context's stored value, so the caller must keep ctx alive while
// using it.
const Context* GetContext(const ::velqor::Context& ctx) {
  const auto* p = ctx.ValueAs<std::shared_ptr<const Context>>(&contextKey);
  return p ? p->get() : nullptr;
}

// For a variable "{{ab}}" at the start of a template this gives "{0 6 {{ab}} []}".
std::string node::String() const {
  std::string kids = "[";
  for (size_t i = 0; i < children.size(); ++i) {
    if (i) kids += ' ';
    kids += children[i]->Content();
  }
  kids += ']';
  return Sprintf("{%d %d %s %s}", start, end, content, kids);
}

namespace {

// A function-local static is created on first use, so Register works even when called while other
// globals are still being initialised.
std::mutex& RegistryMu() {
  static std::mutex mu;
  return mu;
}
// The list is allocated once and never freed, so it stays usable during process exit. The caller
// must hold RegistryMu.
std::vector<std::shared_ptr<const Visitor>>& visitors() {
  static auto* v = [] {
    auto* list = new std::vector<std::shared_ptr<const Visitor>>();
    list->reserve(8);
    return list;
  }();
  return *v;
}

}  // namespace

void Register(std::shared_ptr<const Visitor> v) {
  std::lock_guard<std::mutex> lock(RegistryMu());
  visitors().push_back(std::move(v));
}

// Returns a copy made under the lock. Parse works on this snapshot, whose shared pointers keep the
// visitors alive while Found refers to them by raw pointer.
std::vector<std::shared_ptr<const Visitor>> Visitors() {
  std::lock_guard<std::mutex> lock(RegistryMu());
  return visitors();
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The order of these calls does not decide which kind wins, because overlapping markers are
    // settled by position and length in Next. Only two equal markers would go to the one
    // registered first.
    Register(NewSystemTimeVisitor());
    Register(NewSystemVariableVisitor());
    Register(NewPrevNodeVariableVisitor());
    Register(NewScriptVisitor());
  });
}

std::shared_ptr<const Visitor> NewSystemTimeVisitor() { return std::make_shared<SystemTimeVisitor>(); }
std::shared_ptr<const Visitor> NewSystemVariableVisitor() {
  return std::make_shared<SystemVariableVisitor>();
}
std::shared_ptr<const Visitor> NewPrevNodeVariableVisitor() {
  return std::make_shared<PrevNodeVariableVisitor>();
}
std::shared_ptr<const Visitor> NewScriptVisitor() { return std::make_shared<ScriptVisitor>(); }

// Walks the raw text one path piece at a time and skips the members and elements before the wanted
// one. In {"a":[10,{"b":true}]} the path "a.1.b" gives true. The result points into doc and must
// not outlive it. A scalar met before the path is used up gives nothing, and of duplicate names
// the first counts.
std::optional<std::string_view> Lookup(std::string_view doc, std::string_view path) {
  vjson::Reader r(doc);
  for (std::string_view piece : Split(path, '.')) {
    bool found = false;
    char c = r.Peek();
    if (c == '{') {
      if (!r.BeginObject()) return std::nullopt;
      std::string key;
      while (r.NextMember(key)) {
        if (key == piece) {
          found = true;
          break;
        }
        if (!r.Skip()) return std::nullopt;
      }
    } else if (c == '[') {
      // At most nine digits are accepted, so the largest index is 999999999 and std::stoul cannot
      // overflow; signs and letters are rejected before it could throw.
      if (piece.empty() || piece.size() > 9 ||
          !std::all_of(piece.begin(), piece.end(), [](char d) { return d >= '0' && d <= '9'; })) {
        return std::nullopt;
      }
      size_t want = std::stoul(std::string(piece));
      if (!r.BeginArray()) return std::nullopt;
      for (size_t k = 0; r.NextElement(); ++k) {
        if (k == want) {
          found = true;
          break;
        }
        if (!r.Skip()) return std::nullopt;
      }
    }
    if (!found || r.failed()) return std::nullopt;
  }
  r.Peek();
  size_t from = r.pos();
  if (!r.Skip()) return std::nullopt;
  return doc.substr(from, r.pos() - from);
}

std::string EscapeJSONString(std::string_view s) {
  // The replace handler turns invalid UTF-8 into the replacement character, where the default one
  // would throw. Text outside ASCII is kept unescaped.
  std::string quoted = json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
  // Drops the quotes that dump adds: a"b is dumped as "a\"b" and returned as a\"b.
  return quoted.substr(1, quoted.size() - 2);
}

// --- the parser -----------------------------------------------------------------------------

namespace {

// A start marker located in the template: start is its first byte and past the byte after it, both
// counted from the beginning of the template.
struct Found {
  const Visitor* visitor;
  int start;
  int past;
};

bool IsScript(const Visitor* v) { return dynamic_cast<const ScriptVisitor*>(v) != nullptr; }

// The earliest start marker at or after from; where several start at one position, the
// longest. Inside a script only the "{{" kinds count.
std::optional<Found> Next(const std::vector<std::shared_ptr<const Visitor>>& vs,
                          std::string_view tmpl, int from, bool inScript) {
  std::optional<Found> best;
  for (const auto& v : vs) {
    if (inScript && IsScript(v.get())) continue;
    auto [start, past, found] = v->FindStart(tmpl.substr(from));
    if (!found) continue;
    // FindStart saw only the text after from, so from is added back to make the offsets absolute.
    Found f{v.get(), from + start, from + past};
    if (!best || f.start < best->start ||
        (f.start == best->start && f.past - f.start > best->past - best->start)) {
      best = f;
    }
  }
  return best;
}

Result<ExprPtr> VisitAt(const Found& f, std::string_view tmpl, int end,
                        std::vector<ExprPtr> children) {
  node n;
  n.start = f.start;
  n.end = end;
  // The node gets its own copies of the expression's text and of the whole template, so the
  // expression built from it does not depend on tmpl staying alive.
  n.content = std::string(tmpl.substr(f.start, end - f.start));
  n.originExpression = std::string(tmpl);
  n.children = std::move(children);
  return f.visitor->Visit(n);
}

// FindEnd counts from the end of the start marker. In "x{{ab}}" past is 3, FindEnd returns 4, and
// the expression ends at 7, the template's length.
Result<ExprPtr> ParseVariable(const Found& f, std::string_view tmpl) {
  VELQOR_ASSIGN_OR_RETURN(int end, f.visitor->FindEnd(tmpl.substr(f.past)));
  return VisitAt(f, tmpl, f.past + end, {});
}

// A script ends at the first "#}" that lies outside its embedded expressions.
Result<ExprPtr> ParseScript(const Found& f, std::string_view tmpl,
                            const std::vector<std::shared_ptr<const Visitor>>& vs) {
  std::vector<ExprPtr> children;
  // Moves past each embedded expression, so a "#}" within one is never taken for the script's end.
  int cursor = f.past;
  for (;;) {
    auto close = f.visitor->FindEnd(tmpl.substr(cursor));
    if (!close.ok()) {
      // If no end marker follows the start marker at all, the error quotes the whole rest of the
      // script. Otherwise the only ones found lay within embedded expressions, and the error
      // quotes the text after the last of them.
      VELQOR_RETURN_IF_ERROR(f.visitor->FindEnd(tmpl.substr(f.past)));
      return close.error();
    }
    // For "{#1+{{a}}#}" the first pass has cursor 2 and *close 9, so closeAt is 9. The child at 4
    // lies before it and is parsed, which moves cursor to 9; the second pass finds no child and
    // ends the script at 11.
    const int closeAt = cursor + *close - static_cast<int>(kScriptEnd.size());
    auto child = Next(vs, tmpl, cursor, true);
    // An expression that begins after the end marker belongs to the text behind the script and is
    // left for Parse.
    if (!child || child->start >= closeAt) {
      return VisitAt(f, tmpl, cursor + *close, std::move(children));
    }
    VELQOR_ASSIGN_OR_RETURN(ExprPtr e, ParseVariable(*child, tmpl));
    cursor = e->End();
    children.push_back(std::move(e));
  }
}

}  // namespace

// Each round takes the text before the next marker as a constant, then the expression itself, and
// goes on at its end. An empty template gives an empty list, and one syntax error fails the whole
// template.
Result<std::vector<ExprPtr>> Parse(std::string_view tmpl) {
  const auto vs = Visitors();
  std::vector<ExprPtr> out;
  int pos = 0;
  const int size = static_cast<int>(tmpl.size());
  while (pos < size) {
    auto f = Next(vs, tmpl, pos, false);
    if (!f) {
      out.push_back(NewConst(pos, std::string(tmpl.substr(pos))));
      break;
    }
    if (f->start > pos) out.push_back(NewConst(pos, std::string(tmpl.substr(pos, f->start - pos))));
    Result<ExprPtr> e = IsScript(f->visitor) ? ParseScript(*f, tmpl, vs) : ParseVariable(*f, tmpl);
    VELQOR_RETURN_IF_ERROR(e);
    pos = (*e)->End();
    out.push_back(std::move(*e));
  }
  return out;
}

Result<nlohmann::json> Evaluate(const ::velqor::Context& ctx, std::string_view tmpl) {
  VELQOR_ASSIGN_OR_RETURN(std::vector<ExprPtr> parts, Parse(tmpl));
  // A single part keeps its type: "{{n}}" with n = 5 gives the number 5, while "{{n}} kg" goes
  // through the join below and gives the text "5 kg".
  if (parts.size() == 1) return parts[0]->Call(ctx);
  std::string out;
  const int size = static_cast<int>(tmpl.size());
  for (const ExprPtr& e : parts) {
    if (dynamic_cast<const constExpr*>(e.get())) {
      out += e->Content();
      continue;
    }
    json v;
    bool escaped = false;
    if (const auto* p = dynamic_cast<const prevNodeVariableExpr*>(e.get())) {
      // Resolve is used instead of Call because the escaped flag is needed further down.
      VELQOR_ASSIGN_OR_RETURN(prevNodeVariableExpr::Resolved r, p->Resolve(ctx));
      v = std::move(r.value);
      escaped = r.escaped;
    } else {
      VELQOR_ASSIGN_OR_RETURN(v, e->Call(ctx));
    }
    std::string text;
    if (v.is_string()) {
      text = v.get<std::string>();
    } else if (!v.is_null()) {
      VELQOR_ASSIGN_OR_RETURN(text, vjson::MarshalDynamic(v));
    }
    // Both neighbours must be quotes, and the bounds are checked before tmpl is indexed. In
    // {"m":"{{a}}"} a value x"y is written as x\"y, so the surrounding JSON stays valid.
    const bool inString = e->Start() > 0 && e->End() < size && tmpl[e->Start() - 1] == '"' &&
                          tmpl[e->End()] == '"';
    // Text that Resolve has already escaped is added as it is; a second pass would double its
    // backslashes.
    out += inString && !escaped ? EscapeJSONString(text) : text;
  }
  return json(std::move(out));
}

}  // namespace velqor::service::flow::expr
