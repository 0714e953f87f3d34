// An entry's date and time as the modification time of an extracted file:
// local time as DOS wrote it, and none for a stamp that names no moment;
// alone, and one file after another.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "fat/entry.h"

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

}  // namespace
}  // namespace velmar
