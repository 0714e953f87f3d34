// Entry stamps and their moments.
#include "fat/stamp.h"

#include <cstdlib>
#include <string>

namespace velmar {

EntryStamp decode_stamp(std::uint16_t date, std::uint16_t time) {
  return EntryStamp{
      .year = (date >> 9) + 1980,
      .month = (date >> 5) & 0x0F,
      .day = date & 0x1F,
      .hour = time >> 11,
      .minute = (time >> 5) & 0x3F,
      .seconds = (time & 0x1F) * 2,
  };
}

namespace {

bool is_leap_year(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// The moment of a local time on the stamp's day, as mktime gives it; hour
// may lie outside 0 to 23 (mktime carries it into the day before or after).
std::optional<std::time_t> local_moment(const EntryStamp& stamp, int hour, int minute, int seconds) {
  std::tm local{};
  local.tm_year = stamp.year - 1900;
  local.tm_mon = stamp.month - 1;
  local.tm_mday = stamp.day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = seconds;
  // DOS kept no zone and no daylight flag: the host's rules for that
  // local moment decide, as they do for mtools.
  local.tm_isdst = -1;
  const std::time_t moment = std::mktime(&local);
  if (moment == static_cast<std::time_t>(-1)) return std::nullopt;
  return moment;
}

std::optional<std::time_t> own_moment(const EntryStamp& stamp) {
  return local_moment(stamp, stamp.hour, stamp.minute, stamp.seconds);
}

// The margin around a day in which its offset must hold too: larger than
// any change of a zone's offset that makes local times repeat, so that no
// local time of the day stands for a second moment.
constexpr int kMarginHours = 4;

}  // namespace

bool names_a_moment(const EntryStamp& stamp) {
  if (stamp.month < 1 || stamp.month > 12 || stamp.day < 1 || stamp.day > days_in_month(stamp.year, stamp.month)) {
    return false;
  }
  return stamp.hour <= 23 && stamp.minute <= 59 && stamp.seconds <= 58;
}

std::optional<std::time_t> modification_time_of(std::uint16_t date, std::uint16_t time) {
  const EntryStamp stamp = decode_stamp(date, time);
  if (!names_a_moment(stamp)) return std::nullopt;
  return own_moment(stamp);
}

StampClock::StampClock() : days_(thread_days()) {}

std::shared_ptr<StampClock::Days> StampClock::thread_days() {
  struct ZoneDays {
    std::optional<std::string> zone;
    std::shared_ptr<Days> days;
  };
  thread_local ZoneDays known;
  const char* const zone = std::getenv("TZ");
  const bool same = zone == nullptr ? !known.zone : known.zone && *known.zone == zone;
  if (!known.days || !same) {
    known.zone = zone == nullptr ? std::nullopt : std::optional<std::string>(zone);
    known.days = std::make_shared<Days>();
  }
  return known.days;
}

const StampClock::Day& StampClock::day(std::uint16_t date, const EntryStamp& stamp) {
  if (last_day_ != nullptr && date == last_date_) return *last_day_;
  auto [at, is_new] = days_->try_emplace(date);
  if (is_new) {
    // The offset holds over the whole span when its two ends lie exactly
    // as far apart as their local times: a change inside it, either way,
    // moves one end.
    const std::optional<std::time_t> before = local_moment(stamp, -kMarginHours, 0, 0);
    const std::optional<std::time_t> after = local_moment(stamp, 24 + kMarginHours, 0, 0);
    if (before && after && *after - *before == (24 + 2 * kMarginHours) * 3600) {
      const std::time_t midnight = *before + kMarginHours * 3600;
      std::tm local{};
      std::optional<long> offset;
      if (localtime_r(&midnight, &local) != nullptr) offset = local.tm_gmtoff;
      at->second = DayRule{midnight, offset};
    }
  }
  last_date_ = date;
  last_day_ = &at->second;
  return at->second;
}

std::optional<std::time_t> StampClock::moment_of(std::uint16_t date, std::uint16_t time) {
  const EntryStamp stamp = decode_stamp(date, time);
  if (!names_a_moment(stamp)) return std::nullopt;
  const Day& midnight = day(date, stamp);
  if (!midnight) return own_moment(stamp);
  return midnight->midnight + stamp.hour * 3600 + stamp.minute * 60 + stamp.seconds;
}

std::optional<long> StampClock::day_offset(std::uint16_t date, std::uint16_t time) {
  const EntryStamp stamp = decode_stamp(date, time);
  if (!names_a_moment(stamp)) return std::nullopt;
  const Day& rule = day(date, stamp);
  if (!rule) return std::nullopt;
  return rule->offset;
}

}  // namespace velmar
