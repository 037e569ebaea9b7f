// Fuzz target for the date functions: the first six bytes make a broken-
// down time, the rest is a date as a client sends it in If-Modified-Since,
// compared with later_than; its first three bytes also go to find_month,
// and the time is exported into a tree.
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "cgi/cgi.h"
#include "cgi/date.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 6) return 0;
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  tm.tm_year = 70 + data[0] % 130;
  tm.tm_mon = data[1] % 12;
  tm.tm_mday = 1 + data[2] % 31;
  tm.tm_hour = data[3] % 24;
  tm.tm_min = data[4] % 60;
  tm.tm_sec = data[5] % 61;
  std::string date(reinterpret_cast<const char *>(data) + 6, size - 6);
  later_than(&tm, date.c_str());
  find_month(date.substr(0, 3).c_str());
  HDF *hdf = nullptr;
  if (!hdf_init(&hdf)) {
    KELERR *err = export_date_tm(hdf, "Date", &tm);
    kerr_ignore(&err);
    hdf_destroy(&hdf);
  }
  return 0;
}
