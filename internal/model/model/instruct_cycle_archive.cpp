// The archive half of InstructCycle: transfer, restore, queries and deletion.
#include <algorithm>
#include <iterator>
#include <set>

#include "errors/format.h"
#include "internal/model/model/instruct_cycle.h"
#include "logger/logger.h"
#include "service/util/timex/timex.h"

namespace velqor::model {

namespace {

namespace reldb = service::reldb;
namespace timex = service::util::timex;
using InstructRow = entity::DriverInstruct;
using LogRow = entity::DriverInstructLog;
using RelationRow = entity::DriverInstructRelation;

// These texts are format strings for the logger, so the placeholders must agree in number and
// order with the arguments at the call: kLogPlan takes the batch size, the record count and the
// number of batches. kFirstBatchFailed and kLogNotStarted also go back to the caller as error
// messages, so they hold no placeholder.
constexpr char kLogCount[] = "查询指令状态数量失败: %s";
constexpr char kLogPlan[] = "每次清除或归档%d条记录，一共%d条记录，需执行%d次";
constexpr char kLogRead[] = "查询指令状态失败: %s";
constexpr char kLogRelStart[] = "查询指令关系开始";
constexpr char kLogRelEnd[] = "查询指令关系结束";
constexpr char kLogRel[] = "查询指令状态关系错误: %s";
constexpr char kLogLogsStart[] = "查询驱动日志开始";
constexpr char kLogLogsEnd[] = "查询驱动日志结束";
constexpr char kLogLogs[] = "查询日志错误: %s";
constexpr char kLogSaveInstruct[] = "保存指令状态出错: %s";
constexpr char kLogSaveRelation[] = "保存指令关联关系出错: %s";
constexpr char kLogSaveLog[] = "保存指令日志信息出错: %s";
constexpr char kLogDelInstruct[] = "删除指令状态失败: %s";
constexpr char kLogDelRelation[] = "删除指令关联信息失败: %s";
constexpr char kLogDelLog[] = "删除指令日志信息失败: %s";
constexpr char kLogCommit[] = "提交事务失败: %s";
constexpr char kLogArchived[] = "指令状态归档成功, 数量: %d";
constexpr char kLogCleaned[] = "指令状态清除成功, 数量: %d";
constexpr char kLogHandleFailed[] = "处理指令记录失败: %s";
constexpr char kLogHandled[] = "处理指令记录成功: 共%d条记录";
constexpr char kLogNotStarted[] = "后台任务已停止, 未处理指令记录";
constexpr char kLogTables[] = "创建指令记录表失败: %s";
constexpr char kFirstBatchFailed[] = "指令记录未能移动, 详见日志";
constexpr char kLogStragglersMove[] = "归档遗留的指令关联或日志失败: %s";
constexpr char kLogStragglers[] = "归档遗留的指令关联%d条, 指令日志%d条";

// The kRestoreDel texts below serve two paths: RestoreLogByIDs, once the rows are back in the live
// tables, and DeleteArcLogs, which drops them for good. Rewording one changes the log of both.
constexpr char kModRestore[] = "恢复已归档指定状态";
constexpr char kRestoreReadInstruct[] = "查询已归档指令状态失败: %s";
constexpr char kRestoreReadRelation[] = "查询已归档指令关联信息失败: %s";
constexpr char kRestoreReadLog[] = "查询已归档指令日志信息失败: %s";
constexpr char kRestoreSaveLog[] = "保存指令日志信息失败: %s";
constexpr char kRestoreDelLog[] = "删除指令日志归档信息失败: %s";
constexpr char kRestoreSaveRelation[] = "保存指令关联信息失败: %s";
constexpr char kRestoreDelRelation[] = "删除指令关联归档信息失败: %s";
constexpr char kRestoreSaveInstruct[] = "保存指令状态信息失败: %s";
constexpr char kRestoreDelInstruct[] = "删除指令状态归档信息失败: %s";

constexpr char kModDelete[] = "删除已归档指定状态";
constexpr char kDeleteReadRelation[] = "查询指令关联归档信息失败: %s";

// Rows per insert statement, so that a batch with many status logs stays under every
// backend's limit of bound parameters.
constexpr size_t kInsertChunk = 500;

// The double braces make nlohmann build an object with one key, so the ids a and b give {"$in":
// ["a", "b"]}.
nlohmann::json InList(const std::vector<std::string>& v) { return {{"$in", v}}; }

// Sets nothing but the filter; callers add projection, sort or limit to the returned option. It
// does not slice the values, so a list that may grow long has to come through DeleteIn or FindIn.
reldb::QueryOption ByIn(std::string_view column, const std::vector<std::string>& v) {
  reldb::QueryOption q;
  q.Filter[std::string(column)] = InList(v);
  return q;
}

// Keeps the order and number of the rows. It works for the record, relation and log rows alike
// because each has an ID member.
template <class Row>
std::vector<std::string> IdsOf(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.ID);
  return out;
}

// Relations without a serial number are passed over, since an empty value in the list would select
// logs that have no serial number either. The result can therefore be empty although there are
// relations, and callers test for that before they filter logs by it.
std::vector<std::string> SerialsOf(const std::vector<RelationRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    if (!r.SerialNo.empty()) out.push_back(r.SerialNo);
  }
  return out;
}

// Bytes of rows per insert statement: a slice of large records goes in several statements, each
// under any server's packet limit (MySQL's is 16 MB unless set), and a record larger than this
// alone, as the store took it.
constexpr size_t kInsertBytes = size_t{1} << 20;

