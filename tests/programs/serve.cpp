// A CGI program on kel::serve whose handler fails in the way the query
// string names, for tests/serve_cgi_test.sh:
//   do=error     throws a kel::Error whose message holds a server path
//   do=std       throws a std::runtime_error
//   do=parse     parses a form body, past Config.MaxFormSize when the
//                request announces more than 10 bytes
//   do=late      writes a header block of its own, then throws
//   do=cookie    sets a cookie, then throws
//   (else)       answers with a page
#include <stdexcept>
#include <string>

#include "cgi/cgi.hpp"

int main(int argc, char **argv, char **envp) {
  kel::Tree config;
  config.set("Config.MaxFormSize", 10);
  config.set("Config.TimeFooter", 0);
  return kel::serve(
      argc, argv, envp,
      [](kel::Request &req) {
        std::string what(req.query("do").value_or(""));
        if (what == "error")
          kel::check(kerr_raisef("load", "app/store", 3, KERR_IO, "Unable to read /srv/app/secret.db"));
        if (what == "std") throw std::runtime_error("the handler gave up");
        if (what == "parse") req.parse();
        if (what == "cookie") {
          req.set_cookie("seen", "1");
          throw std::runtime_error("failed after a cookie");
        }
        if (what == "late") {
          req.write("Content-Type: text/plain\r\n\r\npartial");
          throw std::runtime_error("failed after writing");
        }
        req.output("<p>ok</p>");
      },
      &config);
}
