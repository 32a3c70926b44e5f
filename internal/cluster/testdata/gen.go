// Reference values for the cluster model's tests, from Go's standard library.
// Run by hand after changing a golden file or a case:
//
//	cd internal/cluster/testdata && go run gen.go > go_cases.txt
//
// It checks that every file of golden/ is the bytes encoding/json's
// MarshalIndent (two spaces, "<", ">" and "&" escaped) gives for the record
// it decodes to, and fails naming the first file that is not (with -fix it
// rewrites such a file instead). It prints lines of a kind and hex fields:
//
//	name     <name>  <ValidName's message, empty when valid>
//	addrmsg  <addr>  node n1: %q is not an IP address
//	decode   <json>  <encoding/json's error>
package main

import (
	"bytes"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"os"
	"path/filepath"
	"regexp"
	"strings"
	"time"
)

type Node struct {
	Name     string    `json:"name"`
	Addr     string    `json:"addr"`
	Roles    []string  `json:"roles"`
	KeeperID int64       `json:"keeper_id,omitempty"`
	Shard    int64       `json:"shard,omitempty"`
	Added    time.Time `json:"added"`
	Drained  time.Time `json:"drained,omitzero"`
	Moving   string    `json:"moving,omitempty"`
	TLS      int64       `json:"tls,omitempty"`
}

type RetiringShard struct {
	Shard   int64       `json:"shard"`
	Started time.Time `json:"started"`
	By      string    `json:"by"`
	Emptied bool      `json:"emptied,omitempty"`
}

type Join struct {
	Hash     string    `json:"hash"`
	Addr     string    `json:"addr"`
	KeeperID int64       `json:"keeper_id"`
	Shard    int64       `json:"shard,omitempty"`
	Ingest   bool      `json:"ingest,omitempty"`
	Node     string    `json:"node"`
	Made     time.Time `json:"made"`
	Expires  time.Time `json:"expires"`
	File     string    `json:"file,omitempty"`
}

type CancelledJoin struct {
	Hash    string    `json:"hash"`
	Expires time.Time `json:"expires"`
}

type TLSStep struct {
	Name    string    `json:"name"`
	By      string    `json:"by"`
	Started time.Time `json:"started"`
	Batch   []string  `json:"batch,omitempty"`
	At      time.Time `json:"at,omitzero"`
	Flip    bool      `json:"flip,omitempty"`
	Avoid   []string  `json:"avoid,omitempty"`
}

type TLSState struct {
	Clients bool      `json:"clients,omitempty"`
	Rotated time.Time `json:"rotated,omitzero"`
	Step    *TLSStep  `json:"step,omitempty"`
}

type Membership struct {
	ID          string          `json:"id"`
	Name        string          `json:"name"`
	Created     time.Time       `json:"created"`
	Interserver string          `json:"interserver"`
	Nodes       []Node          `json:"nodes"`
	Joins       []Join          `json:"joins,omitempty"`
	Cancelled   []CancelledJoin `json:"cancelled,omitempty"`
	Retiring    []RetiringShard `json:"retiring,omitempty"`
	TLS         *TLSState       `json:"tls,omitempty"`
}

type Local struct {
	Membership
	This string `json:"this"`
}

type Bundle struct {
	Note                     string     `json:"_note"`
	Membership               Membership `json:"membership"`
	From                     string     `json:"from"`
	Made                     time.Time  `json:"made"`
	Token                    string     `json:"token"`
	Addr                     string     `json:"addr"`
	KeeperID                 int64        `json:"keeper_id"`
	Shard                    int64        `json:"shard"`
	Ingest                   bool       `json:"ingest,omitempty"`
	MasterKey                string     `json:"master_key"`
	CACert                   string     `json:"ca_cert"`
	CAKey                    string     `json:"ca_key"`
	ClickHousePassword       string     `json:"clickhouse_password"`
	ClickHouseSearchPassword string     `json:"clickhouse_search_password"`
	EngineVersion            string     `json:"engine_version"`
}

func line(kind string, fields ...string) {
	out := []string{kind}
	for _, f := range fields {
		out = append(out, hex.EncodeToString([]byte(f)))
	}
	fmt.Println(strings.Join(out, "\t"))
}

func record(name string) any {
	switch {
	case strings.HasPrefix(name, "local"):
		return &Local{}
	case strings.HasPrefix(name, "bundle"):
		return &Bundle{}
	}
	return &Membership{}
}

func checkGolden(fix bool) {
	files, _ := filepath.Glob("golden/*.json")
	for _, f := range files {
		data, err := os.ReadFile(f)
		if err != nil {
			panic(err)
		}
		v := record(filepath.Base(f))
		if err := json.Unmarshal(data, v); err != nil {
			fmt.Fprintf(os.Stderr, "%s: %v\n", f, err)
			os.Exit(1)
		}
		want, _ := json.MarshalIndent(v, "", "  ")
		want = append(want, '\n')
		if bytes.Equal(data, want) {
			continue
		}
		if fix {
			os.WriteFile(f, want, 0o644)
			continue
		}
		fmt.Fprintf(os.Stderr, "%s: not the bytes encoding/json writes\n", f)
		os.Exit(1)
	}
}

var nameRule = regexp.MustCompile(`^[a-z0-9]([a-z0-9-]{0,30}[a-z0-9])?$`)

func main() {
	fix := flag.Bool("fix", false, "rewrite golden files to Go's encoding")
	flag.Parse()
	checkGolden(*fix)

	names := []string{
		"a", "0", "n1", "web-01", strings.Repeat("a", 32), strings.Repeat("a", 33), "", "-a", "a-", "-",
		"Web", "web_1", "Web_1", "nœud", "n\xff", "a b", "a.b", "a\tb", `"q"`, strings.Repeat("9", 31) + "-",
	}
	for _, n := range names {
		msg := ""
		if !nameRule.MatchString(n) {
			msg = fmt.Sprintf("%q is not a name: lower-case letters, digits and hyphens, up to 32 characters, not starting or ending with a hyphen", n)
		}
		line("name", n, msg)
	}

	addrs := []string{
		"010.0.0.1", "10.0.0.1 ", "[fd00::5]", "fe80::1%eth0", "::ffff:10.0.0.5", "10.0.0.5:9000", "web1",
		"\"x\"\x00", "fd00::5", "",
	}
	for _, a := range addrs {
		line("addrmsg", a, fmt.Sprintf("node n1: %q is not an IP address", a))
	}

	decodes := []string{
		`{"id": "ab", "nodes": [`,
		`[]`,
		`{"id": "ab", "nodes": [{"name": 5, "addr": "10.0.0.1", "roles": ["data"]}]}`,
		`{"id": "ab", "nodes": [{"name": "n1", "addr": "10.0.0.1", "roles": ["data"], "shard": "1"}]}`,
		`{"id": "ab", "created": "yesterday", "nodes": []}`,
	}
	for _, d := range decodes {
		var m Membership
		err := json.Unmarshal([]byte(d), &m)
		msg := ""
		if err != nil {
			msg = err.Error()
		}
		line("decode", d, msg)
	}
}
