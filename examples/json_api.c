/* A JSON endpoint for a page's own script. The page posts a document with
 * fetch():
 *
 *   fetch("/json_api.cgi", {method: "POST",
 *                           headers: {"Content-Type": "application/json"},
 *                           body: JSON.stringify({name: "Ada", tags: ["x", "y"]})})
 *
 * and gets back {"greeting":"Hello, Ada","tags":2,"you_sent":{...}}, where
 * you_sent is the document as the tree holds it, written back. A body
 * that is not JSON gets a 400 answer in JSON, one past the size limits
 * ("Config.MaxFormSize", "Config.JSON.MaxDepth", "Config.JSON.MaxItems")
 * a 413 answer in JSON. */
#include <string.h>

#include "cgi/cgi.h"
#include "cgi/json.h"

/* {"error": message} with the given status. */
static KELERR *answer_error(CGI *cgi, const char *status, const char *message) {
  STRING out;
  string_init(&out);
  CGI_JSON *w = NULL;
  KELERR *err = hdf_set_value(cgi->hdf, "cgiout.Status", status);
  if (!err) err = cgi_json_init(&w, &out, 0);
  if (!err) err = cgi_json_object_begin(w);
  if (!err) err = cgi_json_member(w, "error");
  if (!err) err = cgi_json_string(w, message);
  if (!err) err = cgi_json_object_end(w);
  if (!err) err = cgi_json_finish(w);
  cgi_json_destroy(&w);
  if (!err) err = cgi_output_json(cgi, &out);
  string_clear(&out);
  return err;
}

static KELERR *answer(CGI *cgi) {
  const char *root_type = cgi_json_type(cgi, "");
  if (root_type == NULL || strcmp(root_type, "object") != 0)
    return answer_error(cgi, "400 Bad Request", "Send a JSON object");
  HDF *doc = hdf_get_obj(cgi->hdf, "JSON");

  /* A member may hold any type: read it as a string only when it is one. */
  const char *name_type = cgi_json_type(cgi, "name");
  const char *name = name_type && strcmp(name_type, "string") == 0
                         ? hdf_get_value(doc, "name", "")
                         : "stranger";
  const char *tags_type = cgi_json_type(cgi, "tags");
  int tags = tags_type && strcmp(tags_type, "array") == 0
                 ? hdf_obj_child_count(hdf_get_obj(doc, "tags"))
                 : 0;

  STRING greeting, out;
  string_init(&greeting);
  string_init(&out);
  CGI_JSON *w = NULL;
  KELERR *err = string_appendf(&greeting, "Hello, %s", name);
  if (!err) err = cgi_json_init(&w, &out, 0);
  if (!err) err = cgi_json_object_begin(w);
  if (!err) err = cgi_json_member(w, "greeting");
  if (!err) err = cgi_json_string(w, greeting.buf);
  if (!err) err = cgi_json_member(w, "tags");
  if (!err) err = cgi_json_int(w, tags);
  if (!err) err = cgi_json_member(w, "you_sent");
  if (!err) err = cgi_json_hdf(w, doc, NULL);
  if (!err) err = cgi_json_object_end(w);
  if (!err) err = cgi_json_finish(w);
  cgi_json_destroy(&w);
  if (!err) err = cgi_output_json(cgi, &out);
  string_clear(&out);
  string_clear(&greeting);
  return err;
}

int main(int argc, char **argv, char **envp) {
  CGI *cgi = NULL;
  cgiwrap_init_std(argc, argv, envp);
  KELERR *err = cgi_init(&cgi, NULL);
  if (!err) err = cgi_register_json(cgi);
  if (!err) {
    err = cgi_parse(cgi);
    /* A document that is not JSON, or too large, is the client's mistake:
       say so in JSON. Any other error gets the library's error page. */
    const char *status = kerr_match(err, KERR_PARSE)           ? "400 Bad Request"
                         : kerr_match(err, CGIRequestTooLarge) ? "413 Payload Too Large"
                                                               : NULL;
    if (status) {
      KELERR *parse_err = err;
      err = answer_error(cgi, status, kerr_message(parse_err));
      kerr_ignore(&parse_err);
    } else if (!err) {
      err = answer(cgi);
    }
  }
  if (err) cgi_error_response(cgi, err);
  kerr_ignore(&err);
  cgi_destroy(&cgi);
  return 0;
}
