/* A CGI program in plain C: the public headers and the C ABI must serve a
 * C compiler. Prints what the library made of the request. */
#include <stdio.h>
#include <stdlib.h>

#include "cgi/cgi.h"
#include "cgi/fcgi.h"

int main(int argc, char **argv, char **envp) {
  CGI *cgi = NULL;
  KELERR *err;
  STRING dump;

  cgiwrap_init_std(argc, argv, envp);
  err = cgi_init(&cgi, NULL);
  if (err) {
    kerr_log_error(err);
    kerr_ignore(&err);
    return 1;
  }
  printf("method=%s\n", hdf_get_value(cgi->hdf, "CGI.RequestMethod", "?"));
  printf("a=%s\n", hdf_get_value(cgi->hdf, "Query.a", "?"));
  printf("a.1=%s\n", hdf_get_value(cgi->hdf, "Query.a.1", "?"));
  printf("cookie.s=%s\n", hdf_get_value(cgi->hdf, "Cookie.s", "?"));

  string_init(&dump);
  err = hdf_dump_str(cgi->hdf, "", 0, &dump);
  if (err == NULL && dump.buf) fputs(dump.buf, stdout);
  string_clear(&dump);
  kerr_ignore(&err);

  {
    CGI_COOKIE_ATTRS attrs = {0};
    attrs.max_age = 3600;
    attrs.http_only = 1;
    attrs.same_site = CGI_SAMESITE_LAX;
    err = cgi_cookie_set_attrs(cgi, "sid", "x1", &attrs);
    if (err) kerr_log_error(err);
    kerr_ignore(&err);
  }

  err = kerr_raisef("main", "request.c", __LINE__, KERR_IO, "from C %d", 42);
  err = kerr_passf("main", "request.c", __LINE__, err);
  if (kerr_match(err, KERR_IO)) printf("error matched\n");
  kerr_ignore(&err);
  cgi_destroy(&cgi);
  return cgi == NULL ? 0 : 1;
}
