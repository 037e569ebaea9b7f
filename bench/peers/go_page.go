// The whole GET page of kel_page.c from Go's standard library: net/http/cgi
// reads the request (net/http/fcgi with -fcgi, on the listening socket
// handed over on standard input), html/template renders the same rows
// with its escaping, compress/gzip (level 6) compresses the page when the
// client accepts it.
package main

import (
	"compress/gzip"
	"html/template"
	"io"
	"log"
	"net/http"
	"net/http/cgi"
	"net/http/fcgi"
	"os"
	"strconv"
	"strings"
)

var page = template.Must(template.New("page").Parse(`<!DOCTYPE html>
<html>
  <head>
  <title>{{.Title}}</title>
  </head>
  <body>
  <h1>{{.Title}}</h1>
  <p>Search: {{.Q}}, page {{.Page}}</p>
  <table>
{{range .Rows}}  <tr id="r{{.Num}}">
  <td>{{.Name}}</td>
  <td><a href="/item?id={{.ID}}">{{.Value}}</a></td>
  </tr>
{{end}}  </table>
  </body>
</html>
`))

type row struct {
	Num             int
	Name, ID, Value string
}

func serve(w http.ResponseWriter, r *http.Request) {
	rows := make([]row, 100)
	for i := range rows {
		rows[i] = row{i, "item <" + strconv.Itoa(i) + ">", "id " + strconv.Itoa(i) + "/" + strconv.Itoa(i*7),
			strconv.Itoa(i*3) + "." + leftPad(i%100) + " EUR"}
	}
	h := w.Header()
	h.Set("Vary", "Accept-Encoding")
	h.Set("Content-Type", "text/html")
	var out io.Writer = w
	if strings.Contains(r.Header.Get("Accept-Encoding"), "gzip") {
		h.Set("Content-Encoding", "gzip")
		gz, _ := gzip.NewWriterLevel(w, 6)
		defer gz.Close()
		out = gz
	}
	err := page.Execute(out, struct {
		Title, Q, Page string
		Rows           []row
	}{"Items & prices", r.FormValue("q"), r.FormValue("page"), rows})
	if err != nil {
		log.Print(err)
	}
}

func leftPad(n int) string {
	if n < 10 {
		return "0" + strconv.Itoa(n)
	}
	return strconv.Itoa(n)
}

func main() {
	if len(os.Args) > 1 && os.Args[1] == "-fcgi" {
		log.Fatal(fcgi.Serve(nil, http.HandlerFunc(serve)))
	}
	if err := cgi.Serve(http.HandlerFunc(serve)); err != nil {
		log.Fatal(err)
	}
}
