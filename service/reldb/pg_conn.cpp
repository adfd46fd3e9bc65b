// PostgreSQL adapter over libpq. Statements go out as unnamed extended-protocol statements
// with every value a text parameter of unspecified type, so the server infers each type from
// its use. The connection is in libpq's non-blocking mode: sending and awaiting results both
// poll the connection's socket together with the context's signal. A statement's outcome is
// what the server answered: an answer already in when the context ends is the outcome. Else
// the caller is answered at once with an outcome-unknown error, the connection is given up,
// and its destruction (on the pool's background task) asks the server to cancel the statement
// before closing: a frozen server holds no caller past its deadline.
#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "service/reldb/conn.h"
#include "service/reldb/driver_error.h"
#include "service/reldb/io_wait.h"
#include "service/reldb/query.h"
#include "service/reldb/unsent.h"

namespace velqor::service::reldb {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// How long the cancel request of a statement left running may take, on the pool's background
// task, before its connection is closed without it.
constexpr std::chrono::milliseconds kCancelGrace{5000};

// Milliseconds from now until `until` for poll, never below 0.
int MsUntil(SteadyTime until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Starts a connection to `conninfo` with our session settings; null only without memory.
PGconn* StartConnect(const std::string& conninfo) {
  // The caller's text first; our session settings after it take precedence.
  const char* keys[] = {"dbname", "client_encoding", "options", nullptr};
  const char* vals[] = {conninfo.c_str(), "UTF8", "-c DateStyle=ISO,YMD", nullptr};
  return PQconnectStartParams(keys, vals, 1);
}

// Drives a started connection until it is made. Watches `sig` when given (kCancelled) and
// gives up at `until` when given (kTimeout); kError when the connection failed.
IoResult DriveConnect(PGconn* c, const CtxSignal* sig, const SteadyTime* until) {
  if (PQstatus(c) == CONNECTION_BAD) return IoResult::kError;
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return IoResult::kError;
    IoResult w = WaitSocket(PQsocket(c), st == PGRES_POLLING_READING, st == PGRES_POLLING_WRITING, sig,
                            until ? MsUntil(*until) : -1);
    if (w != IoResult::kReady) return w;
    st = PQconnectPoll(c);
  }
  return IoResult::kReady;
}

// Type oids of pg_type that we read as something other than text.
enum : Oid {
  kBoolOid = 16,
  kInt8Oid = 20,
  kInt2Oid = 21,
  kInt4Oid = 23,
  kOidOid = 26,
  kFloat4Oid = 700,
  kFloat8Oid = 701,
  kNumericOid = 1700,
  kDateOid = 1082,
  kTimestampOid = 1114,
  kTimestampTzOid = 1184,
};

std::string TrimMessage(const char* m) {
  std::string s = m ? m : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

Value Cell(const PGresult* res, int row, int col) {
  if (PQgetisnull(res, row, col)) return Value();
  const char* p = PQgetvalue(res, row, col);
  int len = PQgetlength(res, row, col);
  std::string_view text(p, static_cast<size_t>(len));
  switch (PQftype(res, col)) {
    case kBoolOid: return Value(text == "t");
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid: return Value(static_cast<int64_t>(std::strtoll(p, nullptr, 10)));
    case kFloat4Oid:
    case kFloat8Oid:
    case kNumericOid: {
      char* end = nullptr;
      double d = std::strtod(p, &end);
      if (end && *end == '\0') return Value(d);
      return Value(std::string(text));
    }
    case kDateOid:
    case kTimestampOid:
    case kTimestampTzOid: {
      Time t;
      if (ParseLocalTime(text, t)) return Value(t);
      return Value(std::string(text));
    }
    default: return Value(std::string(text));
  }
}

class PgConn final : public Conn {
 public:
  PgConn(PGconn* c, std::string conninfo) : c_(c), conninfo_(std::move(conninfo)) {}
  // For a statement left running, the server is asked to stop it (bounded by kCancelGrace), so
  // that it does not hold locks until it ends by itself. Runs where the pool closes broken
  // connections: on its background task.
  ~PgConn() override {
    if (abandoned_) SendCancel(std::chrono::steady_clock::now() + kCancelGrace);
    PQfinish(c_);
  }

  Result<ResultSet> Run(const Context& ctx, const std::string& sql,
                        const std::vector<Value>& args) override {
    if (ctx.Done()) return ctx.Err();
    // A connection given up carries nothing more; the statement did not go out.
    if (broken_) return Unsent(errors::New("postgres: the connection was given up"));
    if (!sig_.ok()) return errors::New("postgres: no event descriptor");
    std::vector<std::string> texts(args.size());
    std::vector<const char*> values(args.size(), nullptr);
    std::vector<int> lengths(args.size(), 0);
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i].is_null()) continue;
      texts[i] = args[i].ToText();
      // libpq sends a text parameter up to its first NUL byte, so the statement would name
      // another value than the caller's; PostgreSQL text cannot hold one at all.
      if (texts[i].find('\0') != std::string::npos) return ErrNulInText();
      values[i] = texts[i].c_str();
      lengths[i] = static_cast<int>(texts[i].size());
    }
    CtxSignal::Armed armed(sig_, ctx);
    if (!PQsendQueryParams(c_, sql.c_str(), static_cast<int>(args.size()), nullptr,
                           values.data(), lengths.data(), nullptr, 0)) {
      // Refused before anything of it went out: a connection already lost, or one libpq
      // found broken on its first write.
      Error e = ClientError();
      return PQstatus(c_) != CONNECTION_OK ? Unsent(e) : e;
    }
    // The rest of a statement too long for the socket's buffer goes out as the server reads.
    for (;;) {
      int f = PQflush(c_);
      if (f == 0) break;
      if (f < 0) return ClientError();
      IoResult w = WaitSocket(PQsocket(c_), true, true, &sig_, -1);
      if (w == IoResult::kCancelled) {
        // Part of the statement is out: the connection cannot carry another one, and whether
        // the server runs it is not known.
        return Abandon(ctx);
      }
      if (w != IoResult::kReady) {
        broken_ = true;
        return errors::New("postgres: waiting for the server failed");
      }
      if (!PQconsumeInput(c_)) {
        broken_ = true;
        return ClientError();
      }
    }
    ResultSet out;
    Error server_err;
    for (;;) {
      while (PQisBusy(c_)) {
        IoResult w = WaitSocket(PQsocket(c_), true, false, &sig_, -1);
        if (w == IoResult::kCancelled) {
          // An answer already here is the outcome; only a statement still unanswered is
          // given up.
          if (PQconsumeInput(c_) && !PQisBusy(c_)) break;
          return Abandon(ctx);
        }
        // The statement went out and its answer did not come (a server restarted or killed):
        // it may have run, a COMMIT may have stored its rows.
        if (w != IoResult::kReady) {
          broken_ = true;
          return OutcomeUnknown(errors::New("postgres: waiting for the server failed"));
        }
        if (!PQconsumeInput(c_)) {
          broken_ = true;
          return OutcomeUnknown(ClientError());
        }
      }
      PGresult* res = PQgetResult(c_);
      if (!res) break;
      switch (PQresultStatus(res)) {
        case PGRES_TUPLES_OK:
        case PGRES_SINGLE_TUPLE: {
          int nf = PQnfields(res), nt = PQntuples(res);
          if (out.columns.empty()) {
            for (int f = 0; f < nf; ++f) out.columns.emplace_back(PQfname(res, f));
          }
          out.rows.reserve(out.rows.size() + nt);
          for (int r = 0; r < nt; ++r) {
            std::vector<Value> row;
            row.reserve(nf);
            for (int f = 0; f < nf; ++f) row.push_back(Cell(res, r, f));
            out.rows.push_back(std::move(row));
          }
          break;
        }
        case PGRES_COMMAND_OK: {
          const char* n = PQcmdTuples(res);
          if (n && *n) out.affected += std::strtoll(n, nullptr, 10);
          break;
        }
        case PGRES_EMPTY_QUERY: break;
        default: {
          const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
          const char* msg = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
          if (!server_err) {
            if (state) {
              server_err = Error(std::make_shared<PgError>(state, TrimMessage(msg)));
            } else {
              server_err = errors::New(TrimMessage(PQresultErrorMessage(res)));
            }
          }
        }
      }
      PQclear(res);
    }
    if (PQstatus(c_) != CONNECTION_OK) broken_ = true;
    // A completed statement succeeded even when the context ended meanwhile (a COMMIT that
    // completed stored its rows); a failure after the end is told as the context's. A failure
    // that ended the session (a shutdown's 57P01) may have come after a COMMIT stored its rows.
    if (server_err) {
      if (ctx.Done()) return ctx.Err();
      return broken_ ? OutcomeUnknown(server_err) : server_err;
    }
    return out;
  }

  Error Ping(const Context& ctx) override {
    auto r = Run(ctx, "SELECT 1", {});
    return r.ok() ? Error() : WithoutUnsent(r.error());
  }

  // Between statements nothing may wait on the socket: input nobody asked for, a hang-up or
  // an error is a session the server ended (a restart, an administrator), seen without a
  // round trip before the pool lends the connection again.
  bool Broken() const override {
    return broken_ || PQstatus(c_) != CONNECTION_OK || SocketNotQuiet(PQsocket(c_));
  }

 private:
  // The context ended before the server answered: the caller hears so at once, with the
  // statement's outcome unknown (it may have run, a COMMIT may have stored its rows).
  Error Abandon(const Context& ctx) {
    broken_ = true;
    abandoned_ = true;
    return OutcomeUnknown(ctx.Err());
  }

  Error ClientError() {
    if (PQstatus(c_) != CONNECTION_OK) broken_ = true;
    return errors::New("postgres: " + TrimMessage(PQerrorMessage(c_)));
  }

  // Asks the server to cancel this session's statement, over a connection of its own driven
  // here until `until`. (libpq's own cancel request waits without bound for a server that has
  // stopped: the kernel takes the connection but nobody answers.) A request that fails or runs
  // out of time is dropped: the connection is closed after it anyway.
  void SendCancel(SteadyTime until) {
    PGconn* k = StartConnect(conninfo_);
    if (!k) return;
    if (DriveConnect(k, nullptr, &until) == IoResult::kReady && PQsetnonblocking(k, 1) == 0) {
      std::string q = "SELECT pg_cancel_backend(" + std::to_string(PQbackendPID(c_)) + ")";
      bool ok = PQsendQuery(k, q.c_str()) == 1;
      while (ok) {
        int f = PQflush(k);
        if (f < 0) break;
        if (f == 0 && !PQisBusy(k)) break;
        if (WaitSocket(PQsocket(k), true, f == 1, nullptr, MsUntil(until)) != IoResult::kReady) break;
        if (!PQconsumeInput(k)) break;
      }
      if (ok && !PQisBusy(k)) {
        while (PGresult* res = PQgetResult(k)) PQclear(res);
      }
    }
    PQfinish(k);
  }

  PGconn* c_;
  std::string conninfo_;  // for the cancel request's connection
  CtxSignal sig_;
  bool broken_ = false;
  bool abandoned_ = false;  // a statement was left unanswered on the connection
};

}  // namespace

