/* A whole GET request as a page of this library serves it: the request
 * (its query string of ten pairs) read by cgi_init, a hundred rows added
 * to the tree, the template PAGE_TEMPLATE rendered and sent gzip-compressed
 * when the client accepts it. Started by a FastCGI server (a listening
 * socket on standard input), the same program serves the page request
 * after request through fcgi_serve.
 *
 * The rows are added the way a page that cares about its cost would add
 * them: each value set below its row's node with a fixed name, instead of
 * a full path formatted with snprintf for every value (which cost this
 * program more than the tree itself). */
#include <stdio.h>
#include <stdlib.h>

#include "cgi/cgi.h"
#include "cgi/fcgi.h"

static KELERR *page(CGI *cgi, void *tpl) {
  HDF *rows = NULL;
  char value[64];
  KELERR *err = hdf_set_value(cgi->hdf, "Page.Title", "Items & prices");
  if (!err) err = hdf_set_value(cgi->hdf, "Page.Rows", "");
  if (!err) rows = hdf_get_obj(cgi->hdf, "Page.Rows");
  for (int i = 0; !err && i < 100; i++) {
    char name[16];
    HDF *row;
    snprintf(name, sizeof name, "%d", i);
    snprintf(value, sizeof value, "item <%d>", i);
    err = hdf_set_value(rows, name, "");
    row = hdf_get_obj(rows, name);
    if (!err) err = hdf_set_value(row, "Name", value);
    snprintf(value, sizeof value, "id %d/%d", i, i * 7);
    if (!err) err = hdf_set_value(row, "Id", value);
    snprintf(value, sizeof value, "%d.%02d EUR", i * 3, i % 100);
    if (!err) err = hdf_set_value(row, "Value", value);
  }
  if (!err) err = cgi_display(cgi, tpl);
  return err;
}

int main(int argc, char **argv, char **envp) {
  HDF *hdf = NULL;
  CGI *cgi = NULL;
  KELERR *err;
  char *tpl = getenv("PAGE_TEMPLATE");

  cgiwrap_init_std(argc, argv, envp);
  err = hdf_init(&hdf);
  if (!err) err = hdf_set_value(hdf, "Config.CompressionEnabled", "1");
  if (!err && fcgi_is_fastcgi()) {
    err = fcgi_serve(hdf, page, tpl);
    hdf_destroy(&hdf);
  } else {
    if (!err) err = cgi_init(&cgi, hdf);
    if (!err) err = page(cgi, tpl);
    cgi_destroy(&cgi);
  }
  if (err) {
    kerr_log_error(err);
    kerr_ignore(&err);
    return 1;
  }
  return 0;
}
