/* hello.cgi: the smallest complete kelcgi program. It reads the request
 * and renders hello.tpl (found in the working directory, which web servers
 * set to the program's own directory) against the request's tree:
 * hello.cgi?name=Ada greets Ada. Any error goes to the server's error log
 * with its trace, and the visitor gets the library's short error page. */
#include "cgi/cgi.h"

int main(int argc, char **argv, char **envp) {
  CGI *cgi = NULL;
  cgiwrap_init_std(argc, argv, envp);
  KELERR *err = cgi_init(&cgi, NULL);
  if (!err) err = cgi_parse(cgi);
  if (!err) err = cgi_display(cgi, "hello.tpl");
  if (err) {
    cgi_error_response(cgi, err);
    kerr_ignore(&err);
  }
  cgi_destroy(&cgi);
  return 0;
}
