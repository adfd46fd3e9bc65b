// A PostgreSQL or MariaDB server of one test binary's own, for the tests that restart or stop
// (SIGSTOP) the database: the shared test servers serve tests running in parallel and must
// never be touched. The server lives in a fresh directory under /tmp on a free loopback port,
// in a process group of its own so that freezing it reaches every process of it.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velqor::service::reldb::testing {

class PrivateServer {
 public:
  enum class Kind { kPostgres, kMariaDB };

  static constexpr const char* kUser = "velqor";
  static constexpr const char* kPassword = "velqor";
  static constexpr const char* kDB = "velqor";

  // The started server, or null with the reason in *why (e.g. the server is not installed).
  static std::unique_ptr<PrivateServer> Start(Kind kind, std::string* why) {
    std::unique_ptr<PrivateServer> s(new PrivateServer(kind));
    if (!s->Init(why)) return nullptr;
    return s;
  }

  ~PrivateServer() {
    if (pid_ > 0) {
      kill(-pid_, SIGCONT);
      StopServer();
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  int port() const { return port_; }
  const std::string& dir() const { return dir_; }

  // Stops the server as an operator's restart does (PostgreSQL's fast shutdown ends every
  // session; MariaDB's shutdown closes them) and starts it again on the same port.
  bool Restart(std::string* why) {
    StopServer();
    return Launch(why);
  }

  // Stops (SIGSTOP) and resumes every process of the server: the main process first, so that
  // it starts no new ones, then its children (PostgreSQL's backends each lead a session of
  // their own, so the process group does not reach them).
  void Freeze() {
    kill(-pid_, SIGSTOP);
    for (pid_t c : Children()) kill(c, SIGSTOP);
  }
  void Thaw() {
    for (pid_t c : Children()) kill(c, SIGCONT);
    kill(-pid_, SIGCONT);
  }

 private:
  explicit PrivateServer(Kind kind) : kind_(kind) {}

  static bool IsRoot() { return geteuid() == 0; }

  static std::string ReadSmall(const std::filesystem::path& path) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
  }

  // The processes whose parent is the server's main process.
  std::vector<pid_t> Children() const {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      // A process may end between the listing and the read, which then fails (ESRCH): skipped.
      std::string stat = ReadSmall(e.path() / "stat");
      size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      long ppid = 0;
      rest >> state >> ppid;
      if (ppid == pid_) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
  }

  bool Init(std::string* why) {
    char tmpl[] = "/tmp/velqor-privdb.XXXXXX";
    char* d = mkdtemp(tmpl);
    if (!d) return Fail(why, "mkdtemp failed");
    dir_ = d;
    chmod(d, 0755);
    if (kind_ == Kind::kPostgres) return InitPostgres(why);
    return InitMariaDB(why);
  }

  static bool Fail(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
  }

  std::string Log() const {
    std::ifstream in(dir_ + "/server.log");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
  }

  // A loopback port nothing listens on now.
  static int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
  }

  // The PostgreSQL programs refuse to run as root: they run as the "postgres" user then.
  std::vector<std::string> AsDbUser(std::vector<std::string> argv) const {
    if (kind_ != Kind::kPostgres || !IsRoot()) return argv;
    std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=postgres", "--regid=postgres",
                                    "--init-groups", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

  // Forks argv with output appended to the server log; in a new session when `session`.
  pid_t Spawn(const std::vector<std::string>& argv, bool session) const {
    // Everything the child needs is made before the fork: it may only make system calls.
    std::string log = dir_ + "/server.log";
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (session) setsid();
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int null = open("/dev/null", O_RDONLY);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    if (null >= 0) dup2(null, 0);
    if (chdir("/") != 0) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }

  // Runs argv to its end; true when it exits 0.
  bool Run(const std::vector<std::string>& argv) const {
    pid_t pid = Spawn(argv, false);
    if (pid < 0) return false;
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }

  // Polls `ready` every 50 ms while the server lives, for at most 60 s.
  template <class F>
  bool WaitReady(F ready) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) return false;
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static std::string PgBin(const char* name) { return std::string("/usr/lib/postgresql/15/bin/") + name; }

