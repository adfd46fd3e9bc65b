// Prints the next five runs of two schedules, from now or from a local time given as
// "2006-01-02 15:04:05".
//   crondemo ["2024-05-15 10:20:30"]
#include <cstdio>

#include "service/cron/cron.h"
#include "service/util/timex/timex.h"

namespace cron = velqor::service::cron;
namespace tx = velqor::service::util::timex;  // "timex" alone names a C library struct

int main(int argc, char** argv) {
  tx::TimePoint from = velqor::Clock::Real()->Now();
  if (argc > 1) {
    // The layout is worked out from the argument's own text, and the time is then read in the
    // machine's local zone.
    auto t = tx::ConvertStringToTime(tx::FormatTimeFormat(argv[1]), argv[1],
                                        tx::Zone::Local());
    if (!t.ok()) {
      std::fprintf(stderr, "crondemo: %s\n", t.error().Text().c_str());
      // Exit code 2 means an unreadable start time; 1, further down, means a schedule that does
      // not parse.
      return 2;
    }
    from = *t;
  }
  std::printf("from %s\n", tx::Format(from, "2006-01-02 15:04:05Z07:00").c_str());
  for (const char* expr : {"*/2 * * * * *", "0 0 8 L * ? 2025"}) {
    auto schedule = cron::ParseExt(expr);
    if (!schedule.ok()) {
      std::fprintf(stderr, "crondemo: %s\n", schedule.error().Text().c_str());
      return 1;
    }
    std::printf("%s\n", expr);
    auto runs = cron::NextRuns(**schedule, from, 5);
    // A schedule can run dry: the second one is limited to 2025, so from 2025-11-15 it has two
    // runs left, the last days of November and December at 08:00, and from 2026 none.
    if (runs.empty()) std::printf("  (no further runs)\n");
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    for (auto t : runs) {
      std::printf("  %s %s\n", tx::Format(t, "2006-01-02 15:04:05Z07:00").c_str(),
                  kDays[tx::CivilOf(t).weekday]);
    }
  }
  return 0;
}
