// Clock, time zones and warnings.
#include "util/ktime.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "util/kalloc.h"
#include "util/kstring.h"

double ke_timef(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

void kel_time_expand(time_t t, const char *zone, struct tm *out) {
  if (!zone || !*zone) {
    localtime_r(&t, out);
    return;
  }
  // The C library reads the zone from TZ only; switch it for the call and
  // put the caller's setting back.
  const char *old = getenv("TZ");
  char *saved = old ? kel_strdup(old) : nullptr;
  if ((old && !saved) || setenv("TZ", zone, 1) != 0) {
    free(saved);
    localtime_r(&t, out);
    return;
  }
  tzset();
  localtime_r(&t, out);
  if (saved)
    setenv("TZ", saved, 1);
  else
    unsetenv("TZ");
  tzset();
  free(saved);
}

long kel_tz_offset(const struct tm *ttm) { return ttm->tm_gmtoff; }

void ke_warn(const char *fmt, ...) {
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  char *big = nullptr;
  if (n >= static_cast<int>(sizeof small)) big = vsprintf_alloc(fmt, copy);
  va_end(copy);
  // Out of memory for a long warning: the shortened text still goes out.
  const char *text = big ? big : n < 0 ? fmt : small;
  size_t len = strlen(text);
  fputs(text, stderr);
  if (len == 0 || text[len - 1] != '\n') fputc('\n', stderr);
  fflush(stderr);
  free(big);
}
