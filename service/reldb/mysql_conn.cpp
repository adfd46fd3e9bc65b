// MySQL/MariaDB adapter over MariaDB Connector/C. Statements are server-side prepared
// statements (every value bound), driven through the connector's non-blocking interface so
// that the task waits with poll on the socket together with its context's signal. A statement's
// outcome is what the server answered: an answer already in when the context ends is the
// outcome. Else the caller is answered at once (a statement that went out with its outcome
// unknown), the connection's socket is shut so that the library's call ends without waiting,
// and the connection's destruction (on the pool's background task) sends KILL QUERY for the
// statement from a second connection: a frozen server holds no caller past its deadline.
#include <mysql.h>
#include <errmsg.h>
#include <mysqld_error.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "service/reldb/conn.h"
#include "service/reldb/driver_error.h"
#include "service/reldb/io_wait.h"
#include "service/reldb/unsent.h"

namespace velqor::service::reldb {
namespace {

// Bounds (seconds) of the second connection's connect, read and write that sends the kill of a
// statement left running, on the pool's background task.
constexpr unsigned kKillTimeout = 5;
// Steps a call on a shut socket may take to end; each returns at once.
constexpr int kEndSteps = 64;
constexpr size_t kStmtCacheSize = 64;

bool IsConnectionLost(unsigned no) {
  return no == CR_SERVER_GONE_ERROR || no == CR_SERVER_LOST || no == CR_CONNECTION_ERROR ||
         no == CR_CONN_HOST_ERROR || no == CR_SERVER_LOST_EXTENDED || no == CR_COMMANDS_OUT_OF_SYNC;
}

// The server's answer that it ends the session (a shutdown, a KILL of the connection).
bool IsSessionEnded(unsigned no) { return no == ER_SERVER_SHUTDOWN || no == ER_CONNECTION_KILLED; }

Error ConnError(MYSQL* m) {
  return Error(std::make_shared<MySQLError>(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)));
}

Error StmtError(MYSQL_STMT* st) {
  return Error(std::make_shared<MySQLError>(mysql_stmt_errno(st), mysql_stmt_sqlstate(st),
                                            mysql_stmt_error(st)));
}

void ToMysqlTime(Time t, MYSQL_TIME& out) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  if (secs > t) secs -= seconds(1);
  time_t tt = system_clock::to_time_t(secs);
  struct tm tm;
  localtime_r(&tt, &tm);
  std::memset(&out, 0, sizeof out);
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  out.second_part = static_cast<unsigned long>(duration_cast<microseconds>(t - secs).count());
  out.time_type = MYSQL_TIMESTAMP_DATETIME;
}

// A result column's buffer, chosen by the field's type.
struct OutCell {
  enum class As { kInt, kDouble, kTime, kText } as = As::kText;
  long long i = 0;
  double d = 0;
  MYSQL_TIME t{};
  std::string text;
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
  bool is_unsigned = false;
};

// The parameters of one statement bound for the library: the bind records and the buffers they
// point into, sized once so that no pointer moves.
struct ParamBinds {
  explicit ParamBinds(const std::vector<Value>& args)
      : binds(args.size()),
        ints(args.size()),
        doubles(args.size()),
        bools(args.size()),
        times(args.size()),
        texts(args.size()),
        lengths(args.size()) {
    for (size_t i = 0; i < args.size(); ++i) Bind(i, args[i]);
  }
  ParamBinds(const ParamBinds&) = delete;
  ParamBinds& operator=(const ParamBinds&) = delete;

  std::vector<MYSQL_BIND> binds;
  std::vector<long long> ints;
  std::vector<double> doubles;
  std::vector<signed char> bools;
  std::vector<MYSQL_TIME> times;
  std::vector<std::string> texts;
  std::vector<unsigned long> lengths;

