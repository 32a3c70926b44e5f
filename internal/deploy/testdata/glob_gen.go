// Writes the verdicts of Go's path.Match that globMatch must equal: one
// line per pattern and name, "pattern<TAB>name<TAB>true|false", both lower-cased
// as the fleet query does, a malformed pattern matching nothing.
//
//	cd internal/deploy/testdata && go run glob_gen.go > glob_table.txt
package main

import (
	"fmt"
	"path"
	"strings"
)

func main() {
	patterns := []string{
		"", "*", "**", "web-*", "WEB-*", "*-01", "web-??", "web-?", "w*b*", "*a*a*a*a*a*a*b",
		"[a-c]*", "[^a-c]*", "[!a]*", "[]a]", "[a-]", "[-a]", "[", "[a", "[^]", "web[", "web-[0-9][0-9]",
		"\\*", "web\\-01", "web\\", "a\\[b", "*/*", "a/*", "a/b", "?/?", "[/]", "a[/]b", "*x", "x*",
		"[\\]]", "[\\-]", "[a\\-z]", "[z-a]", "é*", "[é]", "?b", "*\\", "a*[", "[a-c",
		"db-*.example.com", "*.local", "h?st-[0-9]*", "[[]", "]", "a]b", "[^/]", "*[",
	}
	names := []string{
		"", "x", "web-01", "Web-02", "web-1", "web-", "db-9.example.com", "a/b", "a/", "/", "a", "b", "ab",
		"aab", "aaaaaaaab", "aaaaaaaa", "*", "web-a1", "-", "]", "[", "[a", "\\", "é", "éa", "E", "a]b",
		"host-7", "hxst-12", "x.local", "a[b", "z", "web\\", "a/b/c", "abc/d",
	}
	for _, p := range patterns {
		for _, n := range names {
			ok, err := path.Match(strings.ToLower(p), strings.ToLower(n))
			fmt.Printf("%s\t%s\t%v\n", p, n, ok && err == nil)
		}
	}
}
