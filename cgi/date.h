/* Dates for templates: export of one point in time into the tree as
 * ready-formatted fields, and comparison of an HTTP date (such as an
 * If-Modified-Since header) with a broken-down time. */
#ifndef KEL_CGI_DATE_H
#define KEL_CGI_DATE_H

#include <time.h>

#include "util/kel_util.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes below the node prefix of data (created, with an empty value, when
 * missing), in this order: "sec", "min", "24hour" (each "%02d"), "hour"
 * (12-hour clock, 12 for hours 0 and 12), "am" (1 before noon), "mday",
 * "mon" (1 to 12), "year" (e.g. 2005), "2yr" ("%02d" of the year mod 100),
 * "wday" (Sunday 0) and "tzoffset" ("+HHMM" or "-HHMM", from
 * kel_tz_offset). The first failing write stops it; its error is passed on
 * and the fields written before stay. */
KEL_API KELERR *export_date_tm(HDF *data, const char *prefix, struct tm *ttm);

/* Breaks tt down in the named zone (kel_time_expand: null or empty means
 * local time) and exports it with export_date_tm. */
KEL_API KELERR *export_date_time_t(HDF *data, const char *prefix,
                                   const char *zone, time_t tt);

/* 0 to 11 for "Jan" to "Dec" (exactly, case matters), else -1. */
KEL_API int find_month(const char *mon);

/* 1 when date, in one of the three forms of RFC 2616 section 3.3.1
 * ("Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
 * "Sun Nov  6 08:49:37 1994"), is the same moment as tm or later; 0 when it
 * is earlier or holds no space. The zone is not read: give tm in the zone of
 * the date (GMT for HTTP). Fields that cannot be read count as 0 (the
 * month as -1), which makes such a date earlier than any real time. Two-
 * digit years are 2000 to 2069 for 00 to 69 and 1970 to 1999 otherwise. */
KEL_API int later_than(struct tm *tm, const char *date);

#ifdef __cplusplus
}
#endif

#endif