 private:
  void Bind(size_t i, const Value& v) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    switch (v.kind()) {
      case Value::Kind::kNull:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case Value::Kind::kBool:
        bools[i] = v.AsBool() ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &bools[i];
        break;
      case Value::Kind::kInt:
        ints[i] = v.AsInt();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        break;
      case Value::Kind::kFloat:
        doubles[i] = v.AsFloat();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles[i];
        break;
      case Value::Kind::kText:
        texts[i] = v.AsText();
        lengths[i] = texts[i].size();
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = texts[i].data();
        b.buffer_length = lengths[i];
        b.length = &lengths[i];
        break;
      case Value::Kind::kTime:
        ToMysqlTime(v.AsTime(), times[i]);
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &times[i];
        break;
    }
  }
};

// Binds the result column of `field` to `cell`, in the form the column's type reads into.
void BindCell(const MYSQL_FIELD& field, OutCell& cell, MYSQL_BIND& b) {
  std::memset(&b, 0, sizeof b);
  b.is_null = &cell.is_null;
  b.error = &cell.error;
  b.length = &cell.length;
  switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      cell.as = OutCell::As::kInt;
      cell.is_unsigned = field.flags & UNSIGNED_FLAG;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &cell.i;
      b.is_unsigned = cell.is_unsigned;
      break;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      cell.as = OutCell::As::kDouble;
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &cell.d;
      break;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      cell.as = OutCell::As::kTime;
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &cell.t;
      break;
    default:
      cell.as = OutCell::As::kText;
      cell.text.resize(field.max_length + 1);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = cell.text.data();
      b.buffer_length = cell.text.size();
  }
}

// The value of column c of the row just fetched into `cell`.
Value CellValue(MYSQL_STMT* st, const MYSQL_FIELD& field, unsigned c, OutCell& cell) {
  if (cell.is_null) return Value();
  switch (cell.as) {
    case OutCell::As::kInt:
      return Value(static_cast<int64_t>(cell.i));
    case OutCell::As::kDouble:
      return Value(cell.d);
    case OutCell::As::kTime:
      if (cell.t.year == 0 && cell.t.month == 0 && cell.t.day == 0) return Value();
      return Value(LocalTime(cell.t.year, cell.t.month, cell.t.day, cell.t.hour, cell.t.minute,
                             cell.t.second, static_cast<int>(cell.t.second_part)));
    case OutCell::As::kText:
      break;
  }
  Value v;
  if (cell.length > cell.text.size()) {
    // Longer than max_length promised: read the column whole.
    std::string big(cell.length, '\0');
    MYSQL_BIND one;
    std::memset(&one, 0, sizeof one);
    unsigned long len = 0;
    one.buffer_type = MYSQL_TYPE_STRING;
    one.buffer = big.data();
    one.buffer_length = big.size();
    one.length = &len;
    mysql_stmt_fetch_column(st, &one, c, 0);
    v = Value(std::move(big));
  } else {
    v = Value(std::string(cell.text.data(), cell.length));
  }
  if (field.type == MYSQL_TYPE_NEWDECIMAL || field.type == MYSQL_TYPE_DECIMAL) {
    char* end = nullptr;
    const std::string& s = v.AsText();
    double d = std::strtod(s.c_str(), &end);
    if (end && *end == '\0') v = Value(d);
  }
  return v;
}

class MySQLConn final : public Conn {
 public:
  MySQLConn(MYSQL* m, MySQLTarget target) : m_(m), target_(std::move(target)) {}
  // For a statement left running, the server is told to stop it, so that it does not hold
  // locks until it ends by itself. Runs where the pool closes broken connections: on its
  // background task.
  ~MySQLConn() override {
    if (abandoned_) Kill();
    ClearCache();
    mysql_close(m_);
  }