Error ErrNulInText() {
  static const Error e =
      errors::New("postgres: a text value holds a NUL byte, which PostgreSQL text cannot store");
  return e;
}

Result<std::unique_ptr<Conn>> OpenPostgres(const Context& ctx, const std::string& conninfo) {
  if (ctx.Done()) return ctx.Err();
  PGconn* c = StartConnect(conninfo);
  if (!c) return errors::New("postgres: out of memory");
  CtxSignal sig;
  CtxSignal::Armed armed(sig, ctx);
  IoResult w = DriveConnect(c, &sig, nullptr);
  if (w != IoResult::kReady) {
    std::string msg = TrimMessage(PQerrorMessage(c));
    PQfinish(c);
    if (w == IoResult::kCancelled) return ctx.Err();
    if (w == IoResult::kError && !msg.empty()) return errors::New("postgres: " + msg);
    return errors::New("postgres: waiting for the server failed");
  }
  // Server notices ("already exists, skipping") are not failures; libpq would print them.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  // Sending polls like waiting does: a blocking send to a server that stopped reading would
  // hold the task past its context.
  if (PQsetnonblocking(c, 1) != 0) {
    std::string msg = TrimMessage(PQerrorMessage(c));
    PQfinish(c);
    return errors::New("postgres: " + msg);
  }
  auto conn = std::make_unique<PgConn>(c, conninfo);
  // A path into a document reads it with this; a data exception (a text that is no JSON) or a
  // document nested past the server's limit reads as no document.
  auto made = conn->Run(ctx,
                        "CREATE FUNCTION " + std::string(kPgDocumentFunction) +
                            "(t text) RETURNS jsonb LANGUAGE plpgsql IMMUTABLE AS $f$ BEGIN RETURN t::jsonb; "
                            "EXCEPTION WHEN data_exception OR program_limit_exceeded THEN RETURN NULL; END $f$",
                        {});
  if (!made.ok()) return WithoutOutcomeUnknown(WithoutUnsent(made.error()));
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace velqor::service::reldb