  static std::string Which(const char* name) {
    for (const char* d : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
      std::string p = std::string(d) + name;
      if (access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
  }

  bool InitPostgres(std::string* why) {
    if (access(PgBin("postgres").c_str(), X_OK) != 0) return Fail(why, "PostgreSQL 15 is not installed");
    if (IsRoot()) {
      passwd* pw = getpwnam("postgres");
      if (!pw) return Fail(why, "no 'postgres' system user");
      if (chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return Fail(why, "chown failed");
    }
    if (!Run(AsDbUser({PgBin("initdb"), "-D", dir_ + "/data", "-U", kUser, "--auth=trust", "-E", "UTF8",
                       "--locale=C.UTF-8", "--no-sync"}))) {
      return Fail(why, "initdb failed: " + Log());
    }
    if (!Launch(why)) return false;
    if (!Run({Which("psql"), "-X", "-q", "-h", dir_ + "/data", "-p", std::to_string(port_), "-U", kUser, "-d",
              "postgres", "-c", std::string("CREATE DATABASE ") + kDB})) {
      return Fail(why, "could not create the database: " + Log());
    }
    return true;
  }

  bool InitMariaDB(std::string* why) {
    std::string server = Which("mariadbd");
    if (server.empty() || Which("mariadb-install-db").empty()) return Fail(why, "MariaDB is not installed");
    std::filesystem::create_directories(dir_ + "/tmp");
    passwd* me = getpwuid(geteuid());
    admin_ = me ? me->pw_name : "root";
    const std::string& admin = admin_;
    std::vector<std::string> install = {Which("mariadb-install-db"), "--no-defaults"};
    for (const auto& o : MariaOptions()) install.push_back(o);
    install.insert(install.end(), {"--skip-test-db", "--auth-root-authentication-method=socket",
                                   "--auth-root-socket-user=" + admin});
    if (!Run(install)) return Fail(why, "mariadb-install-db failed: " + Log());
    if (!Launch(why)) return false;
    std::string sql = std::string("CREATE USER '") + kUser + "'@'%' IDENTIFIED BY '" + kPassword + "';" +
                      "CREATE USER '" + kUser + "'@'127.0.0.1' IDENTIFIED BY '" + kPassword + "';" +
                      "GRANT ALL PRIVILEGES ON *.* TO '" + kUser + "'@'%' WITH GRANT OPTION;" +
                      "GRANT ALL PRIVILEGES ON *.* TO '" + kUser + "'@'127.0.0.1' WITH GRANT OPTION;" +
                      "CREATE DATABASE " + kDB + " CHARACTER SET utf8mb4;";
    if (!Run({Which("mariadb"), "--no-defaults", "--protocol=SOCKET", "--socket=" + dir_ + "/mysqld.sock", "-u",
              admin, "-e", sql})) {
      return Fail(why, "could not create the user: " + Log());
    }
    return true;
  }

  std::vector<std::string> MariaOptions() const {
    std::vector<std::string> o = {"--datadir=" + dir_ + "/data", "--tmpdir=" + dir_ + "/tmp",
                                  "--character-set-server=utf8mb4", "--collation-server=utf8mb4_general_ci",
                                  "--innodb-buffer-pool-size=32M", "--innodb-log-file-size=16M",
                                  "--innodb-flush-log-at-trx-commit=0", "--innodb-doublewrite=0",
                                  "--innodb-use-native-aio=0", "--skip-name-resolve"};
    if (IsRoot()) o.push_back("--user=root");
    return o;
  }

  // Starts the server (on a new free port the first time, on the same one later) and waits
  // until it takes connections.
  bool Launch(std::string* why) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (port_ == 0 || (attempt > 0 && !restarted_)) port_ = FreePort();
      if (port_ == 0) return Fail(why, "no free port");
      std::string port = std::to_string(port_);
      std::vector<std::string> argv;
      if (kind_ == Kind::kPostgres) {
        argv = AsDbUser({PgBin("postgres"), "-D", dir_ + "/data", "-c", "listen_addresses=127.0.0.1", "-c",
                         "port=" + port, "-c", "unix_socket_directories=" + dir_ + "/data", "-c", "fsync=off",
                         "-c", "synchronous_commit=off", "-c", "full_page_writes=off"});
      } else {
        argv = {Which("mariadbd"), "--no-defaults"};
        for (const auto& o : MariaOptions()) argv.push_back(o);
        argv.insert(argv.end(), {"--skip-networking=0", "--bind-address=127.0.0.1", "--port=" + port,
                                 "--socket=" + dir_ + "/mysqld.sock", "--pid-file=" + dir_ + "/mariadbd.pid"});
      }
      pid_ = Spawn(argv, true);
      if (pid_ < 0) return Fail(why, "fork failed");
      bool up = WaitReady([&] {
        if (kind_ == Kind::kPostgres) {
          return Run({PgBin("pg_isready"), "-q", "-h", "127.0.0.1", "-p", port, "-U", kUser, "-d", "postgres",
                      "-t", "1"});
        }
        return Run({Which("mariadb-admin"), "--no-defaults", "--protocol=SOCKET", "--socket=" + dir_ + "/mysqld.sock",
                    "-u", admin_, "--connect-timeout=1", "ping"});
      });
      if (up) {
        restarted_ = true;
        return true;
      }
      StopServer();
    }
    return Fail(why, "the server did not start: " + Log());
  }

  // The polite stop, then SIGKILL to the whole group after 30 s.
  void StopServer() {
    if (pid_ <= 0) return;
    kill(pid_, kind_ == Kind::kPostgres ? SIGINT : SIGTERM);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int st = 0;
    for (;;) {
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() >= until) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = 0;
  }

  Kind kind_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = 0;
  bool restarted_ = false;
  std::string admin_;  // MariaDB's account that logs in by the socket's peer
};

}  // namespace velqor::service::reldb::testing
