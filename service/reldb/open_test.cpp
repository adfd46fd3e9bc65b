// Settings, connection texts, opening and its refusals, the statement log.
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>

#include <mutex>

#include <gmock/gmock.h>

#include "logger/logger.h"
#include "service/reldb/test_env.h"
#include "testsupport/log_capture.h"

namespace velqor::service::reldb {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::DialectTest;

TEST(ConnectionText, MySQL) {
  MySQL m{"db.local", 3306, "u", "p@ss:w", "proj", ""};
  // The question mark is written even without parameters, so the text keeps one shape whether or
  // not any follow.
  EXPECT_EQ(m.DSN(), "u:p@ss:w@tcp(db.local:3306)/proj?");
  m.Parameters = "charset=utf8mb4&parseTime=True";
  EXPECT_EQ(m.DSN(), "u:p@ss:w@tcp(db.local:3306)/proj?charset=utf8mb4&parseTime=True");

  // The password may hold "@" and ":": the last "@" ends the credentials.
  MySQLTarget t;
  // An option this test does not otherwise check is appended to show that the parser reads beyond
  // charset.
  ASSERT_TRUE(ParseMySQLDSN(m.DSN() + "&timeout=1500ms", t));
  EXPECT_EQ(t.user, "u");
  EXPECT_EQ(t.password, "p@ss:w");
  EXPECT_EQ(t.host, "db.local");
  EXPECT_EQ(t.port, 3306);
  EXPECT_EQ(t.db, "proj");
  EXPECT_EQ(t.charset, "utf8mb4");
  // 1500 ms reads back as 2: the part of a second is rounded up, where cutting it off would give
  // 1.
  EXPECT_EQ(t.connect_timeout, 2);
  EXPECT_FALSE(ParseMySQLDSN("no slash here", t));
}

TEST(ConnectionText, PostgresQuotesValuesAsLibpqReadsThem) {
  Postgres p{"127.0.0.1", 5432, "velqor", "pw", "velqor", "disable", false};
  EXPECT_EQ(p.DSN(), "host=127.0.0.1 port=5432 user=velqor dbname=velqor password=pw sslmode=disable");
  Postgres d = p;
  d.Distributed = true;
  // Distributed changes nothing in the connection text.
  EXPECT_EQ(d.DSN(), p.DSN());
  // Without quoting, "x dbname=other" would name another database.
  p.Password = "x dbname=other it's\\";
  // An empty value needs quotes as well: libpq skips blanks after the equals sign and could take
  // the next word as the value.
  p.SSLMode = "";
  EXPECT_EQ(p.DSN(),
            "host=127.0.0.1 port=5432 user=velqor dbname=velqor "
            "password='x dbname=other it\\'s\\\\' sslmode=''");
}

TEST(ConnectionText, SettingsDecodeByFieldName) {
  DBConfig c;
  // An Error converts to true when it is set, so ASSERT_FALSE here means that decoding succeeded.
  ASSERT_FALSE(json::Unmarshal(
      R"({"dbtype":"postgres","maxIdleConns":4,"postgres":{"host":"h","port":5,"sslmode":"disable"}})", c));
  EXPECT_EQ(c.DBType, "postgres");
  EXPECT_EQ(c.MaxIdleConns, 4);
  EXPECT_EQ(c.Postgres.Host, "h");
  EXPECT_EQ(c.Postgres.Port, 5);
  EXPECT_EQ(c.Postgres.SSLMode, "disable");
}

TEST(Open, RefusesUnknownTypesAndOpensNothing) {
  // Near misses on purpose: the type must match exactly, so another case, a shortened name or a
  // trailing space is refused.
  for (const char* type : {"MySQL", "sqlite", "Postgres", "", "sqlite3 "}) {
    DBConfig c;
    c.DBType = type;
    // Opening SQLite creates the parent directory, so its absence afterwards shows that the type
    // was refused before anything was touched.
    c.Sqlite3.Path = "/tmp/reldb-refused-" + ids::RandomHex(4) + "/x.db";
    auto s = NewDB(c);
    ASSERT_FALSE(s.ok()) << type;
    EXPECT_EQ(s.error().Text(), "未知数据库类型") << type;
    EXPECT_EQ(errors::AsResponse(s.error()), nullptr);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(c.Sqlite3.Path).parent_path()));
  }
}

TEST(Open, SqliteCreatesItsDirectoryPrivately) {
  std::string root = "/tmp/reldb-dir-" + ids::RandomHex(4);
  DBConfig c;
  c.DBType = "sqlite3";
  c.Sqlite3.Path = root + "/data/db/store.db";
  for (int round = 0; round < 2; ++round) {  // an existing directory is no error
    auto s = NewDB(c);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    s->clean();
  }
  struct stat st {};
  ASSERT_EQ(stat((root + "/data/db").c_str(), &st), 0);
  // The mask strips the file type bits. 0750 leaves the owner full access, lets the group read and
  // enter, and gives others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_TRUE(std::filesystem::exists(c.Sqlite3.Path));
  std::filesystem::remove_all(root);
}

