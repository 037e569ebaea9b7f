// Go's standard library as its documentation suggests for large uploads:
// mime/multipart's streaming Reader (NextPart, io.Copy of each file part
// into a file) and url.ParseQuery for URL-encoded bodies. Prints the same
// summary as every other peer (see kel_upload.c) and, with KEEP_UPLOADS
// set, leaves the stored files for the caller to remove.
package main

import (
	"bufio"
	"fmt"
	"hash/crc32"
	"io"
	"mime"
	"mime/multipart"
	"net/url"
	"os"
)

type stored struct {
	field, path string
	size  int64
}

func main() {
	dir := os.Getenv("UPLOAD_DIR")
	check := os.Getenv("CHECK") != ""
	keep := os.Getenv("KEEP_UPLOADS") != ""
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	media, params, err := mime.ParseMediaType(os.Getenv("CONTENT_TYPE"))
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	var fields, bytes int64
	var files []stored
	if media == "application/x-www-form-urlencoded" {
		body, err := io.ReadAll(os.Stdin)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		values, err := url.ParseQuery(string(body))
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		for k, vs := range values {
			for _, v := range vs {
				fields++
				bytes += int64(len(k) + len(v))
			}
		}
	} else {
		mr := multipart.NewReader(os.Stdin, params["boundary"])
		for {
			part, err := mr.NextPart()
			if err == io.EOF {
				break
			}
			if err != nil {
				fmt.Fprintln(os.Stderr, err)
				os.Exit(1)
			}
			if part.FileName() == "" {
				v, err := io.ReadAll(part)
				if err != nil {
					fmt.Fprintln(os.Stderr, err)
					os.Exit(1)
				}
				fields++
				bytes += int64(len(part.FormName()) + len(v))
				continue
			}
			f, err := os.CreateTemp(dir, "go_upload.")
			if err != nil {
				fmt.Fprintln(os.Stderr, err)
				os.Exit(1)
			}
			n, err := io.Copy(f, part)
			if err == nil {
				err = f.Close()
			}
			if err != nil {
				fmt.Fprintln(os.Stderr, err)
				os.Exit(1)
			}
			files = append(files, stored{part.FormName(), f.Name(), n})
		}
	}
	for _, s := range files {
		fmt.Fprintf(out, "file %s %d", s.field, s.size)
		if check {
			data, err := os.ReadFile(s.path)
			if err != nil {
				fmt.Fprintln(os.Stderr, err)
				os.Exit(1)
			}
			fmt.Fprintf(out, " %08x", crc32.ChecksumIEEE(data))
		}
		fmt.Fprintln(out)
		if !keep {
			os.Remove(s.path)
		}
	}
	fmt.Fprintf(out, "fields %d %d\n", fields, bytes)
}
