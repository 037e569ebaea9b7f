/* A JSON request body read by this library as a CGI program would read
 * it: cgi_register_json, cgi_parse, then a walk of the tree. Prints the
 * summary every JSON peer of bench/peers/json_bench.py prints:
 *
 *   json VALUES STRINGS STRING_BYTES
 *
 * (every value, containers included; the strings among them; the UTF-8
 * bytes of those strings). */
#include <stdio.h>
#include <string.h>

#include "cgi/cgi.h"
#include "cgi/json.h"

struct counts {
  long values, strings, string_bytes;
};

static void walk(HDF *node, struct counts *c) {
  c->values++;
  if (cgi_json_node_kind(node) == CGI_JSON_STRING) {
    c->strings++;
    c->string_bytes += (long)strlen(hdf_obj_value(node));
    return;
  }
  for (HDF *child = hdf_obj_child(node); child; child = hdf_obj_next(child)) walk(child, c);
}

int main(int argc, char **argv, char **envp) {
  HDF *hdf = NULL;
  CGI *cgi = NULL;
  KELERR *err;

  cgiwrap_init_std(argc, argv, envp);
  err = hdf_init(&hdf);
  /* The peers take a body of any size and containers of any length. */
  if (!err) err = hdf_set_value(hdf, "Config.MaxFormSize", "0");
  if (!err) err = hdf_set_value(hdf, "Config.JSON.MaxItems", "0");
  if (!err) err = cgi_init(&cgi, hdf);
  if (!err) err = cgi_register_json(cgi);
  if (!err) err = cgi_parse(cgi);
  if (err) {
    kerr_log_error(err);
    kerr_ignore(&err);
    cgi_destroy(&cgi);
    return 1;
  }
  struct counts c = {0, 0, 0};
  walk(hdf_get_obj(cgi->hdf, "JSON"), &c);
  printf("json %ld %ld %ld\n", c.values, c.strings, c.string_bytes);
  cgi_destroy(&cgi);
  return 0;
}
