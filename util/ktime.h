/* Clock, time zones and warnings. */
#ifndef KEL_UTIL_KTIME_H
#define KEL_UTIL_KTIME_H

#include <time.h>

#include "kel_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Current time in seconds since the epoch, with fractions. */
KEL_API double ke_timef(void);

/* Breaks t down in the zone named as the TZ variable accepts it ("UTC",
 * "Europe/Paris", "IST-5:30"); null or empty means the process's local
 * zone. The process's TZ setting is left as it was. */
KEL_API void kel_time_expand(time_t t, const char *zone, struct tm *out);

/* Offset of the zone ttm was expanded in, in seconds east of UTC. */
KEL_API long kel_tz_offset(const struct tm *ttm);

/* One warning line on stderr (a line feed is added when missing). Control
 * bytes and backslashes in the text are written as escapes ("\n", "\r",
 * "\t", "\xHH", "\\"), so that text from a request cannot end the line or
 * forge the next one. After the limit of ke_warn_reset the warnings are only
 * counted. */
KEL_API void ke_warn(const char *fmt, ...)
    __attribute__((format(printf, 1, 2)));

/* How many warnings ke_warn writes until the first ke_warn_reset. */
#define KE_WARN_DEFAULT_LIMIT 10

/* Ends one run of warnings and begins the next (cgi_init and cgi_destroy
 * call it, once per request): if warnings were left out since the last
 * reset, writes one line saying how many; then allows limit more lines
 * (negative: no limit). What was left out when the process ends without a
 * reset is reported at exit. */
KEL_API void ke_warn_reset(int limit);

#ifdef __cplusplus
}
#endif

#endif
