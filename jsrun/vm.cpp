#include "jsrun/vm.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <type_traits>

#include "errors/format.h"
#include "jsrun/alloc.h"
#include "jsrun/convert.h"
#include "jsrun/engine.h"
#include "jsrun/instance.h"
#include "jsrun/jsrun.h"
#include "jsrun/natives.h"

namespace velqor::jsrun {
namespace {
// Promise jobs one run may take after its handler: a chain that never ends stops here, or at the
// time limit, whichever comes first.
constexpr size_t kMaxJobsPerRun = 1u << 20;
}  // namespace

namespace detail {

// The instance's promise jobs. The engine's own queue runs on past an interrupt or an
// out-of-memory of a job (it only skips to the next one), so a drain could outlive its time
// limit; this one stops at the first job that fails and at a bound on their number.
class JobQueue final : public JS::JobQueue {
 public:
  enum class Drained { kEmpty, kFailed, kTooMany };

  explicit JobQueue(JSContext* cx) : jobs_(cx) {}

  JSObject* getIncumbentGlobal(JSContext* cx) override { return JS::CurrentGlobalOrNull(cx); }
  bool enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job,
                         JS::HandleObject, JS::HandleObject) override {
    if (!jobs_.append(job)) {
      JS_ReportOutOfMemory(cx);
      return false;
    }
    return true;
  }
  void runJobs(JSContext* cx) override { (void)Drain(cx, kMaxJobsPerRun); }
  bool empty() const override { return head_ == jobs_.length(); }

  // Runs the queued jobs, and those they queue, in order.
  Drained Drain(JSContext* cx, size_t max) {
    JS::RootedObject job(cx);
    JS::RootedValue ignored(cx);
    for (size_t n = 0; head_ < jobs_.length(); ++n) {
      if (n == max) return Drained::kTooMany;
      job = jobs_[head_];
      jobs_[head_].set(nullptr);
      ++head_;
      JSAutoRealm realm(cx, job);
      if (!JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &ignored)) {
        return Drained::kFailed;
      }
    }
    Clear();
    return Drained::kEmpty;
  }
  void Clear() {
    jobs_.clear();
    head_ = 0;
  }

 private:
  // Only the debugger saves a queue, and instances have none.
  js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext* cx) override {
    JS_ReportOutOfMemory(cx);
    return nullptr;
  }

  JS::PersistentRootedVector<JSObject*> jobs_;
  size_t head_ = 0;
};

}  // namespace detail

namespace {

using detail::Instance;
using detail::JobQueue;
using detail::OverMemory;
using detail::StopReason;

constexpr uint32_t kHeapMaxBytes = 128u << 20;
constexpr char kScriptFile[] = "script";
// How often a run looks at what the engine's heap holds apart from its counted allocations.
constexpr auto kMeasureEvery = std::chrono::milliseconds(100);
constexpr char kMsgDiscarded[] = "the script engine instance was discarded after a failed run";
constexpr char kMsgTooManyJobs[] = "script left promise jobs it could not finish";
constexpr char kMsgNeverSettled[] = "the handler's promise never settled";
constexpr char kMsgOutOfMemory[] = "out of memory";

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

// Wrapping with a code keeps the engine's text as the error's text.
Error Coded(int64_t code, const std::string& text) {
  return errors::WrapResponseWithField(errors::New(text), 400, "", code, nullptr, "%s", text);
}

// Bounds one run: the watchdog and the caller's context both end it through the interrupt.
class RunGuard {
 public:
  RunGuard(Instance& in, const Context* ctx, std::chrono::milliseconds limit) : in_(in) {
    in.stop.store(0);
    in.abort_message.clear();
    if (limit.count() > 0) {
      watch_ = engine::Arm(std::chrono::steady_clock::now() + limit,
                           [&in] { in.Interrupt(StopReason::kTimeout); });
    }
    // The heap grows in pages of its own, outside the count: the run looks at it every so often
    // (and after each collection) to tell the count what the cap leaves. The watchdog's thread touches
    // the instance only through its atomics and the engine's thread-safe interrupt request;
    // the instance outlives every fire, since Release disarms (and so waits out) both watches
    // before the run's frame returns.
    measure_ = engine::Arm(std::chrono::steady_clock::now() + kMeasureEvery,
                           [&in] { in.RequestMeasure(); }, kMeasureEvery);
    if (ctx) done_ = ctx->OnDone([&in] { in.Interrupt(StopReason::kCanceled); });
  }
  ~RunGuard() { Release(); }
  // After this nothing can stop the instance any more; a request that came too late is dropped.
  void Release() {
    if (std::exchange(released_, true)) return;
    done_.Reset();
    if (watch_) engine::Disarm(std::exchange(watch_, 0));
    if (measure_) engine::Disarm(std::exchange(measure_, 0));
    in_.stop.store(0);
    in_.abort_message.clear();
    in_.measure = false;
    JS_CheckForInterrupt(in_.cx);
    // An allocation past the cap between the run's last check and here spoils nothing more.
    alloc::ClearOver(in_.account);
  }

