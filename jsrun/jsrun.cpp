#include "jsrun/jsrun.h"

#include <openssl/evp.h>

#include <optional>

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

Error JSvm::SetObj(const std::string& name, const nlohmann::json& value) {
  if (!VM) return errors::New400Response(kCodeSetGlobal, "no script engine instance");
  return VM->SetObj(name, value);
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

void Runner::Store(const std::string& id, std::shared_ptr<JSvm> vm, size_t bytes) {
  std::shared_ptr<JSvm> replaced;
  std::vector<std::shared_ptr<JSvm>> evicted;  // freed after the lock is released
  std::lock_guard lk(mu_);
  Entry& e = entries_[id];
  replaced = std::exchange(e.vm, std::move(vm));
  e.expires = settings_.clock->Now() + kCacheExpiry;
  e.used = ++uses_;
  e.bytes = bytes;
  size_t total = 0;
  for (const auto& [_, entry] : entries_) total += entry.bytes;
  while (entries_.size() > 1 &&
         (entries_.size() > settings_.MaxInstances || total > settings_.MaxHeapBytes)) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    total -= oldest->second.bytes;
    evicted.push_back(std::move(oldest->second.vm));
    entries_.erase(oldest);
  }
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

Error Runner::Ready(JSvm& vm, std::string_view script) {
  if (vm.VM && vm.VM->Spoiled()) vm.VM.reset();
  if (!vm.VM) {
    auto made = Vm::Create();
    VELQOR_RETURN_IF_ERROR(made);
    vm.VM = std::move(made.value());
    vm.Loaded = false;
  }
  if (!vm.Loaded || vm.Script != script) {
    Error err = vm.VM->Load(script, settings_.HandlerTimeout);
    if (err) {
      if (vm.VM->Spoiled()) vm.VM.reset();
      return err;
    }
    vm.Script = std::string(script);
    vm.Loaded = true;
  }
  return Error();
}

Result<std::shared_ptr<JSvm>> Runner::GetJsVm(const std::string& id, std::string_view script) {
  std::shared_ptr<JSvm> vm = Lookup(id);
  if (!vm) vm = std::make_shared<JSvm>();
  size_t bytes = 0;
  {
    std::lock_guard lk(vm->lock);
    VELQOR_RETURN_IF_ERROR(Ready(*vm, script));
    bytes = vm->VM->HeapBytes();
  }
  Store(id, vm, bytes);
  return vm;
}

Result<nlohmann::json> Runner::RunByIdAndScript(const Context& ctx, const std::string& id,
                                                std::string_view script,
                                                const std::vector<nlohmann::json>& args) {
  std::shared_ptr<JSvm> vm = Lookup(id);
  if (!vm) vm = std::make_shared<JSvm>();
  std::optional<Result<nlohmann::json>> out;
  size_t bytes = 0;
  {
    std::lock_guard lk(vm->lock);
    VELQOR_RETURN_IF_ERROR(Ready(*vm, script));
    out.emplace(vm->VM->Call(ctx, args, settings_.HandlerTimeout));
    if (vm->VM->Spoiled()) {
      vm->VM.reset();  // its memory goes now; the next call makes a new instance
    } else {
      bytes = vm->VM->HeapBytes();
    }
  }
  Store(id, vm, bytes);
  return std::move(*out);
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
