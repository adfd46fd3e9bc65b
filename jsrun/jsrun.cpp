#include "jsrun/jsrun.h"

#include <openssl/evp.h>

#include "errors/format.h"
#include "errors/text.h"
#include "jsrun/engine.h"

namespace velqor::jsrun {

const Error& HandlerError() {
  static const Error kErr = errors::New400Response(kCodeNoHandler, kMsgNoHandler);
  return kErr;
}

std::string ScriptID(std::string_view script) {
  // Fetched once: the implicit fetch of EVP_md5() looks the algorithm up on every digest, which
  // cost more than hashing a script.
  static EVP_MD* const kMD5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(script.data(), script.size(), md, &n, kMD5 ? kMD5 : EVP_md5(), nullptr);
  return text::EncodeHex(std::string_view(reinterpret_cast<const char*>(md), n));
}

Runner::Runner(Settings settings) : settings_(std::move(settings)), stop_(WithCancel(Context())) {
  if (!settings_.clock) settings_.clock = Clock::Real();
  sweeper_ = std::thread([this, ctx = stop_.first] {
    while (settings_.clock->SleepFor(ctx, kCacheSweep)) Sweep();
  });
}

Runner::~Runner() {
  stop_.second();
  sweeper_.join();
  std::map<std::string, Entry> dropped;
  {
    std::lock_guard lk(mu_);
    dropped.swap(entries_);
  }
  // Instances end (and join their threads) here, outside the lock.
}

std::shared_ptr<JSvm> Runner::Lookup(const std::string& id) {
  std::shared_ptr<JSvm> expired;
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  if (settings_.clock->Now() >= it->second.expires) {
    expired = std::move(it->second.vm);  // freed after the lock is released (declared first)
    entries_.erase(it);
    return nullptr;
  }
  return it->second.vm;
}

void Runner::Store(const std::string& id, std::shared_ptr<JSvm> vm) {
  std::shared_ptr<JSvm> replaced;
  std::lock_guard lk(mu_);
  Entry& e = entries_[id];
  replaced = std::exchange(e.vm, std::move(vm));
  e.expires = settings_.clock->Now() + kCacheExpiry;
}

void Runner::Sweep() {
  std::vector<std::shared_ptr<JSvm>> expired;
  std::lock_guard lk(mu_);
  auto now = settings_.clock->Now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now >= it->second.expires) {
      expired.push_back(std::move(it->second.vm));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t Runner::Size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

Result<std::shared_ptr<JSvm>> Runner::GetJsVm(const std::string& id, std::string_view script) {
  std::shared_ptr<JSvm> vm = Lookup(id);
  if (vm) {
    std::lock_guard lk(vm->lock);
    if (vm->Script != script) {
      VELQOR_RETURN_IF_ERROR(vm->VM->Load(script, settings_.HandlerTimeout));
      vm->Script = std::string(script);
    }
  } else {
    auto made = Vm::Create();
    VELQOR_RETURN_IF_ERROR(made);
    vm = std::make_shared<JSvm>();
    vm->VM = std::move(made.value());
    VELQOR_RETURN_IF_ERROR(vm->VM->Load(script, settings_.HandlerTimeout));
    vm->Script = std::string(script);
  }
  Store(id, vm);
  return vm;
}

Result<nlohmann::json> Runner::RunByIdAndScript(const Context& ctx, const std::string& id,
                                                std::string_view script,
                                                const std::vector<nlohmann::json>& args) {
  auto vm = GetJsVm(id, script);
  VELQOR_RETURN_IF_ERROR(vm);
  std::lock_guard lk((*vm)->lock);
  return (*vm)->VM->Call(ctx, args, settings_.HandlerTimeout);
}

Result<nlohmann::json> Runner::Run(const Context& ctx, std::string_view script,
                                   const std::vector<nlohmann::json>& args) {
  return RunByIdAndScript(ctx, ScriptID(script), script, args);
}

namespace {
std::mutex g_mu;
std::unique_ptr<Runner> g_runner;
}  // namespace

Error Init(Settings settings) {
  VELQOR_RETURN_IF_ERROR(engine::Start());
  std::lock_guard lk(g_mu);
  if (!g_runner) g_runner = std::make_unique<Runner>(std::move(settings));
  return Error();
}

void Shutdown() {
  std::unique_ptr<Runner> runner;
  {
    std::lock_guard lk(g_mu);
    runner = std::move(g_runner);
  }
  runner.reset();
  engine::Stop();
}

Runner& Default() {
  std::lock_guard lk(g_mu);
  return *g_runner;
}

Result<nlohmann::json> Run(const Context& ctx, std::string_view script,
                           const std::vector<nlohmann::json>& args) {
  return Default().Run(ctx, script, args);
}

Result<nlohmann::json> RunByIdAndScript(const Context& ctx, const std::string& id,
                                        std::string_view script,
                                        const std::vector<nlohmann::json>& args) {
  return Default().RunByIdAndScript(ctx, id, script, args);
}

Result<std::shared_ptr<JSvm>> GetJsVm(const std::string& id, std::string_view script) {
  return Default().GetJsVm(id, script);
}

Result<std::unique_ptr<Vm>> GetVm() { return Vm::Create(); }

Error AttachCrc(Vm& vm) { return vm.AttachCrc(); }

}  // namespace velqor::jsrun
