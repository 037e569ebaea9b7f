// The hello page of examples/hello_fcgi.cpp from Go's net/http/fcgi, for the
// FastCGI benchmark (bench/fcgi_bench.sh): the same template, the same
// escaping, served on the listening socket that spawn-fcgi hands over on
// standard input. Standard library only.
package main

import (
	"html/template"
	"log"
	"net/http"
	"net/http/fcgi"
)

var page = template.Must(template.New("hello").Parse(`<!DOCTYPE html>
<html>
  <head>
    <meta charset="utf-8">
    <title>Hello</title>
  </head>
  <body>
    <h1>Hello, {{.Name}}!</h1>
    <p>Served by {{.Server}}.</p>
  </body>
</html>
`))

func hello(w http.ResponseWriter, r *http.Request) {
	name := r.FormValue("name")
	if name == "" {
		name = "world"
	}
	w.Header().Set("Content-Type", "text/html")
	err := page.Execute(w, struct{ Name, Server string }{name, fcgi.ProcessEnv(r)["SERVER_SOFTWARE"]})
	if err != nil {
		log.Print(err)
	}
}

func main() {
	// A nil listener means the socket on standard input.
	log.Fatal(fcgi.Serve(nil, http.HandlerFunc(hello)))
}
