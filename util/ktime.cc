// Clock, time zones and warnings.
#include "util/ktime.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "util/kalloc.h"
#include "util/kels_internal.h"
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

namespace {

// The warnings of the current request: how many more may be written, and
// how many were left out since the last ke_warn_reset.
int warn_room = KE_WARN_DEFAULT_LIMIT;
bool warn_unlimited = false;
long warn_left_out = 0;

void write_left_out() {
  if (warn_left_out > 0) {
    fprintf(stderr, "%ld more warning%s left out\n", warn_left_out,
            warn_left_out == 1 ? "" : "s");
    fflush(stderr);
  }
  warn_left_out = 0;
}

}  // namespace

void ke_warn_reset(int limit) {
  write_left_out();
  warn_unlimited = limit < 0;
  warn_room = limit < 0 ? 0 : limit;
}

void ke_warn(const char *fmt, ...) {
  if (!warn_unlimited) {
    if (warn_room <= 0) {
      // The count of what was left out is written by the next reset, or
      // when the process ends without one.
      static bool at_exit = atexit(write_left_out) == 0;
      (void)at_exit;
      warn_left_out++;
      return;
    }
    warn_room--;
  }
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
  // One line feed that ends the text is the line's own end.
  if (len > 0 && text[len - 1] == '\n') len--;
  kel_util::write_escaped_stderr(std::string_view(text, len));
  fputc('\n', stderr);
  fflush(stderr);
  free(big);
}