 private:
  Instance& in_;
  bool released_ = false;
  engine::WatchId watch_ = 0;
  engine::WatchId measure_ = 0;
  DoneCallback done_;
};

// After a run: what it left queued is dropped, and an instance that an interrupt or an
// out-of-memory struck, or whose jobs did not end, is never run again: its engine state is not
// known to be sound (a heap at its cap, a job chain still reachable).
void Settle(Instance& in, bool ok) {
  if (!ok) in.jobs->Clear();
  if (in.interrupted || in.out_of_memory || in.unfinished) {
    in.spoiled.store(true);
  }
}

// Runs the promise jobs queued so far, and those they queue, on the run's limit and bound;
// false where one fails or they do not end (the instance is then not run again).
bool DrainJobs(Instance& in) {
  switch (in.jobs->Drain(in.cx, kMaxJobsPerRun)) {
    case JobQueue::Drained::kEmpty:
      return true;
    case JobQueue::Drained::kFailed:
      return false;
    case JobQueue::Drained::kTooMany:
      in.unfinished = true;
      in.abort_message = kMsgTooManyJobs;
      return false;
  }
  return false;
}

// The text of a failed run, taken before the guard is released; a script's own texts (what it
// threw, the value a native refused) are clipped.
std::string FailureText(Instance& in, const Context* ctx, std::chrono::milliseconds limit) {
  if (in.out_of_memory) {
    JS_ClearPendingException(in.cx);
    return kMsgOutOfMemory;
  }
  if (JS_IsExceptionPending(in.cx)) return engine::TakeExceptionText(in.cx);
  if (!in.abort_message.empty()) return Clipped(in.abort_message, kMaxTextBytes);
  switch (in.Stopping()) {
    case StopReason::kTimeout:
      return Sprintf("script ran past its time limit of %dms", limit.count());
    case StopReason::kCanceled:
      return ctx && ctx->Err() ? ctx->Err().Text() : std::string("script canceled");
    case StopReason::kNone:
      break;
  }
  if (in.interrupted) return Sprintf("script ran past its time limit of %dms", limit.count());
  return "script ended without a result";
}

// The script's `handler`: a property of the global, or a global let/const binding.
bool FindHandler(JSContext* cx, JS::HandleObject global, JS::MutableHandleValue out) {
  if (!JS_GetProperty(cx, global, "handler", out)) {
    JS_ClearPendingException(cx);
    out.setUndefined();
  }
  if (out.isUndefined()) {
    static const char kLookup[] = "typeof handler === 'function' ? handler : undefined";
    JS::CompileOptions opts(cx);
    opts.setFileAndLine("handler", 1);
    JS::SourceText<mozilla::Utf8Unit> src;
    if (!src.init(cx, kLookup, sizeof(kLookup) - 1, JS::SourceOwnership::Borrowed) ||
        !JS::Evaluate(cx, opts, src, out)) {
      JS_ClearPendingException(cx);
      out.setUndefined();
    }
  }
  return out.isObject() && JS::IsCallable(&out.toObject());
}

bool SetGlobalValue(JSContext* cx, JS::HandleObject global, const char* name, const char* from,
                    const char* property) {
  JS::RootedValue v(cx);
  if (!JS_GetProperty(cx, global, from, &v)) return false;
  if (property) {
    JS::RootedObject obj(cx);
    if (!JS_ValueToObject(cx, v, &obj) || !JS_GetProperty(cx, obj, property, &v)) return false;
  }
  return JS_SetProperty(cx, global, name, v);
}

// The steps that make a new instance usable, run on its thread.
Error Prepare(Instance& in) {
  JSContext* cx = in.cx;
  JS::RealmOptions options;
  in.global = JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options);
  if (!in.global) return errors::New(engine::TakeExceptionText(cx));
  JSAutoRealm realm(cx, in.global);
  JS::RootedObject global(cx, in.global);
  if (!detail::InstallRequire(cx, global) || !detail::InstallConsole(cx, global)) {
    return Coded(kCodeSetGlobal, engine::TakeExceptionText(cx));
  }
  JS::RootedObject state(cx, JS_NewPlainObject(cx));
  JS::RootedValue state_v(cx);
  if (state) state_v.setObject(*state);
  if (!state || !JS_SetProperty(cx, global, "_state", state_v)) {
    return Coded(kCodeSetGlobal, engine::TakeExceptionText(cx));
  }
  for (size_t i = 0; i < engine::Bundles().size(); ++i) {
    if (!engine::RunBundle(cx, i)) return Coded(kCodeLibrary, engine::TakeExceptionText(cx));
  }
  if (!SetGlobalValue(cx, global, "_", "lodash", nullptr) ||
      !SetGlobalValue(cx, global, "CryptoJS", "cryptoJs", nullptr) ||
      !SetGlobalValue(cx, global, "Buffer", "Buffer", "Buffer") ||
      !SetGlobalValue(cx, global, "formulajs", "formulajsformulajs", nullptr) ||
      !SetGlobalValue(cx, global, "iconv", "iconvLite", nullptr)) {
    return Coded(kCodeLibrary, engine::TakeExceptionText(cx));
  }
  if (!detail::InstallServiceObjects(cx, global)) {
    return Coded(kCodeSetGlobal, engine::TakeExceptionText(cx));
  }
  // Scripts without checksums still work, so a failure here does not fail the instance.
  (void)detail::AttachCrc(cx, global);
  return Error();
}

}  // namespace