  Result<ResultSet> Run(const Context& ctx, const std::string& sql,
                        const std::vector<Value>& args) override {
    if (ctx.Done()) return ctx.Err();
    // A connection given up or lost carries nothing more (a transaction's ROLLBACK after its
    // cut COMMIT would wait for a server that does not answer); the statement did not go out.
    if (broken_) return Unsent(errors::New("mysql: the connection was given up"));
    if (!sig_.ok()) return errors::New("mysql: no event descriptor");
    CtxSignal::Armed armed(sig_, ctx);
    return RunArmed(ctx, sql, args, true);
  }

  Error Ping(const Context& ctx) override {
    auto r = Run(ctx, "SELECT 1", {});
    return r.ok() ? Error() : WithoutUnsent(r.error());
  }

  // Between statements nothing may wait on the socket: input, a hang-up or an error is a
  // session the server ended (a restart, its idle timeout), seen without a round trip before
  // the pool lends the connection again.
  bool Broken() const override { return broken_ || SocketNotQuiet(mysql_get_socket(m_)); }

 private:
  // Drives one non-blocking call to its end. False when the wait itself failed, or when the
  // context ended with the call still waiting for the server (abandoned_ is then set).
  template <class Cont>
  bool Drive(int status, Cont cont) {
    while (status) {
      // The connector reads only once its command is written whole.
      if (status & MYSQL_WAIT_READ) awaited_answer_ = true;
      short revents = 0;
      int timeout = (status & MYSQL_WAIT_TIMEOUT) ? static_cast<int>(mysql_get_timeout_value_ms(m_)) : -1;
      IoResult w = WaitSocket(mysql_get_socket(m_), status & MYSQL_WAIT_READ,
                              status & MYSQL_WAIT_WRITE, &sig_, timeout, &revents);
      if (w == IoResult::kCancelled) {
        // What the server has sent already is taken; only a call that must wait is given up.
        w = WaitSocket(mysql_get_socket(m_), status & MYSQL_WAIT_READ, status & MYSQL_WAIT_WRITE,
                       nullptr, 0, &revents);
        if (w != IoResult::kReady) {
          Abandon(status, cont);
          return false;
        }
      }
      int ready = 0;
      if (w == IoResult::kTimeout) {
        ready = MYSQL_WAIT_TIMEOUT;
      } else if (w == IoResult::kError) {
        broken_ = true;
        return false;
      } else {
        if (revents & (POLLIN | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_READ;
        if (revents & POLLOUT) ready |= MYSQL_WAIT_WRITE;
        if (revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
      }
      status = cont(ready);
    }
    return true;
  }

  // The context ended while the call waits for the server: the connection is given up. Its
  // socket is shut, so that the call ends at once with a lost connection and leaves the
  // library's state whole for the close; the kill waits for the close.
  template <class Cont>
  void Abandon(int status, Cont& cont) {
    broken_ = true;
    abandoned_ = true;
    thread_id_ = mysql_thread_id(m_);
    shutdown(mysql_get_socket(m_), SHUT_RDWR);
    for (int i = 0; status && i < kEndSteps; ++i) {
      status = cont(MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | (status & MYSQL_WAIT_TIMEOUT));
    }
  }

  // Stops the statement left running from a second connection, each of its steps bounded
  // (a server that does not answer is left to its own end of the session).
  void Kill() {
    MYSQL* k = mysql_init(nullptr);
    if (!k) return;
    unsigned int timeout = kKillTimeout;
    mysql_options(k, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(k, MYSQL_OPT_READ_TIMEOUT, &timeout);
    mysql_options(k, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
    if (mysql_real_connect(k, target_.host.c_str(), target_.user.c_str(),
                           target_.password.c_str(), nullptr, target_.port, nullptr, 0)) {
      std::string q = "KILL QUERY " + std::to_string(thread_id_);
      mysql_real_query(k, q.data(), q.size());
    }
    mysql_close(k);
  }

  Result<MYSQL_STMT*> Prepare(const Context& ctx, const std::string& sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) return it->second;
    MYSQL_STMT* st = mysql_stmt_init(m_);
    if (!st) return ConnError(m_);
    my_bool update_max = 1;
    mysql_stmt_attr_set(st, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
    int ret = 0;
    int status = mysql_stmt_prepare_start(&ret, st, sql.data(), sql.size());
    if (!Drive(status, [&](int ready) { return mysql_stmt_prepare_cont(&ret, st, ready); })) {
      mysql_stmt_close(st);
      // A prepare cut by the context's end ran nothing.
      return abandoned_ ? ctx.Err() : errors::New("mysql: waiting for the server failed");
    }
    if (ret != 0) {
      Error e = StmtError(st);
      bool lost = IsConnectionLost(mysql_stmt_errno(st));
      if (lost) broken_ = true;
      mysql_stmt_close(st);
      // A prepare runs nothing: the statement lost with its connection here never ran.
      return lost ? Unsent(e) : e;
    }
    if (cache_.size() >= kStmtCacheSize) ClearCache();
    cache_.emplace(sql, st);
    return st;
  }

  void Forget(const std::string& sql) {
    auto it = cache_.find(sql);
    if (it == cache_.end()) return;
    mysql_stmt_close(it->second);
    cache_.erase(it);
  }

  void ClearCache() {
    for (auto& [_, st] : cache_) mysql_stmt_close(st);
    cache_.clear();
  }

  Result<ResultSet> RunArmed(const Context& ctx, const std::string& sql,
                             const std::vector<Value>& args, bool may_reprepare) {
    auto prepared = Prepare(ctx, sql);
    VELQOR_RETURN_IF_ERROR(prepared);
    MYSQL_STMT* st = *prepared;
    if (mysql_stmt_param_count(st) != args.size()) {
      return errors::New("mysql: statement expects " + std::to_string(mysql_stmt_param_count(st)) +
                         " arguments, got " + std::to_string(args.size()));
    }
    ParamBinds params(args);
    if (!args.empty() && mysql_stmt_bind_param(st, params.binds.data())) return StmtError(st);
    int ret = 0;
    awaited_answer_ = false;
    int status = mysql_stmt_execute_start(&ret, st);
    if (!Drive(status, [&](int ready) { return mysql_stmt_execute_cont(&ret, st, ready); })) {
      Forget(sql);
      // The statement went out: it may have run (a COMMIT may have stored its rows).
      return OutcomeUnknown(abandoned_ ? ctx.Err() : errors::New("mysql: waiting for the server failed"));
    }
    if (ret != 0) {
      unsigned no = mysql_stmt_errno(st);
      Error e = StmtError(st);
      bool ended = IsSessionEnded(no);
      if (IsConnectionLost(no) || ended) broken_ = true;
      // The server asks for a new prepare after some schema changes.
      if (no == 1615 && may_reprepare) {
        Forget(sql);
        return RunArmed(ctx, sql, args, false);
      }
      // "Gone away" before any wait for the answer is the connector's report of a command it
      // could not write: it did not run. A connection lost once the command went out, or a
      // session the server ended in answer to it (a restart's shutdown, a KILL), may have run
      // it: a COMMIT may have stored its rows.
      if (no == CR_SERVER_GONE_ERROR && !awaited_answer_) return Unsent(e);
      if (no == CR_SERVER_GONE_ERROR || no == CR_SERVER_LOST || no == CR_SERVER_LOST_EXTENDED || ended) {
        return OutcomeUnknown(e);
      }
      return e;
    }
    ResultSet out;
    MYSQL_RES* meta = mysql_stmt_result_metadata(st);
    if (!meta) {
      out.affected = static_cast<int64_t>(mysql_stmt_affected_rows(st));
      return out;
    }
    struct FreeMeta {
      MYSQL_RES* meta;
      MYSQL_STMT* st;
      ~FreeMeta() {
        mysql_free_result(meta);
        mysql_stmt_free_result(st);
      }
    } free_meta{meta, st};
    status = mysql_stmt_store_result_start(&ret, st);
    if (!Drive(status, [&](int ready) { return mysql_stmt_store_result_cont(&ret, st, ready); })) {
      Forget(sql);
      // The statement ran; its rows are lost with the connection.
      return abandoned_ ? ctx.Err() : errors::New("mysql: waiting for the server failed");
    }
    if (ret != 0) {
      if (IsConnectionLost(mysql_stmt_errno(st))) broken_ = true;
      return StmtError(st);
    }
    unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    std::vector<OutCell> cells(n);
    std::vector<MYSQL_BIND> rb(n);
    for (unsigned c = 0; c < n; ++c) {
      out.columns.emplace_back(fields[c].name, fields[c].name_length);
      BindCell(fields[c], cells[c], rb[c]);
    }
    if (mysql_stmt_bind_result(st, rb.data())) return StmtError(st);
    for (;;) {
      int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) return StmtError(st);
      std::vector<Value> row;
      row.reserve(n);
      for (unsigned c = 0; c < n; ++c) row.push_back(CellValue(st, fields[c], c, cells[c]));
      out.rows.push_back(std::move(row));
    }
    return out;
  }

  MYSQL* m_;
  MySQLTarget target_;
  CtxSignal sig_;
  bool broken_ = false;
  bool abandoned_ = false;     // a call was left waiting for the server
  bool awaited_answer_ = false;  // the statement's command was written whole
  unsigned long thread_id_ = 0;  // the server's session of the statement left running
  std::unordered_map<std::string, MYSQL_STMT*> cache_;
};

}  // namespace

Result<std::unique_ptr<Conn>> OpenMySQL(const Context& ctx, const MySQLTarget& target) {
  if (ctx.Done()) return ctx.Err();
  // The library's global set-up is not thread-safe; run it once before any connection.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
  MYSQL* m = mysql_init(nullptr);
  if (!m) return errors::New("mysql: out of memory");
  mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, target.charset.c_str());
  auto set_timeout = [&](mysql_option opt, int secs) {
    if (secs <= 0) return;
    unsigned int v = static_cast<unsigned int>(secs);
    mysql_options(m, opt, &v);
  };
  set_timeout(MYSQL_OPT_CONNECT_TIMEOUT, target.connect_timeout);
  set_timeout(MYSQL_OPT_READ_TIMEOUT, target.read_timeout);
  set_timeout(MYSQL_OPT_WRITE_TIMEOUT, target.write_timeout);
  CtxSignal sig;
  CtxSignal::Armed armed(sig, ctx);
  MYSQL* ret = nullptr;
  int status = mysql_real_connect_start(&ret, m, target.host.c_str(), target.user.c_str(),
                                        target.password.c_str(),
                                        target.db.empty() ? nullptr : target.db.c_str(),
                                        static_cast<unsigned>(target.port), nullptr, 0);
  while (status) {
    short revents = 0;
    int timeout = (status & MYSQL_WAIT_TIMEOUT) ? static_cast<int>(mysql_get_timeout_value_ms(m)) : -1;
    IoResult w = WaitSocket(mysql_get_socket(m), status & MYSQL_WAIT_READ,
                            status & MYSQL_WAIT_WRITE, &sig, timeout, &revents);
    if (w == IoResult::kCancelled || w == IoResult::kError) {
      mysql_close(m);
      return w == IoResult::kCancelled ? ctx.Err() : errors::New("mysql: waiting for the server failed");
    }
    int ready = 0;
    if (w == IoResult::kTimeout) {
      ready = MYSQL_WAIT_TIMEOUT;
    } else {
      if (revents & (POLLIN | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_READ;
      if (revents & POLLOUT) ready |= MYSQL_WAIT_WRITE;
      if (revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
    }
    status = mysql_real_connect_cont(&ret, m, ready);
  }
  if (!ret) {
    Error e = ConnError(m);
    mysql_close(m);
    return e;
  }
  return std::unique_ptr<Conn>(std::make_unique<MySQLConn>(m, target));
}

}  // namespace velqor::service::reldb
