// Flow template expressions: the pieces a flow template embeds in its text, how each is found
// (a Visitor per kind), and how each is evaluated (Expr::Call) against a flow's variables.
//
//   constant            any text between expressions     the text itself
//   previous node       "{{" path "}}"                   a value of Variables, or a field of a
//                                                        platform record it references ("#$")
//   script              "{#" script "#}"                 a JavaScript expression over the values
//                                                        of the expressions embedded in it
//   system time         "{{#$time" path "}}"             the present local date (and time)
//   system variable     "{{#$systemVariable." id "}}"    a platform system variable
//
// Positions are byte offsets into the whole template text. The registry is filled once at
// start-up (Init) and only read afterwards; expressions keep no state that Call changes, so any
// number of evaluations may run at once.
//
// Values never enter script text: a script's embedded expressions reach it as members of its
// one parameter. A value placed inside a JSON string of the template (a double quote right
// before and right after the expression) is escaped as JSON string content, so a quote or a
// backslash in it cannot end that string.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "errors/error.h"
#include "service/cache/cache.h"
#include "service/interfaces/data_aquisition.h"
#include "service/redisdb/redisdb.h"

namespace velqor::service::flow::expr {

inline constexpr std::string_view kErrSystemTimeEnd =
    "syntax: not found the suffix '%s' of system time expression in '%s'";
inline constexpr std::string_view kErrSystemTimeChildren =
    "syntax: system time expression at position %d '%s' cannot contains sub-expressions";
inline constexpr std::string_view kErrSystemVariableEnd =
    "syntax: not found the suffix '%s' of system variable expression in '%s'";
inline constexpr std::string_view kErrSystemVariableChildren =
    "syntax: system variable expression at position %d '%s' cannot contains sub-expressions";
inline constexpr std::string_view kErrPrevNodeEnd =
    "syntax: not found the suffix '%s' of previous node variable expression in '%s'";
inline constexpr std::string_view kErrPrevNodeChildren =
    "syntax: previous node variable expression at position %d '%s' cannot contains sub-expressions";
inline constexpr std::string_view kErrScriptEnd =
    "syntax: not found the suffix '%s' of script expression in '%s'";

inline constexpr std::string_view kErrBadReference = "模版 %s 配置格式不正确";
inline constexpr std::string_view kErrNoProject = "项目id变量为空";
inline constexpr std::string_view kErrNoRecordId = "模版 %s ID变量为空";
inline constexpr std::string_view kErrNoTableName = "模版 %s 表名变量为空";
inline constexpr std::string_view kErrTable = "查询工作表错误:%w";
inline constexpr std::string_view kErrDepartment = "查询部门错误:%w";
inline constexpr std::string_view kErrUser = "查询用户错误:%w";
inline constexpr std::string_view kErrRecord = "查询表失败,表:%s,id:%s,错误:%w";
inline constexpr std::string_view kErrRecordEncode = "表数据转字节失败,表:%s,id:%s,错误:%w";
inline constexpr std::string_view kErrScript = "脚本 %s 模版表达式错误";
inline constexpr std::string_view kErrTimePath = "模版 %s 变量不存在";
inline constexpr std::string_view kLogSystemVariable = "查询数据字典: id=%s";
inline constexpr std::string_view kErrSystemVariable = "查询系统变量失败,变量:%s,错误:%w";
// Our own: an evaluation that needs the call's Context (or its script runner) got none.
inline constexpr std::string_view kErrNoContext = "模版表达式缺少调用上下文";
inline constexpr std::string_view kErrNoRunner = "模版表达式没有脚本执行器";

inline constexpr std::string_view kScriptFormat =
    "function handler(param){with(param) {return %s }}";
inline constexpr std::string_view kParamPrefix = "v__variable$";

class Expr;
using ExprPtr = std::shared_ptr<const Expr>;

// Runs a script text that defines `handler` with the arguments in the scope's instances (the
// flow's project: one project's script state is never another's), bounded by the runner's time
// limit. The injector passes the process's JavaScript runner.
using ScriptRunner = std::function<Result<nlohmann::json>(
    const ::velqor::Context& ctx, std::string_view scope, std::string_view script,
    const std::vector<nlohmann::json>& args)>;

// What an evaluation needs, carried in the call context (WithContext / GetContext).
struct Context {
  ::velqor::Context ctx;  // the call context itself
  std::shared_ptr<interfaces::DataAquisitionClient> DataClient;
  std::shared_ptr<redisdb::Client> RedisClient;
  std::string Variables;  // the flow's variables, one JSON document; "#project" is the project
  // The process's memory level of the record caches, the script runner and the clock of
  // "now": shared by every evaluation, made once by the injector.
  std::shared_ptr<cache::Caches> Caches;
  ScriptRunner Run;
  std::shared_ptr<Clock> clock = Clock::Real();
};

// The call context with c stored under this module's own key; the stored c.ctx is parent
// (the context without the value, so that the two hold no cycle).
::velqor::Context WithContext(const ::velqor::Context& parent, Context c);
// The Context stored in ctx, or null.
const Context* GetContext(const ::velqor::Context& ctx);

class Expr {
 public:
  virtual ~Expr() = default;
  virtual Result<nlohmann::json> Call(const ::velqor::Context& ctx) const = 0;
  virtual std::vector<ExprPtr> Children() const { return {}; }
  virtual std::string Content() const = 0;
  virtual int End() const = 0;
  virtual int Start() const = 0;
  virtual std::string Variable() const { return ""; }
};

// What the parser hands to Visit.
struct node {
  int start = 0;  // of the start marker
  int end = 0;    // just past the end marker
  std::string content;
  std::string originExpression;
  std::vector<ExprPtr> children;