// Calls are handed to the instance's thread and answered without allocating: the job lives on
// the caller's stack. (Spinning before sleeping was measured too: it won only where one script
// is called from many threads, and cost CPU on a loaded machine, so both sides just sleep.)
struct Vm::Impl {
  // One handed-over operation; lives on the caller's stack until `done`.
  struct Job {
    void (*run)(void*);
    void* arg;
    std::atomic<bool> done{false};
  };

  std::mutex mu;
  std::condition_variable work_cv;  // the thread waits here for jobs
  std::condition_variable done_cv;  // callers wait here for their job
  std::deque<Job*> tasks;
  bool idle = false;                 // the thread sleeps on work_cv
  bool quit = false;
  Instance* in = nullptr;  // lives on the thread's stack while the thread serves
  engine::Thread thread;

  ~Impl() {
    {
      std::lock_guard lk(mu);
      quit = true;
    }
    work_cv.notify_all();
    thread.Join();
  }

  // Runs fn on the instance's thread and waits for its result.
  template <class F>
  auto Run(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
    struct Frame {
      F* fn;
      Slot result{};
    } frame{&fn};
    Job job{[](void* p) {
              auto* f = static_cast<Frame*>(p);
              if constexpr (std::is_void_v<R>) {
                (*f->fn)();
              } else {
                f->result.emplace((*f->fn)());
              }
            },
            &frame};
    bool wake;
    {
      std::lock_guard lk(mu);
      tasks.push_back(&job);
      wake = idle;
    }
    if (wake) work_cv.notify_one();
    {
      std::unique_lock lk(mu);
      done_cv.wait(lk, [&] { return job.done.load(std::memory_order_acquire); });
    }
    if constexpr (!std::is_void_v<R>) return std::move(*frame.result);
  }

