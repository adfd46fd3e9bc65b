// fakeplatform: stand-in platform services registered in etcd.
//
//   fakeplatform --etcd 127.0.0.1:2379 [--fixtures file.json] [--ak AK --sk SK]
//                [--token-ttl seconds] [--instance core[:k=v,k=v]]... [--journal]
//
// Without --instance one instance of each of core, spm, flow-engine, flow, report, warning,
// data-service, live and algorithm runs. Runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <absl/synchronization/mutex.h>

#include "tools/fakeplatform/fake_platform.h"

using velqor::tools::fakeplatform::FakePlatform;
using velqor::tools::fakeplatform::InstanceSpec;
using velqor::tools::fakeplatform::Options;

namespace {

InstanceSpec ParseInstance(const std::string& s) {
  InstanceSpec spec;
  auto colon = s.find(':');
  spec.service = s.substr(0, colon);
  if (colon == std::string::npos) return spec;
  std::string rest = s.substr(colon + 1);
  size_t pos = 0;
  while (pos < rest.size()) {
    auto comma = rest.find(',', pos);
    std::string item = rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    auto eq = item.find('=');
    if (eq != std::string::npos) spec.metadata[item.substr(0, eq)] = item.substr(eq + 1);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return spec;
}

int Usage() {
  std::fprintf(stderr,
               "usage: fakeplatform --etcd host:port [--fixtures file] [--ak AK] [--sk SK]\n"
               "                    [--token-ttl seconds] [--instance service[:k=v,...]]... [--journal]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The packaged abseil checks lock order on every absl::Mutex lock (all of gRPC's) under one
  // process-wide lock: a stand-in that pays for it runs slower than the platform it stands for.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  Options opts;
  opts.instances.clear();
  for (const char* s : {"core", "spm", "flow-engine", "flow", "report", "warning", "data-service", "live", "algorithm"}) {
    opts.instances.push_back(InstanceSpec{s, {}});
  }
  bool custom_instances = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--etcd") {
      opts.etcd.push_back(value());
    } else if (a == "--fixtures") {
      opts.fixtures = value();
    } else if (a == "--ak") {
      opts.ak = value();
    } else if (a == "--sk") {
      opts.sk = value();
    } else if (a == "--token-ttl") {
      opts.token_ttl = std::stoll(value());
    } else if (a == "--instance") {
      if (!custom_instances) opts.instances.clear();
      custom_instances = true;
      opts.instances.push_back(ParseInstance(value()));
    } else if (a == "--journal") {
      opts.journal_to_stdout = true;
    } else {
      return Usage();
    }
  }
  if (opts.etcd.empty()) return Usage();

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  FakePlatform fp(opts);
  if (velqor::Error e = fp.Start()) {
    std::fprintf(stderr, "fakeplatform: %s\n", e.Text().c_str());
    return 1;
  }
  for (const auto& inst : fp.instances()) {
    std::fprintf(stderr, "fakeplatform: %s %s grpc=%s http=%s\n", inst.service.c_str(), inst.id.c_str(),
                 inst.grpc_address.c_str(), inst.http_address.c_str());
  }
  int sig = 0;
  sigwait(&set, &sig);
  fp.Stop();
  return 0;
}
