// hello_fcgi.cgi: a greeting page rendered from a template, with the C++ face
// of the library. The same binary answers as a CGI program or, started by
// a FastCGI server or spawn-fcgi, request after request.
//
//   /hello_fcgi.cgi?name=Ada   ->   Hello, Ada!
#include <filesystem>
#include <string>

#include "cgi/cgi.hpp"

namespace {

// The template sits beside the program, wherever the server starts it from.
std::string beside_program(const char *name) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::path(name) : exe.parent_path() / name).string();
}

}  // namespace

int main(int argc, char **argv, char **envp) {
  const std::string page = beside_program("hello_fcgi.tpl");
  // An exception thrown here is logged by the loop, and the request gets
  // the library's short 500 page when nothing was written yet.
  return kel::serve(argc, argv, envp, [&page](kel::Request &req) {
    req.parse();
    req.set("Page.Name", req.query("name").value_or("world"));
    req.display(page);
  });
}