  // Waits for jobs and runs them in order.
  void Serve() {
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock lk(mu);
        idle = true;
        work_cv.wait(lk, [&] { return quit || !tasks.empty(); });
        idle = false;
        if (tasks.empty()) return;
        job = tasks.front();
        tasks.pop_front();
      }
      job->run(job->arg);
      {
        // Under mu, so a caller that checks `done` and then waits cannot miss the notify.
        std::lock_guard lk(mu);
        job->done.store(true, std::memory_order_release);
      }
      done_cv.notify_all();
    }
  }

  void Main(std::promise<Error>* ready) {
    // What the engine allocates on this thread counts against the instance from the start, its
    // own tables included; the account goes once the context and what it freed are gone.
    alloc::Account* account = alloc::Open(kHeapMaxBytes);
    if (!account) {
      ready->set_value(errors::New("cannot create a script engine instance"));
      return;
    }
    alloc::Bind(account);
    struct Unbind {
      alloc::Account* a;
      ~Unbind() {
        alloc::Bind(nullptr);
        alloc::Close(a);
      }
    } unbind{account};
    JSContext* cx = JS_NewContext(kHeapMaxBytes, engine::ParentRuntime());
    if (!cx) {
      ready->set_value(errors::New("cannot create a script engine instance"));
      return;
    }
    JS_SetNativeStackQuota(cx, engine::kStackQuota);
    // No script library needs WebAssembly, and its memory would grow outside the heap's cap.
    JS::ContextOptionsRef(cx).setWasm(false);
    // The engine's warnings would go to standard error unbounded; scripts have the logger.
    JS::SetWarningReporter(cx, [](JSContext*, JSErrorReport*) {});
    if (!JS::InitSelfHostedCode(cx) || !JS_AddInterruptCallback(cx, detail::OnInterrupt)) {
      JS_DestroyContext(cx);
      ready->set_value(errors::New("cannot create a script engine instance"));
      return;
    }
    {
      // Declared first: the roots of both go before the context does.
      JobQueue queue(cx);
      JS::SetJobQueue(cx, &queue);
      Instance instance(cx, account);
      instance.jobs = &queue;
      JS_SetContextPrivate(cx, &instance);
      // From here an allocation past the cap may ask for the interrupt that ends the run.
      alloc::SetContext(account, cx);
      // Also when the script catches it: the heap is at its cap, and what filled it lives on.
      JS::SetOutOfMemoryCallback(
          cx, [](JSContext*, void* p) { static_cast<Instance*>(p)->out_of_memory = true; },
          &instance);
      // One cap for the heap and what the engine allocates besides: the heap's growth is looked
      // at after each collection, to tell the count what the cap leaves it.
      instance.memory_cap = kHeapMaxBytes;
      JS_SetGCCallback(
          cx,
          [](JSContext*, JSGCStatus status, JS::GCReason, void* p) {
            if (status == JSGC_END) static_cast<Instance*>(p)->RequestMeasure();
          },
          &instance);
      Error err = Prepare(instance);
      if (!err) in = &instance;
      ready->set_value(err);
      if (!err) {
        JSAutoRealm realm(cx, instance.global);
        Serve();
      }
      alloc::SetContext(account, nullptr);
      JS::SetOutOfMemoryCallback(cx, nullptr, nullptr);
      JS_SetGCCallback(cx, nullptr, nullptr);
      JS_SetContextPrivate(cx, nullptr);
      queue.Clear();
    }
    JS_DestroyContext(cx);
  }
};

