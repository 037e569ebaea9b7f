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

/* One warning line on stderr (a line feed is added when missing). */
KEL_API void ke_warn(const char *fmt, ...)
    __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
