// A CGI program that shows a template with the media type the query
// names, for tests/browser/contexts.test.mjs: "t" names the template
// (templates/T.tpl of the working directory), "type" the value of
// "cgiout.ContentType" (none when missing); the other query values are
// the hostile ones the template shows.
#include <cstring>
#include <string>

#include "cgi/cgi.h"

int main(int argc, char **argv, char **envp) {
  cgiwrap_init_std(argc, argv, envp);
  CGI *cgi = nullptr;
  KELERR *err = cgi_init(&cgi, nullptr);
  if (!err) err = cgi_parse(cgi);
  if (!err) err = hdf_set_value(cgi->hdf, "Config.TimeFooter", "0");
  if (!err) err = hdf_set_value(cgi->hdf, "Config.WhiteSpaceStrip", "0");
  if (!err) {
    if (const char *type = hdf_get_value(cgi->hdf, "Query.type", nullptr))
      err = hdf_set_value(cgi->hdf, "cgiout.ContentType", type);
  }
  if (!err) {
    std::string name = hdf_get_value(cgi->hdf, "Query.t", "");
    if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") != std::string::npos)
      err = kerr_raisef(__func__, "tests/show", __LINE__, KERR_ASSERT, "bad template name");
    else
      err = cgi_display(cgi, ("templates/" + name + ".tpl").c_str());
  }
  int status = 0;
  if (err) {
    kerr_log_error(err);
    kerr_ignore(&err);
    status = 1;
  }
  cgi_destroy(&cgi);
  return status;
}