  // One line for logs: {start end content children}.
  std::string String() const;
};

class Visitor {
 public:
  virtual ~Visitor() = default;
  // Position just past the first end marker in text, or an error naming the marker and text.
  virtual Result<int> FindEnd(std::string_view text) const = 0;
  // (start of the start marker, just past it, found); (-1, -1, false) when there is none.
  virtual std::tuple<int, int, bool> FindStart(std::string_view text) const = 0;
  virtual Result<ExprPtr> Visit(const node& n) const = 0;
};

class SystemTimeVisitor;
class SystemVariableVisitor;
class PrevNodeVariableVisitor;
class ScriptVisitor;

// A constant expression, as the parser and the script visitor make them.
ExprPtr NewConst(int start, std::string content);

// The registry. Init registers the module's four visitors (system time, system variable,
// previous node, script) once; later calls do nothing.
void Register(std::shared_ptr<const Visitor> v);
std::vector<std::shared_ptr<const Visitor>> Visitors();
void Init();

// The visitors themselves, for callers that make nodes by hand.
std::shared_ptr<const Visitor> NewSystemTimeVisitor();
std::shared_ptr<const Visitor> NewSystemVariableVisitor();
std::shared_ptr<const Visitor> NewPrevNodeVariableVisitor();
std::shared_ptr<const Visitor> NewScriptVisitor();

// Splits the template into constants and expressions, in text order, with no gap, using the
// registered visitors. Where start markers meet at one position the longest wins ("{{#$time"
// over "{{"). Inside a script, "{{" expressions are its children; scripts do not nest.
Result<std::vector<ExprPtr>> Parse(std::string_view tmpl);

// The template's value: the one expression's value when the template is a single expression;
// otherwise the texts of all values joined (a text as it is, null as nothing, any other value
// as its JSON text; inside a JSON string of the template, escaped as JSON string content).
Result<nlohmann::json> Evaluate(const ::velqor::Context& ctx, std::string_view tmpl);

// The raw JSON text at a dotted path of doc (members by name, list elements by index), or
// nothing. Member names are taken as they stand ("#project", "#$user").
std::optional<std::string_view> Lookup(std::string_view doc, std::string_view path);

// s as the content of a JSON string (without the surrounding quotes).
std::string EscapeJSONString(std::string_view s);

}  // namespace velqor::service::flow::expr
