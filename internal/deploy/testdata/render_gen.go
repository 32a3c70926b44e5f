// Writes the rendered form of agent inputs as Go's encoding/json gives it
// (MarshalIndent with two spaces, "<>&" and U+2028/U+2029 escaped), the
// judge of the configuration check's "rendered" text: a JSON list of
// {"name", "inputs", "rendered"}.
//
//	cd internal/deploy/testdata && go run render_gen.go > render_table.json
package main

import (
	"encoding/json"
	"os"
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

type rendered struct {
	Inputs []Input `json:"inputs"`
}

type row struct {
	Name     string  `json:"name"`
	Inputs   []Input `json:"inputs"`
	Rendered string  `json:"rendered"`
}

func render(name string, inputs []Input) string {
	out := rendered{Inputs: []Input{}}
	for _, in := range inputs {
		in.ID = name + "/" + in.ID
		out.Inputs = append(out.Inputs, in)
	}
	b, err := json.MarshalIndent(out, "", "  ")
	if err != nil {
		panic(err)
	}
	return string(b)
}

func main() {
	cases := []struct {
		name   string
		inputs []Input
	}{
		{"", nil},
		{"", []Input{{ID: "app", Type: "file", Paths: []string{"/var/log/app/*.log"}}}},
		{"web", []Input{
			{ID: "a<b>&c", Type: "file", Paths: []string{"/srv/<x>/&/*.log", "/var/log/日本/ログ.log"},
				Exclude: []string{"*.gz"}, Multiline: `^\d{4}-\d{2}`, StartAt: "beginning", IgnoreOlderH: 48,
				Encoding: "latin-1", Source: "line\u2028sep\u2029para", Sourcetype: "app:log", Index: "main"},
			{ID: "journal", Type: "journald", Units: []string{"nginx.service", "sshd"}, Priority: "warning"},
			{ID: "win", Type: "wineventlog", Channels: []string{"Security", "Microsoft-Windows-Sysmon/Operational"},
				Query: "*[System[(Level=1 or Level=2)]] & <x>", RenderMessage: true},
		}},
		{"zürich", []Input{{ID: "tab\there", Type: "file", Paths: []string{"C:\\logs\\**\\*.log", "\"quoted\"", "\x01ctl"}}}},
	}
	var rows []row
	for _, c := range cases {
		inputs := c.inputs
		if inputs == nil {
			inputs = []Input{}
		}
		name := c.name
		if name == "" {
			name = "<name>"
		}
		rows = append(rows, row{Name: c.name, Inputs: inputs, Rendered: render(name, inputs)})
	}
	enc := json.NewEncoder(os.Stdout)
	enc.SetIndent("", " ")
	if err := enc.Encode(rows); err != nil {
		panic(err)
	}
}
