// Writes hash_golden.txt: the digest Go's encoding/json gives each
// configuration of hash_cases.json, as the agents compute it. Run by hand
// after changing the cases:
//
//	cd internal/agent/testdata && go run hash_gen.go > hash_golden.txt
//
// Each line is the case name, a tab and the digest.
package main

import (
	"crypto/sha256"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"os"
	"sort"
)

type Input struct {
	ID            string   `json:"id"`
	Type          string   `json:"type"`
	Index         string   `json:"index,omitempty"`
	Sourcetype    string   `json:"sourcetype,omitempty"`
	Source        string   `json:"source,omitempty"`
	Paths         []string `json:"paths,omitempty"`
	Exclude       []string `json:"exclude,omitempty"`
	Multiline     string   `json:"multiline,omitempty"`
	StartAt       string   `json:"start_at,omitempty"`
	IgnoreOlderH  int64    `json:"ignore_older_h,omitempty"`
	Encoding      string   `json:"encoding,omitempty"`
	Units         []string `json:"units,omitempty"`
	Priority      string   `json:"priority,omitempty"`
	Channels      []string `json:"channels,omitempty"`
	Query         string   `json:"query,omitempty"`
	RenderMessage bool     `json:"render_message,omitempty"`
}

type Proxy struct {
	Mode string `json:"mode"`
	URL  string `json:"url,omitempty"`
}

type Settings struct {
	CheckinS     int64    `json:"checkin_s,omitempty"`
	CPUPercent   float64  `json:"cpu_percent,omitempty"`
	MemoryMB     int64    `json:"memory_mb,omitempty"`
	EventsPerS   int64    `json:"events_per_s,omitempty"`
	BytesPerS    int64    `json:"bytes_per_s,omitempty"`
	MaxOpenFiles int64    `json:"max_open_files,omitempty"`
	MaxLineBytes int64    `json:"max_line_bytes,omitempty"`
	Upgrade      string   `json:"upgrade,omitempty"`
	Indexes      []string `json:"indexes,omitempty"`
	DefaultIndex string   `json:"default_index,omitempty"`
	RequireCert  bool     `json:"require_cert,omitempty"`
	Proxy        *Proxy   `json:"proxy,omitempty"`
}

type Config struct {
	Inputs   []Input  `json:"inputs"`
	Settings Settings `json:"settings"`
}

func main() {
	data, err := os.ReadFile("hash_cases.json")
	if err != nil {
		panic(err)
	}
	var cases []struct {
		Name   string `json:"name"`
		Config Config `json:"config"`
	}
	if err := json.Unmarshal(data, &cases); err != nil {
		panic(err)
	}
	for _, c := range cases {
		cfg := c.Config
		sort.Slice(cfg.Inputs, func(i, j int) bool { return cfg.Inputs[i].ID < cfg.Inputs[j].ID })
		b, err := json.Marshal(cfg)
		if err != nil {
			panic(err)
		}
		sum := sha256.Sum256(b)
		fmt.Printf("%s\t%s\n", c.Name, hex.EncodeToString(sum[:]))
	}
}
