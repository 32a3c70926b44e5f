// Writes the reference texts of Go's flag package for the flag parser's tests:
// go run . > ../flag_cases.json
package main

import (
	"bytes"
	"encoding/json"
	"flag"
	"fmt"
	"os"
	"time"
)

type result struct {
	Args   []string          `json:"args"`
	Output string            `json:"output"`
	Error  string            `json:"error"`
	Help   bool              `json:"help"`
	Rest   []string          `json:"rest"`
	Values map[string]string `json:"values"`
}

func newSet(out *bytes.Buffer) *flag.FlagSet {
	fs := flag.NewFlagSet("store migrate", flag.ContinueOnError)
	fs.SetOutput(out)
	fs.Bool("dry-run", false, "show what would change")
	fs.Bool("force", true, "go on although the engine runs")
	fs.String("root", "/", "install `root` directory")
	fs.String("name", "", "a name\nover two lines")
	fs.Int("n", 0, "count")
	fs.Int64("limit", 1000, "cap on raw events, 0 for none")
	fs.Uint("u", 7, "unsigned")
	fs.Float64("ratio", 0.5, "a ratio")
	fs.Duration("wait", 5*time.Second, "how long to wait")
	fs.Duration("t", 0, "t")
	fs.String("x", "", "one letter")
	fs.Bool("b", false, "one letter bool")
	return fs
}

func main() {
	cases := [][]string{
		{},
		{"--dry-run", "files"},
		{"-root", "/tmp/r", "a"},
		{"--root=/a b"},
		{"-n", "12", "-limit=-3"},
		{"-n", "x"},
		{"-n", "99999999999999999999"},
		{"-u", "-1"},
		{"-ratio", "abc"},
		{"-ratio", "1e3"},
		{"-wait", "1h2m"},
		{"-wait", "5"},
		{"-wait", "x"},
		{"-dry-run=false"},
		{"-dry-run=maybe"},
		{"-force=0", "-b=T"},
		{"-nope"},
		{"-nope", "word"},
		{"-root"},
		{"---x"},
		{"-=x"},
		{"-h"},
		{"--help"},
		{"-help=1"},
		{"--", "-n", "3"},
		{"-", "-n", "3"},
		{"a", "-n", "3"},
		{"-n=3", "-n", "4"},
		{"-name", "-n"},
		{"-x"},
	}
	var results []result
	for _, args := range cases {
		var out bytes.Buffer
		fs := newSet(&out)
		err := fs.Parse(args)
		r := result{Args: args, Output: out.String(), Rest: fs.Args(), Values: map[string]string{}}
		if r.Args == nil {
			r.Args = []string{}
		}
		if r.Rest == nil {
			r.Rest = []string{}
		}
		if err == flag.ErrHelp {
			r.Help = true
		} else if err != nil {
			r.Error = err.Error()
		}
		fs.VisitAll(func(f *flag.Flag) { r.Values[f.Name] = f.Value.String() })
		results = append(results, r)
	}
	enc := json.NewEncoder(os.Stdout)
	enc.SetIndent("", "  ")
	if err := enc.Encode(results); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
