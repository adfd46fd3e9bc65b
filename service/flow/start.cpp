// CheckFlow, GetParams and StartFlow.
#include <chrono>

#include "errors/format.h"
#include "json/json.h"
#include "service/flow/engine/uu_time/uu_time.h"
#include "service/flow/flow.h"
#include "service/util/timex/timex.h"

namespace velqor::service::flow {

namespace {

constexpr std::string_view kErrNoId = "流程id为空";
constexpr std::string_view kErrNoSettings = "流程 %s 配置不存在";
constexpr std::string_view kErrNotReleased = "流程 %s 未发版";
constexpr std::string_view kErrInvalid = "流程 %s 已经失效";
constexpr std::string_view kErrDisabled = "流程 %s 已经被禁用";
constexpr std::string_view kErrNotPublished = "流程 %s 未发布";
constexpr std::string_view kErrRecycled = "流程 %s 已经被回收";
constexpr std::string_view kErrStartFormat = "流程 %s 开始时间范围字段值格式错误: %w";
constexpr std::string_view kErrNotStarted = "流程 %s 的定时任务开始时间未到,不执行";
constexpr std::string_view kErrEndFormat = "流程 %s 时间范围字段值格式错误: %w";
constexpr std::string_view kErrMarkInvalid = "失效流程 %s 更新失败: %w";
constexpr std::string_view kErrEnded = "流程 %s 的结束时间已到,不执行";
constexpr std::string_view kErrNoConfig = "流程配置为空";
constexpr std::string_view kErrConfigEncode = "流程配置序列化错误: %w";
constexpr std::string_view kErrStart = "流程触发失败: %w";
// A Go-style reference layout: the nines stand for a fraction with its trailing zeros dropped, and
// Z07:00 for Z at UTC or a numeric offset elsewhere.
constexpr std::string_view kStartLayout = "2006-01-02T15:04:05.999999999Z07:00";

// Whole seconds since the epoch, rounded down even before 1970: 10.9 s gives 10 and -0.5 s gives
// -1. CheckFlow compares times at this precision, so fractions of a second don't count.
int64_t Seconds(Clock::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The layout is derived from the text itself, and the text is read in the local zone. Text that
// can't be read comes back as an error, which CheckFlow wraps with the flow's id.
Result<Clock::TimePoint> ReadTime(const std::string& text) {
  return util::timex::ConvertStringToTime(util::timex::FormatTimeFormat(text), text,
                                          util::timex::Zone::Local());
}

// The element sent with a run, members in this order.
struct Element {
  std::string Id;
  std::string Type;
  nlohmann::json Config;

  VELQOR_FIELDS(Element, VELQOR_F(Id, "id"), VELQOR_F(Type, "type"), VELQOR_F(Config, "_config"))
};

}  // namespace

// The error is built on the first call and later calls return the same object, so the reference
// stays valid while the program runs.
const Error& ErrDriverCommandNotFlow() {
  static const Error kErr = errors::New("指令无触发流程");
  return kErr;
}

const Error& ErrDriverEventNotFlow() {
  static const Error kErr = errors::New("事件无触发流程");
  return kErr;
}

// An empty Error means the flow may run. The first failing test decides the message, so a flow
// both invalid and disabled is reported as invalid. The id is tested first because the later
// messages name it.
Error CheckFlow(const Context& ctx, interfaces::DataAquisitionClient& data, const Clock& clock,
                const std::string& projectID, const entitys::FlowSchema& f) {
  const std::string& id = f.Id;
  if (id.empty()) return errors::New(std::string(kErrNoId));
  if (!f.Settings || f.Settings->empty()) return errors::Errorf(kErrNoSettings, id);
  // Both conditions are needed to refuse: a status other than "published" passes here when
  // HasNoPublish is absent or false, and PublishFlow is then tested below.
  if (f.Status != "published" && f.HasNoPublish.value_or(false)) {
    return errors::Errorf(kErrNotReleased, id);
  }
  if (f.Invalid.value_or(false)) return errors::Errorf(kErrInvalid, id);
  if (f.Disable.value_or(false)) return errors::Errorf(kErrDisabled, id);
  if (!f.PublishFlow || f.PublishFlow->empty()) return errors::Errorf(kErrNotPublished, id);
  if (f.IsDelete.value_or(false)) return errors::Errorf(kErrRecycled, id);
  int64_t now = Seconds(clock.Now());
  if (!f.StartTime.empty()) {
    auto start = ReadTime(f.StartTime);
    if (!start.ok()) return errors::Wrapf(kErrStartFormat, id, start.error());
    // The start second itself is allowed: with a start of 10:00:00, a check at 09:59:59 is refused
    // and one at 10:00:00 goes on.
    if (now < Seconds(*start)) return errors::Errorf(kErrNotStarted, id);
  }
  if (!f.EndTime.empty()) {
    auto end = ReadTime(f.EndTime);
    if (!end.ok()) return errors::Wrapf(kErrEndFormat, id, end.error());
    // The end second is already outside the window. An ended flow is also marked invalid in its
    // stored record, so a schema loaded with that flag stops at the Invalid test above.
    if (Seconds(*end) <= now) {
      nlohmann::json change = {{"invalid", true}};
      nlohmann::json answer = nlohmann::json::object();
      // If the update fails, its error is returned in place of the "ended" one; the flow is
      // refused either way.
      if (Error e = data.Update(ctx, "flow", projectID, id, &change, &answer)) {
        return errors::Wrapf(kErrMarkInvalid, id, e);
      }
      return errors::Errorf(kErrEnded, id);
    }
  }
  return {};
}

// Builds what StartFlow hands to the engine. Only the presence of PublishFlow is tested here; the
// state and time tests belong to CheckFlow, which neither this function nor StartFlow calls.
Result<Params> GetParams(const std::string& projectID, const std::string& userId,
                         const entitys::FlowSchema& flowInfo, const nlohmann::json& settings,
                         const TriggerType& triggerType, const std::string& flowType,
                         nlohmann::json data, const Clock& clock) {
  if (!flowInfo.PublishFlow) return errors::New(std::string(kErrNoConfig));
  Params p;
  auto config = json::Marshal(*flowInfo.PublishFlow);
  if (!config.ok()) return errors::Wrapf(kErrConfigEncode, config.error());
  p.config = std::move(*config);
  Clock::TimePoint start{std::chrono::duration_cast<Clock::Duration>(
      std::chrono::nanoseconds(uu_time::GetTime(clock)))};
  // data must be an object or null: null turns into an object here, while an array or string makes
  // nlohmann throw. Values already under these two keys are overwritten.
  data["__triggerType__"] = triggerType;
  data["__user__"] = userId;
  p.variables["#project"] = projectID;
  p.variables["#startTimestamp"] = util::timex::Format(start, kStartLayout);
  p.variables["__notSaveJobLog__"] = flowInfo.NotSaveLog.value_or(false);
  // The trigger data is stored under the flow's own id, and moved, so both keys above must be set
  // before this line.
  p.variables[flowInfo.Id] = std::move(data);
  auto element = json::Marshal(Element{flowInfo.Id, flowType, settings});
  VELQOR_RETURN_IF_ERROR(element);
  p.element = std::move(*element);
  return p;
}

Error StartFlow(const Context& ctx, interfaces::FlowEngineClient& client,
                const std::string& projectID, const std::string& userId,
                const entitys::FlowSchema& flowInfo, const nlohmann::json& settings,
                const TriggerType& triggerType, const std::string& flowType,
                nlohmann::json data, const Clock& clock) {
  VELQOR_ASSIGN_OR_RETURN(Params p, GetParams(projectID, userId, flowInfo, settings, triggerType,
                                              flowType, std::move(data), clock));
  // Only success or failure of the run is passed on; the value in job is dropped.
  auto job = client.Run(ctx, projectID, p.config, p.element, p.variables);
  if (!job.ok()) return errors::Wrapf(kErrStart, job.error());
  return {};
}

}  // namespace velqor::service::flow
