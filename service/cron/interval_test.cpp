/*
 * Checks which instants interval schedules produce for a fixed filing time, and which arguments
 * they refuse with which text. Expected times are built with the same timex::Date the schedules
 * use, in whatever zone is local, so no zone has to be set. Each table case is asked twice: for
 * its first three activations, and again from a point far beyond them.
 */
#include "service/cron/interval.h"

#include "service/cron/cron.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/util/timex/timex.h"

namespace velqor::service::cron {
namespace {

namespace timex = util::timex;
using testing::ElementsAre;

TimePoint L(int64_t y, int m, int d, int h = 0, int mi = 0, int s = 0) { return timex::Date(y, m, d, h, mi, s); }

TEST(IntervalSchedule, CountsFromTheFirstMatchingInstantAfterFiling) {
  // 2026-03-04 is a Wednesday.
  TimePoint filed = L(2026, 3, 4, 11, 0, 0);
  struct Case {
    std::string name;
    Result<std::shared_ptr<IntervalSchedule>> s;
    std::vector<TimePoint> want;
  };
  std::vector<Case> cases;
  // 10:30 has passed by 11:00 on the 4th, so counting starts on the 5th and takes every other day
  // from there.
  cases.push_back({"every 2 days, today's time passed", IntervalSchedule::Days(2, "10:30:00", filed),
                   {L(2026, 3, 5, 10, 30), L(2026, 3, 7, 10, 30), L(2026, 3, 9, 10, 30)}});
  cases.push_back({"every day, later today", IntervalSchedule::Days(1, "23:00", filed),
                   {L(2026, 3, 4, 23), L(2026, 3, 5, 23), L(2026, 3, 6, 23)}});
  cases.push_back({"every 3 weeks on Sunday", IntervalSchedule::Weeks(3, 0, "08:00:00", filed),
                   {L(2026, 3, 8, 8), L(2026, 3, 29, 8), L(2026, 4, 19, 8)}});
  cases.push_back({"weekly on today's weekday, time passed", IntervalSchedule::Weeks(1, 3, "10:00:00", filed),
                   {L(2026, 3, 11, 10), L(2026, 3, 18, 10), L(2026, 3, 25, 10)}});
  // The 2nd of March is over, so April is the first month; five months on is September, five more
  // is February of the next year.
  cases.push_back({"every 5 months on the 2nd, across the year", IntervalSchedule::Months(5, 2, "00:00:01", filed),
                   {L(2026, 4, 2, 0, 0, 1), L(2026, 9, 2, 0, 0, 1), L(2027, 2, 2, 0, 0, 1)}});
  cases.push_back({"monthly, this month's day still ahead", IntervalSchedule::Months(1, 28, "12:00:00", filed),
                   {L(2026, 3, 28, 12), L(2026, 4, 28, 12), L(2026, 5, 28, 12)}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.s.ok()) << c.s.error().Text();
    EXPECT_EQ(NextRuns(**c.s, filed, 3), c.want);
    // A scheduler that asks again long after: the next one of the same sequence.
    TimePoint later = c.want[2] + std::chrono::hours(24 * 400);
    TimePoint got = (*c.s)->Next(later);
    EXPECT_GT(got, later);
    EXPECT_EQ(timex::CivilOf(got).hour, timex::CivilOf(c.want[0]).hour);
    bool on_sequence = false;
    // Compares got with the activations counted from the anchor, which would expose a Next that
    // starts counting afresh from the time asked. The daily case needs the highest k, about 403,
    // well under the limit of 2000.
    for (int64_t k = 0; k < 2000 && !on_sequence; ++k) on_sequence = (*c.s)->At(k) == got;
    EXPECT_TRUE(on_sequence);
    // Asked one second before an activation, Next must not pass over it.
    EXPECT_LE((*c.s)->Next(got - std::chrono::seconds(1)), got);
  }
}

TEST(IntervalSchedule, RefusesWhatItCannotUse) {
  TimePoint now = L(2026, 1, 1);
  // Well formed but out of range; the next one has seven characters, which fits neither accepted
  // length.
  EXPECT_EQ(IntervalSchedule::Days(1, "25:00:00", now).error().Text(), "invalid time of day: 25:00:00");
  EXPECT_EQ(IntervalSchedule::Days(1, "10:30:0", now).error().Text(), "invalid time of day: 10:30:0");
  EXPECT_EQ(IntervalSchedule::Weeks(1, 0, "", now).error().Text(), "invalid time of day: ");
  EXPECT_EQ(IntervalSchedule::Days(0, "10:00:00", now).error().Text(), "the interval must be at least 1: 0");
  // Day 29 is refused because February often lacks it.
  EXPECT_FALSE(IntervalSchedule::Months(1, 29, "10:00:00", now).ok());
}

}  // namespace
}  // namespace velqor::service::cron
