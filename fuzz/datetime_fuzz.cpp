// Fuzz target: date and time texts. The input, terminated, is read as a
// duration, a timestamp, a 12-digit hexadecimal time number, an engine date
// and an engine time; what each reader accepts is written back as text, so
// the formatters meet every value a reader can produce.
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/time/clock.h"
#include "runtime/time/datetext.h"
#include "storage/field/vdb_dates.h"

namespace vorn {
namespace {

void read_and_write_back(const std::string& text) {
  char buf[64];
  const uint32_t seconds = duration_parse(text.c_str());
  (void)duration_format(seconds, buf, sizeof buf);

  const int64_t ms = parse_timestamp(text.data(), text.size());
  DateTimeFields fields{};
  ms_to_fields(ms, &fields);
  (void)time_fields_text(buf, sizeof buf, &fields);
  (void)fields_to_ms(&fields, kJdnOffset);

  const uint64_t number = hex12_to_int48(text.c_str());
  uint8_t six[6];
  (void)hex12_to_bytes(six, text.c_str());
  int48_to_hex12(number, buf, sizeof buf);

  const int32_t jdn = parse_date_text(text.c_str());
  if (jdn > 0) {
    format_date_text(jdn, buf);
    (void)date_day_of_week(jdn);
    (void)date_day_of_year(jdn);
    (void)date_week_of_year(jdn);
  }
  const int32_t time = parse_time_text(text.c_str());
  if (time >= 0) format_time_text(time, buf);
}

}  // namespace
}  // namespace vorn

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::read_and_write_back(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
