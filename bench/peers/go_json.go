// Go's standard library reading a JSON request body: io.ReadAll of
// standard input, encoding/json's Unmarshal into map[string]any, then a
// walk. Prints the summary of bench/peers/kel_json.c.
package main

import (
	"encoding/json"
	"fmt"
	"io"
	"os"
)

type counts struct{ values, strings, stringBytes int }

func walk(v any, c *counts) {
	c.values++
	switch x := v.(type) {
	case string:
		c.strings++
		c.stringBytes += len(x)
	case []any:
		for _, e := range x {
			walk(e, c)
		}
	case map[string]any:
		for _, e := range x {
			walk(e, c)
		}
	}
}

func main() {
	data, err := io.ReadAll(os.Stdin)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	var doc map[string]any
	if err := json.Unmarshal(data, &doc); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	var c counts
	walk(doc, &c)
	fmt.Printf("json %d %d %d\n", c.values, c.strings, c.stringBytes)
}
