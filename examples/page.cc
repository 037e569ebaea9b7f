// page.cgi: a page from a template that shares a header and a footer.
//
// The program adds its own data to the request's tree and hands
// cgi_display a template; the template shows the query values as the
// request gave them, and the engine escapes each one for the place where
// it lands (element text, attribute, URL, script; docs/templates.md).
// Run from the directory that holds templates/ (a CGI program's own
// directory, as web servers start them; for FastCGI, spawn-fcgi -d DIR).
// The same binary answers as CGI or as FastCGI (cgi/fcgi.h).
#include <stdio.h>

#include "cgi/cgi.h"
#include "cgi/fcgi.h"

namespace {

KELERR *page(CGI *cgi, void *) {
  KELERR *err = cgi_parse(cgi);
  if (!err) err = hdf_set_value(cgi->hdf, "Page.Title", "Your query");
  if (!err) err = cgi_display(cgi, "templates/page.tpl");
  if (err) {
    // The trace to the log, a page without it to the visitor.
    cgi_error_response(cgi, err);
    kerr_ignore(&err);
  }
  return nullptr;
}

}  // namespace

int main(int argc, char **argv, char **envp) {
  cgiwrap_init_std(argc, argv, envp);
  KELERR *err = fcgi_serve(nullptr, page, nullptr);
  if (err) {
    kerr_log_error(err);
    kerr_ignore(&err);
    return 1;
  }
  return 0;
}
