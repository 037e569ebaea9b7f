/* A C program that defines string_append, string_appendf and find_month of
 * its own, as an application may by accident. The library must keep using
 * its own functions: the pages it writes and the dates it compares must not
 * change. Usage: interpose.cgi display TEMPLATE | interpose.cgi output */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "cgi/cgi.h"
#include "cgi/date.h"

KELERR *string_append(STRING *str, const char *text) {
  (void)text;
  return string_set(str, "[application string_append]");
}

KELERR *string_appendf(STRING *str, const char *fmt, ...) {
  (void)fmt;
  return string_set(str, "[application string_appendf]");
}

int find_month(const char *mon) {
  (void)mon;
  return 0;
}

int main(int argc, char **argv, char **envp) {
  CGI *cgi = NULL;
  KELERR *err;
  STRING page;
  struct tm when;

  /* later_than reads the month name with the library's find_month. */
  memset(&when, 0, sizeof when);
  when.tm_year = 94;
  when.tm_mon = 10;
  when.tm_mday = 6;
  when.tm_hour = 8;
  when.tm_min = 49;
  when.tm_sec = 37;
  if (!later_than(&when, "Sun, 06 Nov 1994 08:49:37 GMT")) {
    fprintf(stderr, "later_than used the application's find_month\n");
    return 1;
  }

  cgiwrap_init_std(argc, argv, envp);
  err = cgi_init(&cgi, NULL);
  if (!err) err = hdf_set_value(cgi->hdf, "Config.TimeFooter", "0");
  if (!err) err = hdf_set_value(cgi->hdf, "Page.Title", "Tom & Jerry");
  if (!err && argc > 2 && strcmp(argv[1], "display") == 0) {
    err = cgi_display(cgi, argv[2]);
  } else if (!err) {
    string_init(&page);
    err = string_set(&page, "<p>plain page</p>\n");
    if (!err) err = cgi_output(cgi, &page);
    string_clear(&page);
  }
  if (err) {
    kerr_log_error(err);
    kerr_ignore(&err);
    cgi_destroy(&cgi);
    return 1;
  }
  cgi_destroy(&cgi);
  return 0;
}
