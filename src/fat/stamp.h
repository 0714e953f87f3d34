// The date and time fields of a directory entry: taken apart, and turned
// into the moment they stand for, read as local time as DOS wrote it.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <unordered_map>

namespace velmar {

// The two fields taken apart; no value is range-tested.
struct EntryStamp {
  int year, month, day, hour, minute, seconds;
};
EntryStamp decode_stamp(std::uint16_t date, std::uint16_t time);

// True when the fields name a moment: month 1 to 12, a day of that month,
// hour up to 23, minute up to 59, seconds up to 58.
bool names_a_moment(const EntryStamp& stamp);

// The moment the fields stand for, exactly as mktime gives it for that
// local time in the zone of the run; none when they name no moment.
std::optional<std::time_t> modification_time_of(std::uint16_t date, std::uint16_t time);

// modification_time_of for one file after another, with few questions to
// the zone's rules (mktime reads the zone anew on every call: a look-up of
// the host's zone file per extracted file). A day whose zone offset holds
// from four hours before it to four hours after it is asked about twice,
// once: every stamp of it is then its midnight plus the time of day. A day
// on which the offset changes (on the hour, at :30 or :45, either way) has
// each of its stamps asked about on its own.
class StampClock {
 public:
  StampClock();

  std::optional<std::time_t> moment_of(std::uint16_t date, std::uint16_t time);

  // The offset from UTC (seconds east, as localtime gives it) that holds
  // all through the stamp's day, where one does: each stamp of that day is
  // then its own fields at that offset, with no look-up of the zone (whose
  // lock the threads of a catalogue would otherwise queue on). None on a
  // day whose offset changes, and for fields that name no moment.
  std::optional<long> day_offset(std::uint16_t date, std::uint16_t time);

 private:
  // What the zone does on one day, when one offset holds all day: the
  // moment of its midnight, and the offset as localtime gives it.
  struct DayRule {
    std::time_t midnight;
    std::optional<long> offset;
  };
  // None when each stamp of the day must be asked about.
  using Day = std::optional<DayRule>;
  using Days = std::unordered_map<std::uint16_t, Day>;
  const Day& day(std::uint16_t date, const EntryStamp& stamp);
  // The days this thread's clocks have found in the zone TZ names now:
  // each clock (one a volume) starts from them, so that a catalogue's
  // threads ask the zone about a day once each rather than once an image
  // (the zone's look-ups all queue on one lock). A new zone starts anew;
  // the clocks of the one before keep its days.
  static std::shared_ptr<Days> thread_days();

  std::shared_ptr<Days> days_;
  std::uint16_t last_date_ = 0;
  const Day* last_day_ = nullptr;
};

}  // namespace velmar
