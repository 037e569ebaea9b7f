/* hello.cgi: the smallest complete kelcgi program. It reads the request
 * and renders hello.tpl (found in the working directory, which web servers
 * set to the program's own directory) against the request's tree:
 * hello.cgi?name=Ada greets Ada. Any error becomes the library's 500 page
 * and a line in the server's error log. */
#include "cgi/cgi.h"

int main(int argc, char **argv, char **envp) {
  CGI *cgi = NULL;
  cgiwrap_init_std(argc, argv, envp);
  KELERR *err = cgi_init(&cgi, NULL);
  if (!err) err = cgi_parse(cgi);
  if (!err) err = cgi_display(cgi, "hello.tpl");
  if (err) {
    kerr_log_error(err);
    cgi_kel_error(cgi, err);
    kerr_ignore(&err);
  }
  cgi_destroy(&cgi);
  return 0;
}
