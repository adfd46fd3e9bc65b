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

namespace {
// Back to the first byte of the character a cut at max falls in.
size_t CutAt(std::string_view text, size_t max) {
  size_t cut = std::min(max, text.size());
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}
}  // namespace

std::string ClippedRead(std::string_view start, size_t max, size_t characters) {
  return Sprintf("%s... (%d characters)", std::string(start.substr(0, CutAt(start, max))), characters);
}

std::string ClippedPart(std::string_view start, size_t max) {
  return Sprintf("%s... (more than %d bytes)", std::string(start.substr(0, CutAt(start, max))),
                 start.size());
}

Runner::Runner(Settings settings)
    : settings_(std::move(settings)),
      budget_(Budget::Limits{.total = settings_.MaxHeapBytes}),
      stop_(WithCancel(Context())) {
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

std::shared_ptr<JSvm> Runner::Acquire(const std::string& id) {
  std::shared_ptr<JSvm> expired;  // freed after the lock is released (declared first)
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  if (it != entries_.end() && it->second.in_use == 0 &&
      settings_.clock->Now() >= it->second.expires) {
    expired = std::move(it->second.vm);
    entries_.erase(it);
    it = entries_.end();
  }
  if (it == entries_.end()) {
    it = entries_.emplace(id, Entry{}).first;
    it->second.vm = std::make_shared<JSvm>();
    it->second.charge = budget_.Open(id);
  }
  ++it->second.in_use;
  it->second.used = ++uses_;
  return it->second.vm;
}

void Runner::Settle(const std::string& id, const std::shared_ptr<JSvm>& vm, size_t bytes,
                    bool keep) {
  std::vector<std::shared_ptr<JSvm>> evicted;  // freed after the lock is released
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.vm != vm) return;  // not kept: its instance goes
  Entry& e = it->second;
  --e.in_use;
  e.expires = settings_.clock->Now() + kCacheExpiry;
  e.used = ++uses_;
  e.charge.Release();
  if (!keep && e.in_use == 0) {
    evicted.push_back(std::move(e.vm));
    entries_.erase(it);
    return;
  }
  // The least recently used idle entry other than this one, or end.
  auto oldest_idle = [&] {
    auto oldest = entries_.end();
    for (auto o = entries_.begin(); o != entries_.end(); ++o) {
      if (o == it || o->second.in_use > 0) continue;
      if (oldest == entries_.end() || o->second.used < oldest->second.used) oldest = o;
    }
    return oldest;
  };
  auto evict = [&](std::map<std::string, Entry>::iterator o) {
    evicted.push_back(std::move(o->second.vm));
    entries_.erase(o);  // its charge goes with it
  };
  // What this one holds, counted as its engine allocated it, is granted once the least recently
  // used idle ones are gone to make room. One that would not fit even beside the entries in use
  // alone is not kept, and displaces nobody: it goes once no call holds it, and stays uncounted
  // until then.
  size_t in_use_held = 0;
  for (auto o = entries_.begin(); o != entries_.end(); ++o) {
    if (o != it && o->second.in_use > 0) in_use_held += o->second.charge.held();
  }
  if (bytes > 0 && in_use_held + bytes > settings_.MaxHeapBytes) {
    if (e.in_use == 0) {
      evicted.push_back(std::move(e.vm));
      entries_.erase(it);
      it = entries_.end();
    }
  } else {
    while (bytes > 0 && e.charge.Grow(bytes) != Budget::Refusal::kNone) {
      auto o = oldest_idle();
      if (o == entries_.end()) break;
      evict(o);
    }
  }
  while (entries_.size() > settings_.MaxInstances) {
    auto o = oldest_idle();
    if (o == entries_.end()) break;
    evict(o);
  }
}

void Runner::Sweep() {
  std::vector<std::shared_ptr<JSvm>> expired;
  std::lock_guard lk(mu_);
  auto now = settings_.clock->Now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.in_use == 0 && now >= it->second.expires) {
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

Error Runner::Ready(JSvm& vm, std::string_view script, const Context* ctx) {
  if (vm.VM && vm.VM->Spoiled()) vm.VM.reset();
  if (!vm.VM) {
    auto made = Vm::Create();
    VELQOR_RETURN_IF_ERROR(made);
    vm.VM = std::move(made.value());
    vm.Loaded = false;
  }
  if (!vm.Loaded || vm.Script != script) {
    Error err = vm.VM->Load(script, settings_.HandlerTimeout, ctx);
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
  std::shared_ptr<JSvm> vm = Acquire(id);
  Error err;
  size_t bytes = 0;
  bool keep = false;
  {
    std::lock_guard lk(vm->lock);
    err = Ready(*vm, script, nullptr);
    keep = vm->VM && vm->Loaded;
    if (vm->VM) bytes = vm->VM->HeapBytes();
  }
  Settle(id, vm, bytes, keep);
  if (err) return err;
  return vm;
}

Result<nlohmann::json> Runner::RunByIdAndScript(const Context& ctx, const std::string& id,
                                                std::string_view script,
                                                const std::vector<nlohmann::json>& args) {
  std::shared_ptr<JSvm> vm = Acquire(id);
  std::optional<Result<nlohmann::json>> out;
  size_t bytes = 0;
  bool keep = false;
  {
    std::lock_guard lk(vm->lock);
    Error err = Ready(*vm, script, &ctx);
    if (err) {
      out.emplace(std::move(err));
    } else {
      out.emplace(vm->VM->Call(ctx, args, settings_.HandlerTimeout));
      if (vm->VM->Spoiled()) vm->VM.reset();  // its memory goes now; the next call makes a new one
    }
    keep = vm->VM && vm->Loaded;
    if (vm->VM) bytes = vm->VM->HeapBytes();
  }
  Settle(id, vm, bytes, keep);
  return std::move(*out);
}

Result<nlohmann::json> Runner::Run(const Context& ctx, std::string_view script,
                                   const std::vector<nlohmann::json>& args) {
  return RunByIdAndScript(ctx, ScriptID(script), script, args);
}

Result<nlohmann::json> Runner::RunIn(const Context& ctx, std::string_view scope,
                                     std::string_view script,
                                     const std::vector<nlohmann::json>& args) {
  // The digest has a fixed length, so no scope's id can be another's.
  return RunByIdAndScript(ctx, ScriptID(script) + std::string(scope), script, args);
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
