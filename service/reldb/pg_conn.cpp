// PostgreSQL adapter over libpq. Statements go out as unnamed extended-protocol statements
// with every value a text parameter of unspecified type, so the server infers each type from
// its use. Results are awaited with poll on the connection's socket together with the
// context's signal; the context's end sends a cancel request and then waits for the
// server's answer, so the connection stays usable.
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>

#include "service/reldb/conn.h"
#include "service/reldb/driver_error.h"
#include "service/reldb/io_wait.h"

namespace velqor::service::reldb {
namespace {

// How long to wait for the server after a cancel request before giving up on the connection.
constexpr int kCancelGraceMs = 5000;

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
  explicit PgConn(PGconn* c) : c_(c) {}
  ~PgConn() override { PQfinish(c_); }

  Result<ResultSet> Run(const Context& ctx, const std::string& sql,
                        const std::vector<Value>& args) override {
    if (ctx.Done()) return ctx.Err();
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
      return ClientError();
    }
    bool cancel_sent = false;
    ResultSet out;
    Error server_err;
    for (;;) {
      while (PQisBusy(c_)) {
        IoResult w = WaitSocket(PQsocket(c_), true, false, cancel_sent ? nullptr : &sig_,
                                cancel_sent ? kCancelGraceMs : -1);
        if (w == IoResult::kCancelled) {
          SendCancel();
          cancel_sent = true;
          continue;
        }
        if (w != IoResult::kReady) {
          broken_ = true;
          return cancel_sent ? ctx.Err() : errors::New("postgres: waiting for the server failed");
        }
        if (!PQconsumeInput(c_)) {
          broken_ = true;
          return ClientError();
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
    if (cancel_sent || (server_err && ctx.Done())) return ctx.Err();
    if (server_err) return server_err;
    return out;
  }

  Error Ping(const Context& ctx) override {
    auto r = Run(ctx, "SELECT 1", {});
    return r.ok() ? Error() : r.error();
  }

  bool Broken() const override { return broken_ || PQstatus(c_) != CONNECTION_OK; }

 private:
  Error ClientError() {
    if (PQstatus(c_) != CONNECTION_OK) broken_ = true;
    return errors::New("postgres: " + TrimMessage(PQerrorMessage(c_)));
  }

  void SendCancel() {
    PGcancel* cancel = PQgetCancel(c_);
    if (!cancel) return;
    char buf[256];
    PQcancel(cancel, buf, sizeof buf);
    PQfreeCancel(cancel);
  }

  PGconn* c_;
  CtxSignal sig_;
  bool broken_ = false;
};

}  // namespace

Error ErrNulInText() {
  static const Error e =
      errors::New("postgres: a text value holds a NUL byte, which PostgreSQL text cannot store");
  return e;
}

Result<std::unique_ptr<Conn>> OpenPostgres(const Context& ctx, const std::string& conninfo) {
  if (ctx.Done()) return ctx.Err();
  // The caller's text first; our session settings after it take precedence.
  const char* keys[] = {"dbname", "client_encoding", "options", nullptr};
  const char* vals[] = {conninfo.c_str(), "UTF8", "-c DateStyle=ISO,YMD", nullptr};
  PGconn* c = PQconnectStartParams(keys, vals, 1);
  if (!c) return errors::New("postgres: out of memory");
  if (PQstatus(c) == CONNECTION_BAD) {
    std::string msg = TrimMessage(PQerrorMessage(c));
    PQfinish(c);
    return errors::New("postgres: " + msg);
  }
  CtxSignal sig;
  CtxSignal::Armed armed(sig, ctx);
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) {
      std::string msg = TrimMessage(PQerrorMessage(c));
      PQfinish(c);
      return errors::New("postgres: " + msg);
    }
    IoResult w = WaitSocket(PQsocket(c), st == PGRES_POLLING_READING,
                            st == PGRES_POLLING_WRITING, &sig, -1);
    if (w == IoResult::kCancelled) {
      PQfinish(c);
      return ctx.Err();
    }
    if (w != IoResult::kReady) {
      PQfinish(c);
      return errors::New("postgres: waiting for the server failed");
    }
    st = PQconnectPoll(c);
  }
  // Server notices ("already exists, skipping") are not failures; libpq would print them.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  return std::unique_ptr<Conn>(std::make_unique<PgConn>(c));
}

}  // namespace velqor::service::reldb