Vm::Vm(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Vm::~Vm() = default;

Result<std::unique_ptr<Vm>> Vm::Create() {
  if (!engine::Running()) return errors::New("the script engine is not running");
  auto impl = std::make_unique<Impl>();
  std::promise<Error> ready;
  auto prepared = ready.get_future();
  Impl* raw = impl.get();
  impl->thread = engine::Thread([raw, &ready] { raw->Main(&ready); });
  VELQOR_RETURN_IF_ERROR(prepared.get());  // the thread has ended; Impl's destructor joins it
  return std::unique_ptr<Vm>(new Vm(std::move(impl)));
}

Error Vm::Load(std::string_view script, std::chrono::milliseconds limit, const Context* ctx) {
  return impl_->Run([&]() -> Error {
    Instance& in = *impl_->in;
    JSContext* cx = in.cx;
    if (in.spoiled) return Coded(kCodeScript, kMsgDiscarded);
    RunGuard guard(in, ctx, limit);
    JS::CompileOptions opts(cx);
    opts.setFileAndLine(kScriptFile, 1);
    JS::SourceText<mozilla::Utf8Unit> src;
    JS::RootedValue ignored(cx);
    bool ok = in.Stopping() == StopReason::kNone &&
              src.init(cx, script.data(), script.size(), JS::SourceOwnership::Borrowed) &&
              JS::Evaluate(cx, opts, src, &ignored) && DrainJobs(in);
    // The look-up runs script too where `handler` is a getter: it stays under the guard.
    JS::RootedObject global(cx, in.global);
    JS::RootedValue handler(cx);
    bool found = ok && FindHandler(cx, global, &handler);
    ok = ok && DrainJobs(in);
    ok = ok && !OverMemory(cx) && !in.interrupted && !in.out_of_memory && in.abort_message.empty();
    std::string failure = ok ? std::string() : FailureText(in, ctx, limit);
    Settle(in, ok);
    in.heap_bytes.store(detail::HeldBytes(cx));
    guard.Release();
    if (!ok) return Coded(kCodeScript, failure);
    if (!found) return HandlerError();
    in.handler = handler;
    return Error();
  });
}

Result<nlohmann::json> Vm::Call(const Context& ctx, const std::vector<nlohmann::json>& args,
                                std::chrono::milliseconds limit) {
  return impl_->Run([&]() -> Result<nlohmann::json> {
    Instance& in = *impl_->in;
    JSContext* cx = in.cx;
    if (in.spoiled) return Coded(kCodeHandler, kMsgDiscarded);
    RunGuard guard(in, &ctx, limit);
    bool ok = in.Stopping() == StopReason::kNone;  // a context that is already done
    JS::RootedValueVector argv(cx);
    for (size_t i = 0; ok && i < args.size(); ++i) {
      JS::RootedValue v(cx);
      ok = ToScript(cx, args[i], &v) && argv.append(v);
    }
    JS::RootedValue handler(cx, in.handler);
    JS::RootedValue rval(cx);
    ok = ok && JS::Call(cx, JS::UndefinedHandleValue, handler, JS::HandleValueArray(argv), &rval);
    // The promise reactions the handler queued, on the same limit.
    ok = ok && DrainJobs(in);
    // An async handler's value is what its promise settled to; one still pending never ran
    // to its end.
    if (ok && rval.isObject()) {
      JS::RootedObject promise(cx, &rval.toObject());
      if (JS::IsPromiseObject(promise)) {
        switch (JS::GetPromiseState(promise)) {
          case JS::PromiseState::Fulfilled:
            rval.set(JS::GetPromiseResult(promise));
            break;
          case JS::PromiseState::Rejected: {
            JS::RootedValue reason(cx, JS::GetPromiseResult(promise));
            JS_SetPendingException(cx, reason);
            ok = false;
            break;
          }
          case JS::PromiseState::Pending:
            in.abort_message = kMsgNeverSettled;
            ok = false;
            break;
        }
      }
    }
    // What the run left counts as well, the heap's growth since its last look included.
    ok = ok && !OverMemory(cx);
    nlohmann::json out;
    ok = ok && Export(cx, rval, out, kHeapMaxBytes);
    // A getter or a proxy trap of the result may have queued jobs: they run now, on the same
    // limit, so that none is left to run inside the next call.
    ok = ok && DrainJobs(in);
    // Nothing the engine did after an interrupt or an out-of-memory counts, even where the
    // script caught it.
    ok = ok && !in.interrupted && !in.out_of_memory;
    std::string failure = ok ? std::string() : FailureText(in, &ctx, limit);
    Settle(in, ok);
    in.heap_bytes.store(detail::HeldBytes(cx));
    guard.Release();
    if (!ok) return Coded(kCodeHandler, failure);
    return out;
  });
}

Error Vm::SetObj(const std::string& name, const nlohmann::json& value) {
  return impl_->Run([&]() -> Error {
    JSContext* cx = impl_->in->cx;
    JS::RootedObject global(cx, impl_->in->global);
    JS::RootedValue v(cx);
    if (!ToScript(cx, value, &v) || !JS_SetProperty(cx, global, name.c_str(), v)) {
      return Coded(kCodeSetGlobal, engine::TakeExceptionText(cx));
    }
    return Error();
  });
}

Error Vm::AttachCrc() {
  return impl_->Run([&]() -> Error {
    JSContext* cx = impl_->in->cx;
    JS::RootedObject global(cx, impl_->in->global);
    return detail::AttachCrc(cx, global);
  });
}

bool Vm::Spoiled() const { return impl_->in->spoiled.load(); }

size_t Vm::HeapBytes() const { return impl_->in->heap_bytes.load(); }

void Vm::Exec(const std::function<void(JSContext*)>& fn) {
  impl_->Run([&] { fn(impl_->in->cx); });
}

}  // namespace velqor::jsrun
