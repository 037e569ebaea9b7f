/* Answers every request with "413 Payload Too Large" before reading
 * anything of its body, as a program that refuses an upload by its
 * announced size does; the query parameter "drain" (when given) becomes
 * Config.Upload.DrainLimit. Runs as plain CGI or as a FastCGI responder
 * (fcgi_serve). Built by tests/early_answer_test.sh. */
#include <stdlib.h>

#include "cgi/cgi.h"
#include "cgi/fcgi.h"

static KELERR *refuse(CGI *cgi, void *data) {
  const char *drain = hdf_get_value(cgi->hdf, "Query.drain", NULL);
  KELERR *err = NULL;
  STRING page;
  (void)data;
  string_init(&page);
  if (drain) err = hdf_set_int_value(cgi->hdf, "Config.Upload.DrainLimit", atoi(drain));
  if (!err) err = hdf_set_value(cgi->hdf, "cgiout.Status", "413 Payload Too Large");
  if (!err) err = hdf_set_value(cgi->hdf, "cgiout.ContentType", "text/plain");
  if (!err) err = string_append(&page, "refused early\n");
  if (!err) err = cgi_output(cgi, &page);
  string_clear(&page);
  return err;
}

int main(int argc, char **argv, char **envp) {
  KELERR *err;
  cgiwrap_init_std(argc, argv, envp);
  err = fcgi_serve(NULL, refuse, NULL);
  if (err) {
    kerr_log_error(err);
    kerr_ignore(&err);
    return 1;
  }
  return 0;
}
