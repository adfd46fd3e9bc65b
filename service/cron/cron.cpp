/*
 * Runs jobs at the times their schedules give, each run on a thread of its own. A single loop
 * sleeps until the earliest activation, launches what is due and works out the next times; adding
 * or removing an entry, or stopping, cancels that sleep so that the loop looks again. One mutex
 * guards the entries, the run threads and the loop's state, and it is released for sleeping and
 * joining. The second half reads extended expressions, with a year field and "L" for the last day
 * of the month, into such schedules.
 */
#include "service/cron/cron.h"

#include <algorithm>
#include <exception>
#include <string>

#include "logger/logger.h"

namespace velqor::service::cron {

namespace timex = util::timex;
using namespace std::chrono_literals;

Cron::Cron(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

Cron::~Cron() {
  // The order matters: once the loop has ended nothing new is launched, so Wait joins every
  // remaining run. A thread destroyed without being joined would end the process.
  Stop();
  Wait();
}

Result<EntryID> Cron::AddFunc(std::string_view expr, Func fn) {
  auto schedule = Parse(expr);
  VELQOR_RETURN_IF_ERROR(schedule);
  return Schedule(std::move(*schedule), std::move(fn));
}

Result<EntryID> Cron::AddJob(std::string_view expr, std::shared_ptr<Job> job) {
  return AddFunc(expr, [job = std::move(job)] { job->Run(); });
}

EntryID Cron::Schedule(std::shared_ptr<const cron::Schedule> schedule, Func fn) {
  std::unique_lock lk(mu_);
  Slot slot;
  slot.entry.ID = ++next_id_;
  slot.entry.schedule = std::move(schedule);
  slot.entry.job = std::move(fn);
  // Before the start Next stays empty, and ScheduleAllLocked fills it in.
  if (running_) slot.entry.Next = slot.entry.schedule->Next(clock_->Now());
  EntryID id = slot.entry.ID;
  slots_.push_back(std::move(slot));
  // The new entry may be due before the time the loop is sleeping towards.
  WakeLocked(lk);
  return id;
}

std::vector<Entry> Cron::Entries() const {
  std::vector<Entry> out;
  {
    std::lock_guard lk(mu_);
    for (const auto& s : slots_) {
      out.push_back(s.entry);
      out.back().Running = s.running->load();
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    // An empty Next means no further activation and sorts last; entries that compare equal keep
    // the order in which they were added.
    if (a.Next == TimePoint{}) return false;
    if (b.Next == TimePoint{}) return true;
    return a.Next < b.Next;
  });
  return out;
}

Entry Cron::GetEntry(EntryID id) const {
  std::lock_guard lk(mu_);
  for (const auto& s : slots_) {
    if (s.entry.ID != id) continue;
    Entry e = s.entry;
    e.Running = s.running->load();
    return e;
  }
  return Entry{};
}

void Cron::Remove(EntryID id) {
  std::unique_lock lk(mu_);
  // A run already under way goes on, as its thread holds its own copies of the job and of the
  // running flag.
  slots_.remove_if([id](const Slot& s) { return s.entry.ID == id; });
  WakeLocked(lk);
}

// Returns with lk released. The cancel function is copied first and called without the mutex, so
// whatever it triggers may take the mutex itself.
void Cron::WakeLocked(std::unique_lock<std::mutex>& lk) {
  CancelFunc wake = wake_;
  lk.unlock();
  if (wake) wake();
}

void Cron::Start() {
  std::lock_guard lk(mu_);
  if (running_) return;
  running_ = true;
  stopping_ = false;
  ScheduleAllLocked();
  loop_thread_ = std::thread([this] { Loop(); });
}

void Cron::Run() {
  {
    std::lock_guard lk(mu_);
    if (running_) return;
    running_ = true;
    stopping_ = false;
    ScheduleAllLocked();
  }
  Loop();
}

// Ends the loop but does not wait for jobs under way; that is what Wait is for.
void Cron::Stop() {
  std::unique_lock lk(mu_);
  if (!running_) return;
  stopping_ = true;
  // Taken out under the lock, so only one caller joins the thread. Another caller arriving
  // meanwhile finds it empty and waits for running_ below.
  std::thread loop = std::move(loop_thread_);
  WakeLocked(lk);
  if (loop.joinable()) {
    loop.join();
    return;
  }
  // The loop runs on a caller of Run.
  lk.lock();
  loop_cv_.wait(lk, [this] { return !running_; });
}

void Cron::Wait() {
  std::list<RunThread> runs;
  {
    std::lock_guard lk(mu_);
    // Joining happens without the mutex, which the loop may need. Runs launched after the swap are
    // not waited for.
    runs.swap(runs_);
  }
  for (auto& r : runs) r.thread.join();
}

void Cron::ReapLocked(std::vector<std::thread>* finished) {
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (it->done->load()) {
      finished->push_back(std::move(it->thread));
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
}

void Cron::Launch(Slot& slot) {
  // Skip-if-still-running. The skip is not logged: it is the normal outcome for a job that
  // takes longer than its period.
  if (slot.running->exchange(true)) return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([job = slot.entry.job, running = slot.running, done, id = slot.entry.ID] {
    // An exception leaving a thread's function would end the process.
    try {
      job();
    } catch (const std::exception& e) {
      logger::Errorf("cron: job %d failed: %s", id, e.what());
    } catch (...) {
      logger::Errorf("cron: job %d failed", id);
    }
    // Reached after a failure too, or a job that threw once would be skipped from then on.
    running->store(false);
    done->store(true);
  });
  runs_.push_back(RunThread{std::move(t), std::move(done)});
}

// Done as the loop is started, under the same lock, so that an entry added right after Start
// keeps the activation it was given.
void Cron::ScheduleAllLocked() {
  TimePoint now = clock_->Now();
  for (auto& s : slots_) s.entry.Next = s.entry.schedule->Next(now);
}

void Cron::Loop() {
  std::unique_lock lk(mu_);
  TimePoint now = clock_->Now();
  while (!stopping_) {
    std::vector<std::thread> finished;
    ReapLocked(&finished);
    TimePoint until{};
    for (const auto& s : slots_) {
      if (s.entry.Next != TimePoint{} && (until == TimePoint{} || s.entry.Next < until)) {
        until = s.entry.Next;
      }
    }
    // With nothing to run, sleep until an entry is added or the loop is stopped.
    if (until == TimePoint{}) until = now + 24h * 365;
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Published before the lock is released, so a change made between here and the sleep still
    // finds it and the wake-up is not lost.
    wake_ = cancel;
    lk.unlock();
    for (auto& t : finished) t.join();
    clock_->SleepUntil(ctx, until);
    cancel();
    lk.lock();
    wake_ = nullptr;
    // Tested before launching, so a stop that comes while jobs are due starts none of them.
    if (stopping_) break;
    now = clock_->Now();
    for (auto& s : slots_) {
      if (s.entry.Next == TimePoint{} || s.entry.Next > now) continue;
      Launch(s);
      s.entry.Prev = s.entry.Next;
      // Counted from now, not from the missed time, so late activations collapse into one run: a
      // job for each full minute, due at 10:01 and reached at 10:03:20, runs once and is next due
      // at 10:04. Prev records 10:01.
      s.entry.Next = s.entry.schedule->Next(now);
    }
  }
  running_ = false;
  loop_cv_.notify_all();
}

Result<Started<std::shared_ptr<Cron>>> InitCron(std::shared_ptr<Clock> clock) {
  auto cron = std::make_shared<Cron>(std::move(clock));
  cron->Start();
  // The stop function holds the Cron, keeping it alive until that function is dropped.
  return Started<std::shared_ptr<Cron>>{cron, [cron] { cron->Stop(); }};
}

namespace {

std::vector<std::string> SplitBlank(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    // Empty parts are kept, so two spaces in a row add an empty field and change the field count
    // tested in ParseExtended.
    out.emplace_back(s.substr(start, p == std::string_view::npos ? p : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < parts.size(); ++i) {
    if (i) out += ' ';
    out += parts[i];
  }
  return out;
}

// A whole number with an optional sign, as the platform reads integers; false otherwise.
bool Atoi(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Checked before multiplying: v is at most 922337203685477580 here, so ten times it plus 9
    // still fits in 64 bits.
    if (v > (uint64_t{1} << 63) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // The negative side reaches one further, to 2^63.
  if (v > (uint64_t{1} << 63) - (neg ? 0 : 1)) return false;
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

YearFilter ParseYears(std::string_view field) {
  YearFilter f;
  if (field == "*" || field == "?") return f;
  std::vector<int64_t> nums;
  bool range = field.find('-') != std::string_view::npos;
  for (const auto& part : SplitBlank(field, range ? '-' : ',')) {
    int64_t v;
    // Parts that are not numbers are dropped: "2024,x,2026" lists two years. A range that does not
    // yield exactly two numbers leaves the filter as for "*".
    if (Atoi(part, &v)) nums.push_back(v);
  }
  if (range) {
    if (nums.size() == 2) {
      f.kind = YearFilter::Kind::kRange;
      f.from = nums[0];
      f.to = nums[1];
    }
  } else if (!nums.empty()) {
    f.kind = YearFilter::Kind::kList;
    f.years = std::move(nums);
  }
  return f;
}

struct Extended {
  std::shared_ptr<Schedule> schedule;
  YearFilter years;
  bool last_day = false;
};

// For "0 30 1 L * * 2025-2027" the last field becomes the year filter, "L" is noted and turned
// into "*", and Parse is given "0 30 1 * * *".
Result<Extended> ParseExtended(std::string_view expr) {
  Extended ext;
  auto fields = SplitBlank(expr, ' ');
  if (fields.size() >= 4 && fields[3] == "L") {
    fields[3] = "*";
    ext.last_day = true;
  }
  std::string given;
  if (fields.size() == 7) {
    ext.years = ParseYears(fields[6]);
    given = Join(fields, 6);
  } else {
    given = Join(fields, fields.size());
  }
  auto s = Parse(given);
  VELQOR_RETURN_IF_ERROR(s);
  ext.schedule = std::move(*s);
  // The year and last-day limits become part of the schedule, so that its next activation is
  // a day on which the job really runs.
  if (auto* fields6 = dynamic_cast<FieldSchedule*>(ext.schedule.get())) {
    fields6->years = ext.years;
    fields6->last_day = ext.last_day;
  }
  return ext;
}

}  // namespace

Result<std::shared_ptr<Schedule>> ParseExt(std::string_view expr) {
  auto ext = ParseExtended(expr);
  VELQOR_RETURN_IF_ERROR(ext);
  return ext->schedule;
}

// The limits are tested inside the job as well, which also covers a schedule that is not a
// FieldSchedule and so did not receive them.
Result<EntryID> CustomCron::AddFuncExt(std::string_view expr, Func fn) {
  auto ext = ParseExtended(expr);
  VELQOR_RETURN_IF_ERROR(ext);
  // Checked again when the job runs, against the clock at that moment.
  Func job = [clock = cron_->clock(), years = ext->years, last_day = ext->last_day,
              fn = std::move(fn)] {
    TimePoint now = clock->Now();
    timex::Civil c = timex::CivilOf(now);
    if (!years.Allows(c.year)) return;
    if (last_day && c.day != timex::CivilOf(timex::GetLastDayOfMonth(now)).day) return;
    fn();
  };
  return cron_->Schedule(std::move(ext->schedule), std::move(job));
}

std::vector<TimePoint> NextRuns(const Schedule& schedule, TimePoint t, int n) {
  std::vector<TimePoint> out;
  for (int i = 0; i < n; ++i) {
    // Each activation is the starting point for the next. The list is shorter than n when the
    // schedule runs out.
    t = schedule.Next(t);
    if (t == TimePoint{}) break;
    out.push_back(t);
  }
  return out;
}

}  // namespace velqor::service::cron
