// An entry's date and time as the modification time of an extracted file:
// local time as DOS wrote it, and none for a stamp that names no moment;
// alone, and one file after another.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "fat/entry.h"
#include "fat/record_listing.h"

namespace velmar {
namespace {

// The time zone of the process for one test, then back as it was.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

constexpr std::uint16_t date_of(int year, int month, int day) {
  return static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
constexpr std::uint16_t time_of(int hour, int minute, int seconds) {
  return static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (seconds / 2));
}

struct StampRow {
  const char* name;
  std::uint16_t date, time;
  std::optional<std::time_t> moment;  // seconds since 1970 UTC
};

TEST(ModificationTime, ValidAndInvalidStamps) {
  const LocalZone zone("UTC0");
  const StampRow rows[] = {
      {"first_dos_day", date_of(1980, 1, 1), time_of(0, 0, 0), 315532800},
      {"noon_2000", date_of(2000, 1, 1), time_of(12, 0, 0), 946728000},
      {"later_in_that_hour", date_of(2000, 1, 1), time_of(12, 34, 56), 946728000 + 34 * 60 + 56},
      {"last_second", date_of(2000, 12, 31), time_of(23, 59, 58), 978307198},
      {"odd_seconds_are_halved", date_of(2000, 1, 1), time_of(12, 0, 31), 946728030},
      {"leap_day", date_of(2004, 2, 29), time_of(6, 30, 0), 1078036200},
      {"leap_day_2000", date_of(2000, 2, 29), time_of(0, 0, 0), 951782400},
      {"last_dos_year", date_of(2107, 12, 31), time_of(23, 59, 58), 4354819198},
      {"no_date_at_all", 0, 0, std::nullopt},
      {"month_zero", date_of(2000, 0, 1), 0, std::nullopt},
      {"month_thirteen", date_of(2000, 13, 1), 0, std::nullopt},
      {"day_zero", date_of(2000, 1, 0), 0, std::nullopt},
      {"april_31", date_of(2001, 4, 31), 0, std::nullopt},
      {"feb_29_not_leap", date_of(2001, 2, 29), 0, std::nullopt},
      {"feb_29_of_2100", date_of(2100, 2, 29), 0, std::nullopt},
      {"hour_24", date_of(2000, 1, 1), time_of(24, 0, 0), std::nullopt},
      {"minute_60", date_of(2000, 1, 1), time_of(12, 60, 0), std::nullopt},
      {"seconds_60", date_of(2000, 1, 1), 0x001E, std::nullopt},
      {"seconds_62", date_of(2000, 1, 1), 0x001F, std::nullopt},
  };
  // One file after another: the clock gives the same moments.
  StampClock clock;
  for (const StampRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(modification_time_of(row.date, row.time), row.moment);
    EXPECT_EQ(clock.moment_of(row.date, row.time), row.moment);
  }
}

TEST(ModificationTime, ReadAsLocalTimeWithTheZonesSummerRule) {
  // Central European time: one hour ahead in winter, two in summer.
  const LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const StampRow rows[] = {
      {"winter", date_of(2000, 1, 1), time_of(12, 0, 0), 946728000 - 3600},
      {"summer", date_of(2000, 7, 1), time_of(12, 0, 0), 962452800 - 7200},
      {"summer_later_that_hour", date_of(2000, 7, 1), time_of(12, 59, 58), 962452800 - 7200 + 59 * 60 + 58},
      {"winter_again", date_of(2000, 1, 1), time_of(12, 0, 2), 946728000 - 3600 + 2},
  };
  StampClock clock;
  for (const StampRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(modification_time_of(row.date, row.time), row.moment);
    EXPECT_EQ(clock.moment_of(row.date, row.time), row.moment);
  }
}

// The clocks of a thread share the days they find, for the zone they were
// made in: a clock made after the zone changed finds the day anew, while
// one made before keeps the days of its own zone.
TEST(ModificationTime, AClockMadeInAnotherZoneAsksThatZone) {
  const std::uint16_t date = date_of(2000, 7, 1);
  const std::uint16_t time = time_of(12, 0, 0);
  const std::time_t utc_noon = 962452800;
  std::vector<StampClock> in_utc(2);
  {
    const LocalZone zone("UTC0");
    in_utc[0] = StampClock();
    EXPECT_EQ(in_utc[0].moment_of(date, time), utc_noon);
    in_utc[1] = StampClock();
    EXPECT_EQ(in_utc[1].moment_of(date, time), utc_noon);
  }
  const LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  StampClock in_cet;
  EXPECT_EQ(in_cet.moment_of(date, time), utc_noon - 7200);
  EXPECT_EQ(iso_stamp(in_cet, date, time), "2000-07-01T12:00:00+02:00");
  EXPECT_EQ(in_utc[1].moment_of(date, time_of(12, 0, 2)), utc_noon + 2);
}

// Zones whose offset changes off the hour. The two stamps the hourly
// cache of the start of each hour set off by 1,800 and 3,600 s.
TEST(ModificationTime, StampsAfterAChangeOffTheHour) {
  const struct {
    const char* zone;
    StampRow row;
  } cases[] = {
      // Lord Howe goes from +10:30 to +11 at 02:00, straight to 02:30.
      {"Australia/Lord_Howe", {"lord_howe_0245", date_of(2021, 10, 3), time_of(2, 45, 0), 1633189500}},
      // Eastern time changing at 02:30 local: 02:30 EST is 03:30 EDT.
      {"EST5EDT,M3.2.0/2:30,M11.1.0/2:30", {"est_0340", date_of(2021, 3, 14), time_of(3, 40, 0), 1615707600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row.name);
    const LocalZone zone(c.zone);
    StampClock clock;
    EXPECT_EQ(clock.moment_of(c.row.date, c.row.time), c.row.moment);
    EXPECT_EQ(modification_time_of(c.row.date, c.row.time), c.row.moment);
  }
}

// What mktime gives for the stamp's local time in the zone of the run.
std::optional<std::time_t> mktime_of(int year, int month, int day, int hour, int minute, int seconds) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = seconds;
  local.tm_isdst = -1;
  const std::time_t moment = std::mktime(&local);
  if (moment == static_cast<std::time_t>(-1)) return std::nullopt;
  return moment;
}

struct ZoneDays {
  const char* name;
  const char* zone;
  // Days (year, month, day) around which the offset changes, or plain
  // days of a zone that keeps one offset.
  std::vector<std::array<int, 3>> days;
};

// Every minute of the days around each change, the day before and after
// included, gets exactly what mktime gives, and its ISO 8601 text exactly
// what localtime gives for that moment: visited in order, and again in a
// scattered order that leaves no day's stamps together.
TEST(ModificationTime, EveryStampAsMktimeGivesIt) {
  const ZoneDays zones[] = {
      {"whole_hour_rule", "CET-1CEST,M3.5.0,M10.5.0/3", {{2021, 3, 28}, {2021, 10, 31}}},
      {"whole_hour_zone", "America/New_York", {{2021, 3, 14}, {2021, 11, 7}}},
      {"half_hour_offset", "Asia/Kolkata", {{2021, 6, 1}}},
      {"half_hour_offset_with_summer", "Australia/Adelaide", {{2021, 4, 4}, {2021, 10, 3}}},
      {"forty_five_minutes", "Australia/Eucla", {{2021, 6, 1}}},
      {"forty_five_minutes_changed_at_a_quarter", "Asia/Kathmandu", {{1986, 1, 1}}},
      {"changes_at_forty_five", "Pacific/Chatham", {{2021, 4, 4}, {2021, 9, 26}}},
      {"half_hour_change_at_the_hour", "Australia/Lord_Howe", {{2021, 4, 4}, {2021, 10, 3}}},
      {"changes_at_half_past", "EST5EDT,M3.2.0/2:30,M11.1.0/2:30", {{2021, 3, 14}, {2021, 11, 7}}},
      {"west_of_greenwich", "America/Los_Angeles", {{2021, 6, 1}}},
      {"offset_of_minutes_and_seconds", "<+0130>-1:30:15", {{2021, 6, 1}}},
      {"leap_seconds_counted", "right/UTC", {{2016, 12, 31}}},
  };
  for (const ZoneDays& z : zones) {
    SCOPED_TRACE(z.name);
    const LocalZone zone(z.zone);
    struct Stamp {
      std::uint16_t date, time;
      int year, month, day, hour, minute, seconds;
    };
    std::vector<Stamp> stamps;
    for (const auto& [middle_year, middle_month, middle_day] : z.days) {
      const std::chrono::sys_days middle{std::chrono::year{middle_year} / middle_month / middle_day};
      for (int offset = -1; offset <= 1; ++offset) {
        const std::chrono::year_month_day date{middle + std::chrono::days{offset}};
        const int year = static_cast<int>(date.year());
        const int month = static_cast<int>(static_cast<unsigned>(date.month()));
        const int day = static_cast<int>(static_cast<unsigned>(date.day()));
        for (int minute_of_day = 0; minute_of_day < 24 * 60; ++minute_of_day) {
          const int hour = minute_of_day / 60;
          const int minute = minute_of_day % 60;
          const int seconds = (minute_of_day % 30) * 2;
          stamps.push_back(
              {date_of(year, month, day), time_of(hour, minute, seconds), year, month, day, hour, minute, seconds});
        }
      }
    }
    const auto check = [&](const Stamp& s, StampClock& clock) {
      const std::optional<std::time_t> got = clock.moment_of(s.date, s.time);
      const std::optional<std::time_t> expected = mktime_of(s.year, s.month, s.day, s.hour, s.minute, s.seconds);
      if (got != expected || modification_time_of(s.date, s.time) != expected) {
        ADD_FAILURE() << s.year << "-" << s.month << "-" << s.day << " " << s.hour << ":" << s.minute << ":"
                      << s.seconds << " is " << (got ? *got : -1) << ", mktime gives " << (expected ? *expected : -1);
        return false;
      }
      const std::optional<std::string> text = iso_stamp(clock, s.date, s.time);
      if (text != iso_stamp(s.date, s.time)) {
        ADD_FAILURE() << s.year << "-" << s.month << "-" << s.day << " " << s.hour << ":" << s.minute << ":"
                      << s.seconds << " reads " << text.value_or("none") << ", localtime gives "
                      << iso_stamp(s.date, s.time).value_or("none");
        return false;
      }
      return true;
    };
    StampClock in_order;
    for (const Stamp& s : stamps) {
      if (!check(s, in_order)) break;
    }
    StampClock scattered;
    const std::size_t n = stamps.size();
    for (std::size_t k = 0; k < n; ++k) {
      if (!check(stamps[(k * 7919) % n], scattered)) break;
    }
  }
}

}  // namespace
}  // namespace velmar
