// The program's entry: reads the command line and hands the start function to the runner,
// which then owns the process until a stop signal. `driver token` instead prints an access
// token signed with the configured key, for trying the HTTP API by hand.
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/context.h"
#include "cmd/driver/version.h"
#include "internal/config/config.h"
#include "internal/injector/injector.h"
#include "service/init/auther/auther.h"
#include "service/pkg/auth/auth.h"
#include "service/app/app.h"
#include "logger/logger.h"

namespace {

constexpr char kAppName[] = "driver";
constexpr char kUsage[] = "Velqor平台驱动管理服务";
// Only JSON and YAML are read (a file, or every file of a directory).
constexpr char kConfUsage[] = "配置文件或目录(.json,.yaml)";
constexpr char kDefaultConf[] = "./configs/config.yaml";
constexpr char kErrStart[] = "服务启动失败";
constexpr char kUsageLine[] =
    "usage: driver [-c,--conf FILE|DIR] | driver token -p,--project ID [-u,--user ID] [-c FILE|DIR] | "
    "driver -h,--help | driver -v,--version\n";
constexpr int kExitUsage = 1;  // a supervisor must read a typo as the failed start it is
constexpr char kTokenUsage[] = "print an access token of a project, signed with the configured key";

// Operators used to the platform's other services write long options with one dash
// ("-conf x", "-conf=x", "-version"); the parser wants two.
std::vector<std::string> NormaliseArgs(int argc, char** argv) {
  std::vector<std::string> out(argv, argv + argc);
  for (size_t i = 1; i < out.size(); ++i) {
    std::string& a = out[i];
    if (a == "--") break;
    for (const char* name : {"conf", "help", "version"}) {
      std::string one = std::string("-") + name;
      if (a == one || a.rfind(one + "=", 0) == 0) {
        a.insert(0, "-");
        break;
      }
    }
    if (a.rfind("-c=", 0) == 0) a = "--conf=" + a.substr(3);
  }
  return out;
}

// Every driver, client and store connection takes a descriptor, and the soft limit a shell
// hands down (often 1024) is far below what the process may have: it takes the hard limit.
void RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &rl);
}

velqor::Error Start(const velqor::Context& ctx, const std::string& conf) {
  return velqor::app::Run(ctx, [&ctx, &conf]() -> velqor::app::InitFunc {
    return [&ctx, &conf] {
      return velqor::internal::Init(
          ctx, {velqor::internal::SetConfigFile(conf), velqor::internal::SetVersion(velqor::kVersion)});
    };
  });
}

// Settings are read exactly as the service reads them (file, environment, configuration
// centre), so the token carries the service's own signing key and method. The token is the
// only line on standard output; a failure goes to standard error with status 1.
int PrintToken(const std::string& conf, const std::string& project, std::string user) {
  velqor::internal::config::Config c;
  if (velqor::Error err = velqor::internal::config::Load(conf, c)) {
    std::fprintf(stderr, "driver token: %s\n", err.Text().c_str());
    return 1;
  }
  if (user.empty()) user = c.App.Root.UserName;
  // Signing touches no revocation store: no Redis connection is made.
  auto auther = velqor::service::auther::NewAuth(nullptr, c.App.JWTAuth);
  if (!auther.ok()) {
    std::fprintf(stderr, "driver token: %s\n", auther.error().Text().c_str());
    return 1;
  }
  auto token = (*auther)->GenerateToken(velqor::Context::Background(),
                                        {velqor::service::auth::kTokenTypeProject}, project, user);
  if (!token.ok()) {
    std::fprintf(stderr, "driver token: %s\n", token.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", (*token)->GetAccessToken().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velqor;
#if defined(__GLIBC__)
  // Blocks of a large request (its body, decoded values, encoded texts) get pages of their own
  // and give them back when freed. Left to itself glibc raises this bound after the first large
  // free, and those blocks then stay with the heap: measured on four 20 MiB commands at once,
  // 815 MiB at the peak and 342 MiB kept afterwards, against 475 MiB and none kept.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  const Context ctx = logger::NewTagContext(Context(), "__main__");

  CLI::App app(kUsage, kAppName);
  std::string conf = kDefaultConf;
  app.add_option("-c,--conf", conf, kConfUsage)->capture_default_str();
  app.set_version_flag("-v,--version", std::string(kAppName) + " version " + kVersion);
  std::string project, user;
  CLI::App* token = app.add_subcommand("token", kTokenUsage);
  token->fallthrough();  // -c may stand before or after the sub-command
  token->add_option("-p,--project", project, "project id the token is for")->required();
  token->add_option("-u,--user", user, "user id (default: App.Root.UserName)");

  std::vector<std::string> args = NormaliseArgs(argc, argv);
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  Error usage;
  try {
    app.parse(static_cast<int>(cargs.size()), cargs.data());
  } catch (const CLI::Success& e) {  // help and version
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    usage = errors::New(e.what());
  }
  if (usage) {
    std::fprintf(stderr, "%s: %s\n%s", token->parsed() ? "driver token" : "driver", usage.Text().c_str(),
                 kUsageLine);
    return kExitUsage;
  }
  if (token->parsed()) return PrintToken(conf, project, user);
  RaiseFileLimit();
  if (Error err = Start(ctx, conf)) {
    logger::WithContext(logger::NewErrorContext(ctx, err)).Errorf(kErrStart);
    // A supervisor must not read a failed start as success.
    return 1;
  }
  return 0;
}