// Near enough the bytes a row takes in a statement.
template <class Row>
size_t RowBytes(const Row& row) {
  // Measures the row by the length of its JSON text. A row that cannot be marshalled counts as 0
  // bytes, which leaves its slice bounded by the row count and by the other rows.
  auto text = json::Marshal(row);
  return text.ok() ? text->size() : 0;
}

// Inserts rows in slices of at most kInsertChunk rows and kInsertBytes bytes (or one row),
// inside the caller's transaction.
template <class Row>
Error CreateAll(reldb::SimpleClient& tx, const Context& ctx, const std::string& project_id,
                std::string_view table, const std::vector<Row>& rows) {
  // With 1200 small rows the slices hold 500, 500 and 200. An empty vector issues no statement, so
  // callers may pass one without checking.
  for (size_t at = 0; at < rows.size();) {
    size_t end = at, bytes = 0;
    while (end < rows.size() && end - at < kInsertChunk) {
      size_t more = RowBytes(rows[end]);
      // The test end > at lets the first row of a slice in whatever its size; without it a row
      // over the byte limit would leave end equal to at and the outer loop would not advance. Rows
      // of 600, 600 and 100 KiB go as two statements: the first row alone, because 1200 exceeds
      // 1024, then the other two with 700.
      if (end > at && bytes + more > kInsertBytes) break;
      bytes += more;
      ++end;
    }
    std::vector<Row> part(rows.begin() + static_cast<std::ptrdiff_t>(at),
                          rows.begin() + static_cast<std::ptrdiff_t>(end));
    auto n = tx.Create(ctx, project_id, table, part);
    VELQOR_RETURN_IF_ERROR(n);
    at = end;
  }
  return {};
}

// Deletes the rows whose column holds one of the values, in slices, inside the caller's
// transaction: a batch's status logs can outnumber what one statement may bind.
Error DeleteIn(reldb::SimpleClient& tx, const Context& ctx, const std::string& project_id,
               std::string_view table, std::string_view column, const std::vector<std::string>& values) {
  // An empty list deletes nothing and sends no statement. Slices already deleted are undone only
  // by the caller's transaction, so a failure here must be passed up to it.
  for (size_t at = 0; at < values.size(); at += kInsertChunk) {
    std::vector<std::string> part(values.begin() + static_cast<std::ptrdiff_t>(at),
                                  values.begin() + static_cast<std::ptrdiff_t>(std::min(values.size(), at + kInsertChunk)));
    VELQOR_RETURN_IF_ERROR(tx.DeleteFilter(ctx, project_id, table, ByIn(column, part)));
  }
  return {};
}

// A step of a transaction: logs its failure with its text and hands the error on.
Error Logged(const Context& log_ctx, const char* text, Error e) {
  // The text needs exactly one %s, which receives the error's text. A successful step passes
  // through without a log line, so calls can be wrapped unconditionally.
  if (e) logger::WithContext(log_ctx).Errorf(text, e.Text());
  return e;
}
template <class T>
Error Logged(const Context& log_ctx, const char* text, const Result<T>& r) {
  // Reduces a result to its error so that a query or delete can be wrapped directly. The value is
  // dropped: a caller that needs the number of rows keeps the result in a variable first, as
  // DeleteArcLogs does.
  return Logged(log_ctx, text, r.ok() ? Error() : r.error());
}

// CheckErr maps the backend's own error to the common ones compared here. A missing database
// counts the same as a missing table, which lets DeleteArcLogByConfigs take a failed count for
// zero records.
bool MissingTable(reldb::Client& db, const std::string& project_id, const Error& e) {
  Error cls = db.CheckErr(project_id, e);
  return cls == reldb::ErrTableNotExist() || cls == reldb::ErrDBNotExist();
}

}  // namespace

// Builds the filter shared by the transfer and by the deletion from the archive. The deletion
// passes false for users_and_commands, so user and command conditions do not narrow what it
// deletes.
Result<reldb::JsonMap> SelectionFilter(entity::TimePoint a, entity::TimePoint b,
                                       const entity::Condition& cond, bool users_and_commands) {
  const entity::TimePoint zero{};
  // At least one bound is required; a request with neither is turned down before a query is made.
  if (a == zero && b == zero) {
    logger::Errorf(kMsgBoundsEmpty);
    return errors::New400Response(kCodeBoundsEmpty, kMsgBoundsEmpty);
  }
  // The bounds may come in either order, and both ends are included: 20 May and 10 May select from
  // 10 May to 20 May. If one of them is zero, the other becomes the upper bound whichever
  // parameter it came in, and the selection reaches back without a lower limit.
  entity::TimePoint lower = std::min(a, b), upper = std::max(a, b);
  reldb::JsonMap f;
  nlohmann::json time = {{"$lte", timex::MakeTimeValue(upper)}};
  if (lower != zero) time["$gte"] = timex::MakeTimeValue(lower);
  f["time"] = std::move(time);
  // A condition that is absent or empty adds no key to the filter, so it leaves the selection as
  // wide as it was. The same holds for the device, user and command conditions below.
  if (cond.Tables && !cond.Tables->empty()) {
    std::vector<std::string> ids;
    for (const auto& t : *cond.Tables) ids.push_back(t.Id);
    f["table"] = InList(ids);
  }
  if (cond.TableRecord && !cond.TableRecord->ID.empty()) {
    // The device list is a JSON list of ids: the id must be one whole element of it.
    f["tableData"] = reldb::MakeListElement(cond.TableRecord->ID);
  }
  if (users_and_commands && cond.Users && !cond.Users->empty()) {
    std::vector<std::string> ids;
    for (const auto& u : *cond.Users) ids.push_back(u.Id);
    f["user"] = InList(ids);
  }
  if (users_and_commands && cond.Commands && !cond.Commands->empty()) {
    std::vector<std::string> names;
    for (const auto& c : *cond.Commands) names.push_back(c.Name);
    f["command.name"] = names;
  }
  return f;
}

