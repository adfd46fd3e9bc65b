// TriggerExecCmdFlow, GetCommandData and GetRelateTableName.
#include <map>

#include "errors/format.h"
#include "logger/logger.h"
#include "service/cache/flow/flow.h"
#include "service/cache/table_data/table_data.h"
#include "service/flow/each_flow.h"
#include "service/flow/flow.h"
#include "service/util/formatx/formatx.h"
#include "service/util/timex/timex.h"

namespace velqor::service::flow {

namespace {

constexpr std::string_view kErrDataIdKind = "数据消息中tableDataId字段不存在或类型错误";
constexpr std::string_view kErrDataIdEmpty = "数据消息中tableDataId为空";
constexpr std::string_view kErrTableIdKind = "数据消息中tableId字段不存在或类型错误";
constexpr std::string_view kErrTableIdEmpty = "数据消息中tableId为空";
constexpr std::string_view kErrCommandKind = "数据消息中command字段不存在或类型错误";
constexpr std::string_view kErrNameKind = "数据消息中command对象中name字段不存在或类型错误";
constexpr std::string_view kErrNameEmpty = "数据消息中指令名称为空";
constexpr std::string_view kErrStatusKind = "数据消息中cmdStatus字段不存在或类型错误";
// The texts with %w are formats for errors::Wrapf and end with the cause; their other placeholders
// must match the arguments in number and order.
constexpr std::string_view kErrFlows = "获取执行指令流程失败, %w";
constexpr std::string_view kErrRecord = "获取当前表 %s 的设备 %s 失败,%w";
constexpr std::string_view kErrColumns = "表 %s 中解析表字段失败,%w";
constexpr std::string_view kErrFilterEncode = "流程 %s 序列化单设备指令触发过滤参数失败,%w";
constexpr std::string_view kErrFilterDecode = "流程 %s 解序列化单设备指令触发过滤参数失败,%w";
constexpr std::string_view kErrNoRecords = "记录选择长度为0";
constexpr std::string_view kErrRecordQuery = "流程 %s 表 %s 条件 %v 查询记录错误,%w";
constexpr std::string_view kLogQuery = "执行指令触发流程: 流程=%s,表=%s,条件=%v,查询的记录信息=%+v";
// The lines of the flow loop (each_flow.h).
constexpr FlowLines kLines{
    .checked = "执行指令触发流程: 流程=%s. 检查流程",
    .not_flow = "执行指令触发流程: 流程=%s. 获取流程执行数据",
    .data_failed = "执行指令触发流程: 流程=%s. 获取流程执行数据错误",
    .start_failed = "执行指令触发流程: 流程=%s. 推进到下一阶段失败",
    .started = "执行指令触发流程: 流程=%s. 推进到下一阶段成功",
};

// Keys are the field names GetRelateTableName accepts, values the table names that
// DescribeRelation stores in RelateTo, so "department" has to lead to "dept" in both maps.
const std::map<std::string_view, std::string_view>& RelatedTables() {
  static const std::map<std::string_view, std::string_view> kTables = {
      {"node", "node"}, {"model", "model"}, {"user", "user"},
      {"department", "dept"}, {"role", "role"}, {"warning", "warning"}};
  return kTables;
}

// The text under key, or null when absent or not a text.
const std::string* Text(const nlohmann::json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// A member that is present but JSON null still gives a pointer, so callers check the kind
// themselves. The pointer leads into o.
const nlohmann::json* Member(const nlohmann::json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it != o.end() ? &*it : nullptr;
}

// Some element of list is an object whose "id" is the text id.
bool ListsId(const nlohmann::json& list, const std::string& id) {
  // Elements that are no objects, or whose "id" is a number, never match. An empty list gives
  // false.
  for (const auto& e : list) {
    const std::string* v = Text(e, "id");
    if (v && *v == id) return true;
  }
  return false;
}

// The stored filter with every "@#$" turned into "$", in keys and texts at any depth.
Result<nlohmann::json> Unescape(const nlohmann::json& query, const std::string& flowId) {
  // Working on the serialized text reaches keys and values at every depth without walking the
  // tree: {"@#$and": []} becomes {"$and": []}.
  std::string text;
  try {
    // dump throws on text that is not valid UTF-8; the exception is turned into an error here so
    // that it does not leave the function.
    text = query.dump();
  } catch (const nlohmann::json::exception& e) {
    Error cause = errors::New(e.what());
    return errors::Wrapf(kErrFilterEncode, flowId, cause);
  }
  // The search goes on behind the "$" just written, so a replacement never takes part in a new
  // match: "@#@#$$" becomes "@#$$" and stays so.
  for (size_t at = text.find("@#$"); at != std::string::npos; at = text.find("@#$", at + 1)) {
    text.replace(at, 3, "$");
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    Error cause = errors::New(e.what());
    return errors::Wrapf(kErrFilterDecode, flowId, cause);
  }
}

}  // namespace

// Returns a key of data, not a table name: the first one whose column relates to the table that
// field stands for. For "department" that is a column with "dept" in RelateTo or RelateField. An
// unknown field, data that is no object, or no such column gives an empty string.
std::string GetRelateTableName(std::string_view field, const nlohmann::json& data,
                               const ExcelColNameTypeExtMap& columns) {
  auto kind = RelatedTables().find(field);
  if (kind == RelatedTables().end() || !data.is_object()) return "";
  for (const auto& [key, _] : data.items()) {
    auto col = columns.find(key);
    // Keys of the record that the schema does not describe are passed over.
    if (col == columns.end()) continue;
    if (col->second.RelateTo == kind->second || col->second.RelateField == kind->second) {
      return key;
    }
  }
  return "";
}

// Decides whether one flow reacts to the command, checking table, selection, status and command
// name in that order, and builds its start data. A mismatch returns the shared "not flow" error,
// which StartOne logs at debug level; other errors count as faults there. The record query
// therefore runs only for flows of the right table.
Result<CommandData> GetCommandData(const Context& ctx, const Deps& deps,
                                   const std::string& projectId, const std::string& tableID,
                                   const std::string& dataID, const std::string& commandName,
                                   const std::string& cmdStatus,
                                   const entitys::FlowSchema& flowInfo,
                                   const ExcelColNameTypeExtMap& columns,
                                   const std::vector<std::string>& departments) {
  // The call's own copy: the flow record is shared by every caller of the flow cache.
  nlohmann::json settings = nlohmann::json::object();
  if (flowInfo.Settings) {
    for (const auto& [k, v] : *flowInfo.Settings) settings[k] = v;
  }
  // Done in the copy before any matching, so the returned settings carry the unescaped filter
  // whatever the selection type is.
  if (auto q = settings.find("query"); q != settings.end() && q->is_object()) {
    VELQOR_ASSIGN_OR_RETURN(*q, Unescape(*q, flowInfo.Id));
  }
  // StartOne tells a mismatch from a fault by this very error, so it must be the one
  // TriggerExecCmdFlow puts into its FlowTrigger.
  const Error& no = ErrDriverCommandNotFlow();

  const nlohmann::json* tableSetting = Member(settings, "table");
  const std::string* table = tableSetting ? Text(*tableSetting, "id") : nullptr;
  if (!table || *table != tableID) return no;

  // A missing or different selectType adds no condition; the flow is then judged by status and
  // command name alone.
  if (const std::string* select = Text(settings, "selectType")) {
    if (*select == "记录选择" || *select == "设备选择") {
      const nlohmann::json* chosen = Member(settings, "selectRecord");
      if (!chosen || !chosen->is_array()) return no;
      // An empty choice is a fault and is logged as an error, unlike a choice that merely lacks
      // this record.
      if (chosen->empty()) return errors::New(std::string(kErrNoRecords));
      if (!ListsId(*chosen, dataID)) return no;
    } else if (*select == "范围定义" || *select == "触发条件") {
      auto q = settings.find("query");
      if (q == settings.end() || !q->is_object()) return no;
      // The hook is optional. It gets the call's own copy, so whatever it changes in the filter
      // shows in the query and in the returned settings, not in the cached flow.
      if (deps.rewrite) deps.rewrite(ctx, *q, columns, flowInfo.Id);
      nlohmann::json records = nlohmann::json::array();
      // The filter is sent without the record's id; whether this record is among the results is
      // checked afterwards by ListsId.
      if (Error e = deps.data->QueryData(ctx, projectId, *table, &*q, &records)) {
        return errors::Wrapf(kErrRecordQuery, flowInfo.Id, *table, *q, e);
      }
      logger::Logger log = logger::WithContext(ctx);
      // The level is tested first so that the whole record list goes to the formatter only when
      // debug is on.
      if (log.Enabled(logger::Level::kDebug)) {
        log.Debugf(kLogQuery, flowInfo.Id, *table, *q, records);
      }
      if (!records.is_array() || !ListsId(records, dataID)) return no;
    }
  }

  const std::string* status = Text(settings, "cmdStatus");
  if (!status || *status != cmdStatus) return no;

  const nlohmann::json* commands = Member(settings, "command");
  if (!commands || !commands->is_array()) return no;
  bool named = false;
  // One entry with the command's name is enough; entries without a text "name" are passed over.
  for (const auto& c : *commands) {
    const std::string* n = Text(c, "name");
    if (n && *n == commandName) {
      named = true;
      break;
    }
  }
  if (!named) return no;

  nlohmann::json depts = nlohmann::json::object();
  // Keyed by id, so a repeated department appears once: "d1" gives {"d1": {"id": "d1",
  // "_tableName": "dept"}}. No departments leave an empty object, not null.
  for (const std::string& d : departments) depts[d] = {{"id", d}, {"_tableName", "dept"}};
  CommandData out;
  // "_tableName" is the literal "table" for the table itself but the table's id for the record,
  // since the record lives in that table.
  out.sendMap = {
      {"time", util::timex::Format(deps.clock->Now(), util::timex::kDateTimeLayout)},
      {"#$table", {{"id", tableID}, {"_tableName", "table"}}},
      {"#$department", std::move(depts)},
      {"#$tableData", {{"id", dataID}, {"_tableName", tableID}}},
      {"cmdName", commandName}};
  out.settings = std::move(settings);
  return out;
}

// Checks the message, loads flows, record and columns once, and lets StartEachFlow call
// GetCommandData for each flow. An error means a bad message or a failed load, before any flow was
// tried. What goes wrong in a single flow is only logged, so an empty error does not prove that
// one started.
Error TriggerExecCmdFlow(const Context& parent, const Deps& deps, const std::string& projectId,
                         const TriggerType& triggerType, const std::string& userId,
                         const nlohmann::json& data) {
  Context ctx = logger::NewModuleContext(parent, std::string(kModule));
  auto need = [&](const char* key, std::string_view kindErr,
                  std::string_view emptyErr) -> Result<std::string> {
    const std::string* v = Text(data, key);
    if (!v) return errors::New(std::string(kindErr));
    if (v->empty()) return errors::New(std::string(emptyErr));
    return *v;
  };
  VELQOR_ASSIGN_OR_RETURN(std::string dataId, need("tableDataId", kErrDataIdKind, kErrDataIdEmpty));
  VELQOR_ASSIGN_OR_RETURN(std::string tableId, need("tableId", kErrTableIdKind, kErrTableIdEmpty));
  // Set as soon as both ids are known, so the loads and the flow loop below run with the table and
  // record in their log context.
  ctx = logger::NewTDContext(ctx, tableId, dataId);
  const nlohmann::json* command = Member(data, "command");
  if (!command || !command->is_object()) return errors::New(std::string(kErrCommandKind));
  VELQOR_ASSIGN_OR_RETURN(std::string name,
                          [&]() -> Result<std::string> {
                            const std::string* n = Text(*command, "name");
                            if (!n) return errors::New(std::string(kErrNameKind));
                            if (n->empty()) return errors::New(std::string(kErrNameEmpty));
                            return *n;
                          }());
  // An empty status is accepted here, unlike an empty id or name, and matches only a flow whose
  // own cmdStatus is an empty text.
  const std::string* status = Text(data, "cmdStatus");
  if (!status) return errors::New(std::string(kErrStatusKind));

  auto flows = cache::flow::GetByType(ctx, *deps.caches, *deps.data, projectId,
                                      std::string(kCommandFlowType));
  if (!flows.ok()) return errors::Wrapf(kErrFlows, flows.error());
  // Needed only for the departments, yet a failure ends the call for all flows.
  auto record = cache::table_data::Get<nlohmann::json>(ctx, *deps.caches, *deps.redis,
                                                       *deps.data, projectId, tableId, dataId);
  if (!record.ok()) return errors::Wrapf(kErrRecord, tableId, dataId, record.error());
  auto columns = GetTableSchemaColsNameMap(ctx, deps, projectId, tableId);
  if (!columns.ok()) return errors::Wrapf(kErrColumns, tableId, columns.error());

  std::vector<std::string> departments;
  // Departments stay empty when no column relates to them or the column's value is not an array;
  // the flows are tried all the same.
  std::string field = GetRelateTableName("department", *record->Data, *columns);
  if (!field.empty()) {
    const nlohmann::json* v = Member(*record->Data, field.c_str());
    if (v && v->is_array()) departments = util::formatx::InterfaceListToStringList(*v);
  }

  const FlowTrigger trigger{ErrDriverCommandNotFlow(), kLines, userId, triggerType, "command"};
  // Capturing by reference is sound because StartEachFlow calls the lambda before it returns and
  // does not keep it.
  StartEachFlow(ctx, deps, projectId, **flows, trigger,
                [&](const Context& fctx, const entitys::FlowSchema& f) -> Result<FlowStart> {
                  VELQOR_ASSIGN_OR_RETURN(CommandData m, GetCommandData(fctx, deps, projectId, tableId, dataId, name,
                                                                         *status, f, *columns, departments));
                  return FlowStart{std::move(m.settings), std::move(m.sendMap)};
                });
  return {};
}

}  // namespace velqor::service::flow