// A loopback port with nobody listening.
int ClosedPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, so the kernel picks a free one, which getsockname then
  // reads back. Without a listen call, a connection to it is refused.
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(s);
  return port;
}

TEST(Open, RefusedConnectionFailsOpening) {
  int port = ClosedPort();
  DBConfig pg;
  pg.DBType = "postgres";
  pg.Postgres = Postgres{"127.0.0.1", port, "u", "secret-pw", "d", "disable", false};
  DBConfig my;
  my.DBType = "mysql";
  my.MySQL = MySQL{"127.0.0.1", port, "u", "secret-pw", "d", ""};
  DBConfig lite;
  lite.DBType = "sqlite3";
  // Nobody can create directories under /proc, not even root, so this fails for SQLite as the
  // closed port does for the two servers.
  lite.Sqlite3.Path = "/proc/self/no-such-dir/x.db";
  for (const DBConfig& c : {pg, my, lite}) {
    auto s = NewDB(c);
    ASSERT_FALSE(s.ok()) << c.DBType;
    EXPECT_THAT(s.error().Text(), StartsWith("初始化数据库错误:")) << c.DBType;
    // The password is part of the connection text, so an error that quoted that text would leak
    // it.
    EXPECT_THAT(s.error().Text(), Not(HasSubstr("secret-pw")));
    EXPECT_NE(s.error().Unwrap(), Error()) << "the cause stays attached";
  }
}

struct Secretive {
  std::string id;
  std::string token;
  VELQOR_FIELDS(Secretive, VELQOR_F(id, "id", json::Column{"id"}, json::Size{24}),
                VELQOR_F(token, "token", json::Column{"token"}))
};

using StatementLogTest = DialectTest;

// For each dialect, one insert that succeeds and one select that fails run under four settings.
// Level 4, or level 1 with Debug, logs both; level 0 logs only the failure; level 1 without Debug
// logs neither. Bound values must stay out of the messages in each case.
TEST_P(StatementLogTest, ShowsPlaceholdersOnlyAtTheConfiguredLevel) {
  auto sink = std::make_shared<testsupport::LogCapture>();
  // The sink takes everything from debug up, so a missing line is the statement log's choice and
  // not the logger's filter.
  logger::SetSink(sink, logger::DebugLevel);
  struct Case {
    int level;
    bool debug;
    bool logs_success;
  };
  for (Case c : {Case{4, false, true}, Case{1, true, true}, Case{0, false, false}, Case{1, false, false}}) {
    DBConfig cfg = Config();
    cfg.LogLevel = c.level;
    cfg.Debug = c.debug;
    auto s = NewDB(cfg);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    std::string project = NewProject();
    // Takes away what opening and creating the project logged, so that the lines read below come
    // from the two statements under test.
    sink->Take();
    Secretive row{project, "s3cr3t-value"};
    auto n = s->value->Save(Context::Background(), project, "secrets", row);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    // A failing statement: an unknown column, with a bound value.
    Sql bad("SELECT ");
    bad.Text(s->value->GetField("nope")).Text(" FROM ").Text(*s->value->GetTableName(project, "secrets"));
    // Param binds the value apart from the statement's text, so a logged statement can show a
    // placeholder in its place.
    bad.Text(" WHERE ").Text(s->value->GetField("id")).Text(" = ").Param("s3cr3t-value");
    EXPECT_FALSE(s->value->DB()->Run(Context::Background(), bad).ok());
    auto lines = sink->Take();
    bool insert_logged = false, failure_logged = false;
    for (const auto& [level, msg, fields] : lines) {
      EXPECT_THAT(msg, Not(HasSubstr("s3cr3t-value"))) << msg;
      EXPECT_THAT(msg, Not(HasSubstr("password=")));
      // Level and verb together tell the two statements apart: the insert counts only when it is
      // not logged as an error, the select only when it is.
      if (level != logger::Level::kError && msg.find("INSERT INTO") != std::string::npos) {
        insert_logged = true;
      }
      if (level == logger::Level::kError && msg.find("SELECT") != std::string::npos) failure_logged = true;
    }
    EXPECT_EQ(insert_logged, c.logs_success) << "level " << c.level << " debug " << c.debug;
    // False only for level 1 without Debug; level 0 still reports failures.
    EXPECT_EQ(failure_logged, c.level != 1 || c.debug) << "level " << c.level;
    EXPECT_FALSE(s->value->DropDB(Context::Background(), project));
    s->clean();
  }
  // The sink is set for the whole process, so later tests would otherwise keep logging into this
  // capture.
  logger::Config restore;
  restore.Level = logger::InfoLevel;
  logger::InitLogger(restore);
}

INSTANTIATE_TEST_SUITE_P(All, StatementLogTest, ::testing::ValuesIn(testing::AllDialects()),
                         testing::DialectName);

}  // namespace
}  // namespace velqor::service::reldb