// Wraps TransferArcLogs to log its outcome. The number logged and returned is what was selected
// when the transfer began; batches after the first may still be running in the background at that
// moment.
Result<int64_t> InstructCycle::HandleLogs(const Context& ctx, const std::string& project_id,
                                          std::string_view task_type, entity::TimePoint a,
                                          entity::TimePoint b, const entity::Condition& cond) {
  auto n = TransferArcLogs(ctx, project_id, task_type, a, b, cond);
  if (!n.ok()) {
    logger::WithContext(ctx).Errorf(kLogHandleFailed, n.error().Text());
    return n.error();
  }
  logger::WithContext(ctx).Infof(kLogHandled, *n);
  return *n;
}

// Works in two stages: the locks, the count, the stragglers and the first batch run inside the
// call, and the remaining batches go to a background task. An error therefore reaches the caller
// only from the first stage; later failures show in the log alone.
Result<int64_t> InstructCycle::TransferArcLogs(const Context& ctx, const std::string& project_id,
                                               std::string_view task_type, entity::TimePoint a,
                                               entity::TimePoint b, const entity::Condition& cond) {
  VELQOR_ASSIGN_OR_RETURN(reldb::JsonMap filter, SelectionFilter(a, b, cond, true));
  // Held until the transfer's last batch: another run would read the same records and meet
  // this run's copies of them in the archive, and each would count what the other moved.
  {
    // The mutex guards the set just for the insert, not for the length of the transfer. A second
    // request for the same project is refused at once instead of waiting, while other projects go
    // ahead.
    std::lock_guard<std::mutex> l(running_mu_);
    if (!running_.insert(project_id).second) return errors::New(std::string(kMsgTransferRunning));
  }
  // A shared_ptr runs its deleter when the last copy goes, even though it points to nothing. Early
  // returns below thus free the project by themselves, and the copy captured by the background
  // task keeps it marked until that task is done with.
  std::shared_ptr<void> running(nullptr, [this, project_id](void*) {
    std::lock_guard<std::mutex> l(running_mu_);
    running_.erase(project_id);
  });
  // The set above knows just the runs of this object; this lock is asked of the database. A
  // failure to ask is returned as it is, while a lock that was not obtained is reported as a
  // transfer already running.
  auto store_lock = db_->TryLock(ctx, "transfer:" + project_id);
  VELQOR_RETURN_IF_ERROR(store_lock);
  if (!*store_lock) return errors::New(std::string(kMsgTransferRunning));
  reldb::QueryOption doc;
  doc.Filter = std::move(filter);
  doc.WithCount = true;
  doc.WithoutBody = false;
  auto count = db_->FindCount(ctx, project_id, entity::kDriverInstructTable, doc);
  if (!count.ok()) {
    logger::WithContext(ctx).Errorf(kLogCount, count.error().Text());
    return count.error();
  }
  doc.Limit = kArchiveBatch;
  // Skip stays at 0 for the whole transfer because each successful batch removes its rows from the
  // live table, so the next ones move up to the front. Advancing it would jump over records not
  // yet moved.
  doc.Skip = 0;
  // The oldest records go first, so a transfer that stops halfway leaves the newer ones live.
  doc.Sort = {{"time", 1}};
  doc.WithCount = false;
  // Rounds up. Were the batch size 100, 250 records would give 2 full batches and 1 for the
  // remaining 50, while 200 would give exactly 2.
  int64_t batches = *count / kArchiveBatch + (*count % kArchiveBatch ? 1 : 0);
  logger::WithContext(ctx).Infof(kLogPlan, kArchiveBatch, *count, batches);
  // The batch is read with these columns and the rows read are what gets inserted into the archive
  // before the live ones are deleted. A column added to the record has to be added here too, or
  // its value is not carried over.
  doc.Project = {{"id", 1}, {"user", 1}, {"table", 1}, {"tableData", 1},
                 {"command", 1}, {"tag", 1}, {"time", 1}};
  // Any other task type is a clean, which deletes the selected records without copying them.
  const bool archive = task_type == entity::kTaskArchive;
  // What earlier transfers left behind goes first; a failure there costs this run nothing else.
  if (archive) {
    if (Error e = MoveStragglers(ctx, ctx, project_id)) {
      logger::WithContext(ctx).Errorf(kLogStragglersMove, e.Text());
    }
  }
  // The first batch within the call: a transfer that cannot move even that is answered with
  // its failure, not with the count it would have moved.
  if (batches > 0) {
    // Must come before the first batch, which reads and writes these tables. With nothing selected
    // the tables are left as they are.
    if (Error e = EnsureTables(ctx, project_id, archive)) {
      logger::WithContext(ctx).Errorf(kLogTables, e.Text());
      return e;
    }
    // TransferBatch has already logged the cause, so the caller gets a general message that points
    // to the log. Returning here also means that no background task is started.
    if (!TransferBatch(ctx, ctx, project_id, archive, doc)) return errors::New(kFirstBatchFailed);
    --batches;
  }

  // Everything is captured by value because the task can outlive this call. The captures running
  // and held are not used in the body; they are there to keep both locks until the task ends. The
  // request's context serves just for logging, and the database work uses the context handed to
  // the task.
  bool started = tasks_->Go([this, log_ctx = ctx, project_id, task = std::string(task_type), doc,
                             total = *count, batches, running, held = *store_lock](const Context& task_ctx) {
    RunTransfer(log_ctx, task_ctx, project_id, task, doc, total, batches);
  });
  // The first batch, if there was one, is already committed at this point, and the error does not
  // bring it back. The remaining records stay live and a later transfer can select them again.
  if (!started) {
    logger::WithContext(ctx).Errorf(kLogNotStarted);
    return errors::New(kLogNotStarted);
  }
  return *count;
}

Error InstructCycle::EnsureTables(const Context& ctx, const std::string& project_id, bool archive) {
  // Made before the batches, outside their transactions: DDL would end a MySQL transaction, and
  // a statement on a missing table would abort a PostgreSQL one. A project may have records
  // without ever having had a relation or a status log.
  VELQOR_RETURN_IF_ERROR(db_->UpdateTable(ctx, project_id, entity::kDriverInstructRelationTable, RelationRow{}));
  VELQOR_RETURN_IF_ERROR(db_->UpdateTable(ctx, project_id, entity::kDriverInstructLogTable, LogRow{}));
  // A clean writes nothing to the archive, so it does not create archive tables for the project.
  if (!archive) return {};
  VELQOR_RETURN_IF_ERROR(db_->UpdateTable(ctx, project_id, kArchiveInstructTable, InstructRow{}));
  VELQOR_RETURN_IF_ERROR(db_->UpdateTable(ctx, project_id, kArchiveRelationTable, RelationRow{}));
  return db_->UpdateTable(ctx, project_id, kArchiveLogTable, LogRow{});
}

namespace {

// The values of `have` that are in no row of `rows` (by the member `of`).
template <class Row>
std::vector<std::string> Missing(const std::vector<std::string>& have, const std::vector<Row>& rows,
                                 std::string Row::*of) {
  // Going through sets makes the result sorted and free of duplicates: r2, r1, r2, r3 against rows
  // holding r1 gives r2, r3. The member pointer lets the same code compare by record id or by
  // serial number.
  std::set<std::string> found;
  for (const auto& r : rows) found.insert(r.*of);
  std::set<std::string> out;
  for (const auto& v : have) {
    if (!found.count(v)) out.insert(v);
  }
  return {out.begin(), out.end()};
}

// Reads rows of `table` whose `column` is among the values, in slices of what one statement
// binds, with the projection given.
template <class Row>
Error FindIn(reldb::Client& db, const Context& ctx, const std::string& project_id, std::string_view table,
             std::string_view column, const std::vector<std::string>& values, const reldb::JsonMap& project,
             std::vector<Row>& out) {
  // Adds to out without clearing it. A value repeated across two slices can bring the same row
  // twice; the callers here gather the results into sets, so that does no harm.
  for (size_t at = 0; at < values.size(); at += kInsertChunk) {
    std::vector<std::string> part(values.begin() + static_cast<std::ptrdiff_t>(at),
                                  values.begin() + static_cast<std::ptrdiff_t>(std::min(values.size(), at + kInsertChunk)));
    reldb::QueryOption q = ByIn(column, part);
    q.Project = project;
    std::vector<Row> rows;
    VELQOR_RETURN_IF_ERROR(db.FindFilter(ctx, project_id, table, q, rows));
    out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  return {};
}

// One page of a live table after `after` (by id), with the projection given.
template <class Row>
Error LivePage(reldb::Client& db, const Context& ctx, const std::string& project_id, std::string_view table,
               const std::string& after, const reldb::JsonMap& project, std::vector<Row>& out) {
  reldb::QueryOption q;
  // Pages by the last id seen rather than by an offset. MoveStragglers deletes rows between pages,
  // and an offset would then skip as many rows as had been removed. An empty id asks for the first
  // page.
  if (!after.empty()) q.Filter["id"] = {{"$gt", after}};
  q.Sort = {{"id", 1}};
  q.Limit = kArchiveBatch;
  q.Project = project;
  auto n = db.FindFilter(ctx, project_id, table, q, out);
  return n.ok() ? Error() : n.error();
}

}  // namespace

// A live row is a straggler when the row it hangs on is archived and no longer live: a relation
// whose record, a status log whose relation, was moved by an earlier transfer that read them
// before they were written (a try still running, a driver's late report). Both live tables
// are read page by page; each page's stragglers move, in one transaction, to the archive
// (where a row of the same id, copied meanwhile by another transfer, is replaced). Relations
// go first, so that the logs of a relation moved here are stragglers of the second pass.
Error InstructCycle::MoveStragglers(const Context& log_ctx, const Context& ctx, const std::string& project_id) {
  // Every page with stragglers is committed on its own, so an error returned from a later page
  // leaves the earlier moves in place. The next archive run starts again from the first id.
  int64_t relations = 0, logs = 0;
  bool tables = false;
  auto move = [&](auto& rows, std::string_view live, std::string_view archived) -> Error {
    if (rows.empty()) return {};
    // The archive tables are made at the first straggler found and once per run, outside the
    // transaction that follows. A project without stragglers costs no table updates here.
    if (!tables) {
      VELQOR_RETURN_IF_ERROR(EnsureTables(ctx, project_id, true));
      tables = true;
    }
    std::vector<std::string> ids = IdsOf(rows);
    return db_->Transaction(ctx, [&](reldb::SimpleClient& tx) -> Error {
      // The archive is cleared of these ids before the insert so that it ends up with one row per
      // id, and the live rows go last. All three steps share the transaction, so a failed insert
      // also brings back the archived rows just deleted.
      VELQOR_RETURN_IF_ERROR(DeleteIn(tx, ctx, project_id, archived, "id", ids));
      VELQOR_RETURN_IF_ERROR(CreateAll(tx, ctx, project_id, archived, rows));
      return DeleteIn(tx, ctx, project_id, live, "id", ids);
    });
  };
  const reldb::JsonMap idOnly = {{"id", 1}};
  // Unlike the lookups by id alone, these columns are full rows bound for the archive, so they
  // must match what TransferBatch copies for relations. The same goes for the log columns below.
  const reldb::JsonMap relationCols = {{"id", 1}, {"instructid", 1}, {"serialNo", 1}};
  const reldb::JsonMap logCols = {{"id", 1}, {"type", 1}, {"serialNo", 1}, {"status", 1}, {"desc", 1}, {"time", 1}};

  for (std::string after;;) {
    std::vector<RelationRow> page;
    VELQOR_RETURN_IF_ERROR(LivePage(*db_, ctx, project_id, entity::kDriverInstructRelationTable, after, relationCols, page));
    if (page.empty()) break;
    // The cursor is taken before the loop below moves rows out of the page, which may empty their
    // strings. It passes over rows that stay live as well, so the scan advances even when a page
    // has no stragglers.
    after = page.back().ID;
    std::vector<std::string> records;
    for (const auto& r : page) records.push_back(r.InstructID);
    std::vector<InstructRow> live, archived;
    VELQOR_RETURN_IF_ERROR(FindIn(*db_, ctx, project_id, entity::kDriverInstructTable, "id", records, idOnly, live));
    // A record must be both missing from the live table and present in the archive. Take relations
    // to records A, B and C, where A is live, B is archived and C is in neither table: gone is B
    // and C, the archive lookup finds B, and just the relation to B moves. The others stay where
    // they are.
    std::vector<std::string> gone = Missing(records, live, &InstructRow::ID);
    VELQOR_RETURN_IF_ERROR(FindIn(*db_, ctx, project_id, kArchiveInstructTable, "id", gone, idOnly, archived));
    std::set<std::string> moved;
    for (const auto& r : archived) moved.insert(r.ID);
    std::vector<RelationRow> stragglers;
    for (auto& r : page) {
      if (moved.count(r.InstructID)) stragglers.push_back(std::move(r));
    }
    VELQOR_RETURN_IF_ERROR(move(stragglers, entity::kDriverInstructRelationTable, kArchiveRelationTable));
    // Counted after the move has committed. The move takes the rows by reference and just reads
    // them, so the size still holds.
    relations += static_cast<int64_t>(stragglers.size());
    // A page shorter than the limit is the last one. A table that ends exactly on a full page
    // takes one more read, which comes back empty and ends the loop above.
    if (static_cast<int64_t>(page.size()) < kArchiveBatch) break;
  }
  for (std::string after;;) {
    std::vector<LogRow> page;
    VELQOR_RETURN_IF_ERROR(LivePage(*db_, ctx, project_id, entity::kDriverInstructLogTable, after, logCols, page));
    if (page.empty()) break;
    after = page.back().ID;
    std::vector<std::string> serials;
    for (const auto& l : page) serials.push_back(l.SerialNo);
    std::vector<RelationRow> live, archived;
    // The serial number has to be in the projection, as the rows found are matched by it and not
    // by their id.
    VELQOR_RETURN_IF_ERROR(FindIn(*db_, ctx, project_id, entity::kDriverInstructRelationTable, "serialNo", serials,
                                  relationCols, live));
    // One live relation with a serial number is enough to keep that number's logs live, even if an
    // archived relation carries the same one.
    std::vector<std::string> gone = Missing(serials, live, &RelationRow::SerialNo);
    VELQOR_RETURN_IF_ERROR(FindIn(*db_, ctx, project_id, kArchiveRelationTable, "serialNo", gone, relationCols,
                                  archived));
    std::set<std::string> moved;
    for (const auto& r : archived) moved.insert(r.SerialNo);
    std::vector<LogRow> stragglers;
    for (auto& l : page) {
      if (moved.count(l.SerialNo)) stragglers.push_back(std::move(l));
    }
    VELQOR_RETURN_IF_ERROR(move(stragglers, entity::kDriverInstructLogTable, kArchiveLogTable));
    logs += static_cast<int64_t>(stragglers.size());
    if (static_cast<int64_t>(page.size()) < kArchiveBatch) break;
  }
  if (relations > 0 || logs > 0) logger::WithContext(log_ctx).Infof(kLogStragglers, relations, logs);
  return {};
}

// Runs the batches left over after the first one. The count is the total of the whole transfer and
// serves just the closing log lines; it is the number found at the start, not a tally of rows
// moved.
void InstructCycle::RunTransfer(const Context& log_ctx, const Context& task_ctx, std::string project_id,
                                std::string task_type, reldb::QueryOption doc, int64_t count,
                                int64_t batches) {
  bool archive = task_type == entity::kTaskArchive;
  if (batches > 0) {
    if (Error e = EnsureTables(task_ctx, project_id, archive)) {
      logger::WithContext(log_ctx).Errorf(kLogTables, e.Text());
      return;
    }
  }
  for (int64_t i = 0; i < batches; ++i) {
    // Stops at the first failed batch, which has logged its own cause, and skips the success
    // lines. Batches done before it stay committed, and the rest remain live for another transfer.
    if (!TransferBatch(log_ctx, task_ctx, project_id, archive, doc)) return;
  }
  // An archive run logs both lines, since its records were copied and also removed from the live
  // tables; a clean logs just the second.
  if (archive) logger::WithContext(log_ctx).Infof(kLogArchived, count);
  logger::WithContext(log_ctx).Infof(kLogCleaned, count);
}

// Moves or deletes one page of records together with their relations and status logs. Logs are
// tied to records only through the serial numbers of the relations, hence the order of the reads:
// records, relations, logs. False means a failure that has been logged; true lets the transfer go
// on.
bool InstructCycle::TransferBatch(const Context& log_ctx, const Context& ctx,
                                  const std::string& project_id, bool archive,
                                  const reldb::QueryOption& doc) {
  auto log = [&] { return logger::WithContext(log_ctx); };
  std::vector<InstructRow> records;
  auto read = db_->FindFilter(ctx, project_id, entity::kDriverInstructTable, doc, records);
  if (!read.ok()) {
    log().Errorf(kLogRead, read.error().Text());
    return false;
  }
  // Finding nothing is no failure: the records counted at the start may have gone by other means
  // in the meantime.
  if (records.empty()) return true;
  std::vector<std::string> ids = IdsOf(records);

  log().Debugf(kLogRelStart);
  reldb::QueryOption rq = ByIn("instructid", ids);
  // These columns feed the later steps: the id for deleting the live row, the serial number for
  // finding the logs, and all three for the archive copy.
  rq.Project = {{"id", 1}, {"instructid", 1}, {"serialNo", 1}};
  auto relations = logs_->QueryRelations(ctx, project_id, rq);
  log().Debugf(kLogRelEnd);
  if (!relations.ok()) {
    log().Errorf(kLogRel, relations.error().Text());
    return false;
  }
  std::vector<std::string> serials = SerialsOf(relations->items);
  std::vector<LogRow> statusLogs;
  // Without serial numbers the log query is skipped and statusLogs stays empty, so the log steps
  // of an archive run below have nothing to do.
  if (!serials.empty()) {
    log().Debugf(kLogLogsStart);
    reldb::QueryOption lq = ByIn("serialNo", serials);
    lq.Project = {{"id", 1}, {"type", 1}, {"serialNo", 1}, {"status", 1}, {"desc", 1}, {"time", 1}};
    lq.Sort = {{"time", 1}};
    auto got = logs_->Query(ctx, project_id, lq);
    log().Debugf(kLogLogsEnd);
    if (!got.ok()) {
      log().Errorf(kLogLogs, got.error().Text());
      return false;
    }
    statusLogs = std::move(got->items);
  }

  // Called, if set, between the reads and the transaction. What it writes to the live tables is
  // therefore not in the rows about to be copied.
  if (batch_read_hook_) batch_read_hook_(project_id);

  // One transaction per batch: a failure leaves the batch whole in the live tables. A move
  // deletes the rows it copied by their ids; rows written since the reads are not in the
  // copy and stay. A clean deletes everything of its records and serial numbers.
  std::vector<std::string> relationIds = IdsOf(relations->items);
  std::vector<std::string> logIds = IdsOf(statusLogs);
  // Tells a failed step, logged with its own text, from a failure of the transaction itself, such
  // as the commit. Without the flag a failed step would be logged a second time as a commit error.
  bool step_logged = false;
  Error err = db_->Transaction(ctx, [&](reldb::SimpleClient& tx) -> Error {
    auto step = [&](const char* text, Error e) {
      if (e) step_logged = true;
      return Logged(log_ctx, text, std::move(e));
    };
    // The copies are made before the deletes, from the rows already in memory. If an insert fails,
    // the error leaves the transaction body before a live row has been touched.
    if (archive) {
      VELQOR_RETURN_IF_ERROR(step(kLogSaveInstruct, CreateAll(tx, ctx, project_id, kArchiveInstructTable, records)));
      VELQOR_RETURN_IF_ERROR(step(kLogSaveRelation, CreateAll(tx, ctx, project_id, kArchiveRelationTable, relations->items)));
      VELQOR_RETURN_IF_ERROR(step(kLogSaveLog, CreateAll(tx, ctx, project_id, kArchiveLogTable, statusLogs)));
    }
    // The ids come from one page of records, so they go in a single statement; the log ids further
    // down can be far more numerous and are deleted in slices.
    auto del = tx.DeleteFilter(ctx, project_id, entity::kDriverInstructTable, ByIn("id", ids));
    VELQOR_RETURN_IF_ERROR(step(kLogDelInstruct, del.ok() ? Error() : del.error()));
    if (archive) {
      VELQOR_RETURN_IF_ERROR(step(kLogDelRelation, DeleteIn(tx, ctx, project_id, entity::kDriverInstructRelationTable,
                                                            "id", relationIds)));
      return step(kLogDelLog, DeleteIn(tx, ctx, project_id, entity::kDriverInstructLogTable, "id", logIds));
    }
    del = tx.DeleteFilter(ctx, project_id, entity::kDriverInstructRelationTable, ByIn("instructid", ids));
    VELQOR_RETURN_IF_ERROR(step(kLogDelRelation, del.ok() ? Error() : del.error()));
    if (!serials.empty()) {
      del = tx.DeleteFilter(ctx, project_id, entity::kDriverInstructLogTable, ByIn("serialNo", serials));
      VELQOR_RETURN_IF_ERROR(step(kLogDelLog, del.ok() ? Error() : del.error()));
    }
    return Error();
  });
  if (err) {
    if (!step_logged) log().Errorf(kLogCommit, err.Text());
    return false;
  }
  return true;
}

// Takes the path of an archive batch in reverse: records, relations and logs are read from the
// archive, inserted into the live tables and deleted from the archive. Ids that are not archived
// are passed over without an error.
Error InstructCycle::RestoreLogByIDs(const Context& ctx, const std::string& project_id,
                                     const std::vector<std::string>& ids) {
  Context log_ctx = logger::NewPMContext(ctx, project_id, kModRestore);
  std::vector<InstructRow> records;
  VELQOR_RETURN_IF_ERROR(Logged(log_ctx, kRestoreReadInstruct,
                                db_->FindFilter(ctx, project_id, kArchiveInstructTable, ByIn("id", ids), records)));
  std::vector<RelationRow> relations;
  VELQOR_RETURN_IF_ERROR(Logged(log_ctx, kRestoreReadRelation,
                                db_->FindFilter(ctx, project_id, kArchiveRelationTable,
                                                ByIn("instructid", ids), relations)));
  std::vector<std::string> serials = SerialsOf(relations);
  std::vector<LogRow> statusLogs;
  if (!serials.empty()) {
    VELQOR_RETURN_IF_ERROR(Logged(log_ctx, kRestoreReadLog,
                                  db_->FindFilter(ctx, project_id, kArchiveLogTable,
                                                  ByIn("serialNo", serials), statusLogs)));
  }
  // Logs need no test here, because they are looked up only through relations. Relations found
  // without their record are still restored. With neither there is nothing to do, and the call
  // succeeds without touching the live tables.
  if (records.empty() && relations.empty()) return {};
  // The live tables exist before the transaction, for the reasons of EnsureTables.
  VELQOR_RETURN_IF_ERROR(db_->UpdateTable(ctx, project_id, entity::kDriverInstructTable, InstructRow{}));
  VELQOR_RETURN_IF_ERROR(db_->UpdateTable(ctx, project_id, entity::kDriverInstructRelationTable, RelationRow{}));
  VELQOR_RETURN_IF_ERROR(db_->UpdateTable(ctx, project_id, entity::kDriverInstructLogTable, LogRow{}));
  // One transaction, so that a failure leaves the records wholly archived.
  return db_->Transaction(ctx, [&](reldb::SimpleClient& tx) -> Error {
    // Within each kind the live copy is inserted before the archived rows are deleted, and a kind
    // with no rows is skipped. The records come last, but the shared transaction makes the three
    // kinds take effect together.
    if (!statusLogs.empty()) {
      VELQOR_RETURN_IF_ERROR(Logged(log_ctx, kRestoreSaveLog,
                                    CreateAll(tx, ctx, project_id, entity::kDriverInstructLogTable, statusLogs)));
      VELQOR_RETURN_IF_ERROR(Logged(log_ctx, kRestoreDelLog,
                                    tx.DeleteFilter(ctx, project_id, kArchiveLogTable, ByIn("serialNo", serials))));
    }
    if (!relations.empty()) {
      VELQOR_RETURN_IF_ERROR(Logged(log_ctx, kRestoreSaveRelation,
                                    CreateAll(tx, ctx, project_id, entity::kDriverInstructRelationTable, relations)));
      VELQOR_RETURN_IF_ERROR(Logged(log_ctx, kRestoreDelRelation,
                                    tx.DeleteFilter(ctx, project_id, kArchiveRelationTable, ByIn("instructid", ids))));
    }
    if (!records.empty()) {
      VELQOR_RETURN_IF_ERROR(Logged(log_ctx, kRestoreSaveInstruct,
                                    CreateAll(tx, ctx, project_id, entity::kDriverInstructTable, records)));
      VELQOR_RETURN_IF_ERROR(Logged(log_ctx, kRestoreDelInstruct,
                                    tx.DeleteFilter(ctx, project_id, kArchiveInstructTable, ByIn("id", ids))));
    }
    return Error();
  });
}

// Pairs the rows with the number FindFilter returns. Limit, sort and projection are the caller's,
// as the query option is passed on unchanged.
template <class Row>
static Result<Listing<Row>> FindListing(reldb::Client& db, const Context& ctx, const std::string& project_id,
                                        std::string_view table, const reldb::QueryOption& q) {
  Listing<Row> out;
  VELQOR_ASSIGN_OR_RETURN(out.count, db.FindFilter(ctx, project_id, table, q, out.items));
  return out;
}

// The three archive queries differ just in row type and table. An error is handed on as it comes;
// a missing table is not turned into an empty listing here.
Result<Listing<InstructRow>> InstructCycle::QueryArcInstruct(const Context& ctx, const std::string& project_id,
                                                                const reldb::QueryOption& q) {
  return FindListing<InstructRow>(*db_, ctx, project_id, kArchiveInstructTable, q);
}

Result<Listing<RelationRow>> InstructCycle::QueryArcInstructRelation(
    const Context& ctx, const std::string& project_id, const reldb::QueryOption& q) {
  return FindListing<RelationRow>(*db_, ctx, project_id, kArchiveRelationTable, q);
}

Result<Listing<LogRow>> InstructCycle::QueryArcInstructLog(const Context& ctx,
                                                                      const std::string& project_id,
                                                                      const reldb::QueryOption& q) {
  return FindListing<LogRow>(*db_, ctx, project_id, kArchiveLogTable, q);
}

// Gives the record alone. Its relations and logs take the two listing queries above, by instructid
// and then by serialNo.
Result<InstructRow> InstructCycle::QueryArcLogById(const Context& ctx, const std::string& project_id,
                                                      const std::string& id) {
  InstructRow row;
  VELQOR_RETURN_IF_ERROR(db_->FindByID(ctx, project_id, kArchiveInstructTable, id, row));
  return row;
}

// Deletes archived records with their relations and logs in one transaction. The number returned
// is that of the records; the relations and logs that went with them are not counted.
Result<int64_t> InstructCycle::DeleteArcLogs(const Context& ctx, const std::string& project_id,
                                             const std::vector<std::string>& ids) {
  // Leaves before a query is made, so an empty id list does not reach the database as a filter.
  if (ids.empty()) return int64_t{0};
  Context log_ctx = logger::NewPMContext(ctx, project_id, kModDelete);
  std::vector<RelationRow> relations;
  VELQOR_RETURN_IF_ERROR(Logged(log_ctx, kDeleteReadRelation,
                                db_->FindFilter(ctx, project_id, kArchiveRelationTable,
                                                ByIn("instructid", ids), relations)));
  // The serial numbers have to be collected before the transaction deletes the relations, since
  // nothing else leads from a record to its logs.
  std::vector<std::string> serials = SerialsOf(relations);
  int64_t deleted = 0;
  VELQOR_RETURN_IF_ERROR(db_->Transaction(ctx, [&](reldb::SimpleClient& tx) -> Error {
    auto n = tx.DeleteFilter(ctx, project_id, kArchiveInstructTable, ByIn("id", ids));
    VELQOR_RETURN_IF_ERROR(Logged(log_ctx, kRestoreDelInstruct, n));
    deleted = *n;
    VELQOR_RETURN_IF_ERROR(Logged(log_ctx, kRestoreDelRelation,
                                  tx.DeleteFilter(ctx, project_id, kArchiveRelationTable, ByIn("instructid", ids))));
    if (!serials.empty()) {
      VELQOR_RETURN_IF_ERROR(Logged(log_ctx, kRestoreDelLog,
                                    tx.DeleteFilter(ctx, project_id, kArchiveLogTable, ByIn("serialNo", serials))));
    }
    return Error();
  }));
  return deleted;
}

// Deletes archived records by time range, table and device, one page at a time. Each page has its
// own transaction, so an error on a later page leaves the earlier pages deleted, and the caller
// gets the error instead of the number so far.
Result<int64_t> InstructCycle::DeleteArcLogByConfigs(const Context& ctx, const std::string& project_id,
                                                     entity::TimePoint a, entity::TimePoint b,
                                                     const entity::Condition& cond) {
  VELQOR_ASSIGN_OR_RETURN(reldb::JsonMap filter, SelectionFilter(a, b, cond, false));
  auto log = [&] { return logger::WithContext(ctx); };
  reldb::QueryOption doc;
  doc.Filter = filter;
  // Marshalled for the debug line alone; if that fails, the line is logged with an empty filter
  // and the deletion goes on.
  auto text = json::Marshal(doc.Filter);
  log().Debugf("filter:%s", text.ok() ? *text : std::string());
  int64_t count = 0;
  auto counted = db_->FindCount(ctx, project_id, kArchiveInstructTable, doc);
  if (counted.ok()) {
    count = *counted;
  } else if (!MissingTable(*db_, project_id, counted.error())) {
    log().Errorf(kLogCount, counted.error().Text());
    return counted.error();
  }
  doc.Limit = kArchiveBatch;
  // As in the transfer, deleted pages make room for the next, so reading from the start each time
  // reaches all of them.
  doc.Skip = 0;
  doc.Project = {{"id", 1}};
  int64_t deleted = 0;
  // The extra pass covers a last partial page. Were the batch size 100, 250 records would take 3
  // passes of 100, 100 and 50; 200 would also take 3, the third finding no rows unless some were
  // archived meanwhile.
  for (int64_t i = 0; i < count / kArchiveBatch + 1; ++i) {
    std::vector<InstructRow> records;
    VELQOR_RETURN_IF_ERROR(Logged(ctx, kLogRead, db_->FindFilter(ctx, project_id, kArchiveInstructTable, doc, records)));
    if (records.empty()) continue;
    std::vector<std::string> ids = IdsOf(records);
    log().Debugf(kLogRelStart);
    std::vector<RelationRow> relations;
    auto rel = db_->FindFilter(ctx, project_id, kArchiveRelationTable, ByIn("instructid", ids), relations);
    log().Debugf(kLogRelEnd);
    VELQOR_RETURN_IF_ERROR(Logged(ctx, kLogRel, rel));
    std::vector<std::string> serials = SerialsOf(relations);
    // Records, relations and logs of a page go together, so a failure does not leave relations or
    // logs in the archive whose record has been deleted.
    VELQOR_RETURN_IF_ERROR(db_->Transaction(ctx, [&](reldb::SimpleClient& tx) -> Error {
      auto n = tx.DeleteFilter(ctx, project_id, kArchiveInstructTable, ByIn("id", ids));
      VELQOR_RETURN_IF_ERROR(Logged(ctx, kLogDelInstruct, n));
      // Added before the commit, but a failed transaction returns its error from the function, so
      // a sum that includes undone deletes is not reported.
      deleted += *n;
      VELQOR_RETURN_IF_ERROR(Logged(ctx, kLogDelRelation,
                                    tx.DeleteFilter(ctx, project_id, kArchiveRelationTable, ByIn("instructid", ids))));
      if (!serials.empty()) {
        VELQOR_RETURN_IF_ERROR(Logged(ctx, kLogDelLog,
                                      tx.DeleteFilter(ctx, project_id, kArchiveLogTable, ByIn("serialNo", serials))));
      }
      return Error();
    }));
  }
  return deleted;
}

}  // namespace velqor::model
