// Reference values for the time-modifier tests, computed with Go's time
// package (layouts, AddDate and Date normalisation, zone resolution).
//
//	go run timemod_oracle.go > timemod_cases.jsonl
//
// Each output line is one case: "now" (RFC 3339), "zone", "in" and either
// "want" (the instant in UTC, RFC 3339 with nanoseconds) or "err". Lines with
// "rel" instead of "now" are ParseRelative cases with their "steps"
// ([snap, n, unit, weekday]) or "err".
package main

import (
	"encoding/json"
	"fmt"
	"os"
	"regexp"
	"strconv"
	"strings"
	"time"
	"unicode/utf8"
)

type step struct {
	Snap    bool
	N       int64
	Unit    int
	Weekday int
}

var units = map[string]int{}

func init() {
	for u, words := range [][]string{
		{"s", "sec", "secs", "second", "seconds"},
		{"m", "min", "mins", "minute", "minutes"},
		{"h", "hr", "hrs", "hour", "hours"},
		{"d", "day", "days"},
		{"w", "week", "weeks"},
		{"mon", "month", "months"},
		{"q", "qtr", "qtrs", "quarter", "quarters"},
		{"y", "yr", "yrs", "year", "years"},
	} {
		for _, w := range words {
			units[w] = u
		}
	}
}

func isLetter(c byte) bool { return c >= 'a' && c <= 'z' || c >= 'A' && c <= 'Z' }
func isDigit(c byte) bool  { return c >= '0' && c <= '9' }

func parseRelative(text string) ([]step, error) {
	s := strings.TrimSpace(text)
	if l := strings.ToLower(s); l == "now" || l == "now()" {
		return []step{}, nil
	}
	if s == "" || (s[0] != '+' && s[0] != '-' && s[0] != '@') {
		return nil, fmt.Errorf("%q is not a relative time modifier", s)
	}
	steps := []step{}
	i := 0
	for i < len(s) {
		c := s[i]
		switch {
		case c == '+' || c == '-':
			i++
			j := i
			for i < len(s) && isDigit(s[i]) {
				i++
			}
			n := int64(1)
			if i > j {
				n, _ = strconv.ParseInt(s[j:i], 10, 64)
			}
			if c == '-' {
				n = -n
			}
			k := i
			for i < len(s) && isLetter(s[i]) {
				i++
			}
			u, ok := units[strings.ToLower(s[k:i])]
			if !ok {
				return nil, fmt.Errorf("unknown time unit %q in %q", s[k:i], s)
			}
			steps = append(steps, step{N: n, Unit: u})
		case c == '@':
			i++
			k := i
			for i < len(s) && isLetter(s[i]) {
				i++
			}
			word := s[k:i]
			wd := 0
			if strings.HasPrefix(strings.ToLower(word), "w") && i < len(s) && isDigit(s[i]) {
				d := int(s[i] - '0')
				if d > 7 {
					return nil, fmt.Errorf("bad weekday in %q", s)
				}
				wd = d % 7
				i++
			}
			u, ok := units[strings.ToLower(word)]
			if !ok {
				return nil, fmt.Errorf("unknown snap unit %q in %q", word, s)
			}
			steps = append(steps, step{Snap: true, Unit: u, Weekday: wd})
		default:
			_, size := utf8.DecodeRuneInString(s[i:])
			return nil, fmt.Errorf("unexpected %q in time modifier %q", s[i:i+size], s)
		}
	}
	return steps, nil
}

func applyRelative(steps []step, t time.Time) time.Time {
	for _, st := range steps {
		if !st.Snap {
			n := st.N
			switch st.Unit {
			case 0:
				t = t.Add(time.Duration(n) * time.Second)
			case 1:
				t = t.Add(time.Duration(n) * time.Minute)
			case 2:
				t = t.Add(time.Duration(n) * time.Hour)
			case 3:
				t = t.AddDate(0, 0, int(n))
			case 4:
				t = t.AddDate(0, 0, 7*int(n))
			case 5:
				t = t.AddDate(0, int(n), 0)
			case 6:
				t = t.AddDate(0, 3*int(n), 0)
			case 7:
				t = t.AddDate(int(n), 0, 0)
			}
			continue
		}
		y, mo, d := t.Date()
		h, mi, sec := t.Clock()
		switch st.Unit {
		case 0:
			t = snapWall(t, y, mo, d, h, mi, sec)
		case 1:
			t = snapWall(t, y, mo, d, h, mi, 0)
		case 2:
			t = snapWall(t, y, mo, d, h, 0, 0)
		case 3:
			t = snapWall(t, y, mo, d, 0, 0, 0)
		case 4:
			back := (int(t.Weekday()) - st.Weekday + 7) % 7
			t = snapWall(t, y, mo, d-back, 0, 0, 0)
		case 5:
			t = snapWall(t, y, mo, 1, 0, 0, 0)
		case 6:
			t = snapWall(t, y, (mo-1)/3*3+1, 1, 0, 0, 0)
		case 7:
			t = snapWall(t, y, 1, 1, 0, 0, 0)
		}
	}
	return t
}

// snapWall gives the instant of a snapped wall-clock time. It keeps t's own
// offset when the wall time exists with it, so a snap inside the doubled hour
// of a change back from summer time stays in the same pass (time.Date alone
// would take the second pass and move the time forward); otherwise it
// resolves the wall time as time.Date does.
func snapWall(t time.Time, y int, mo time.Month, d, h, mi, s int) time.Time {
	loc := t.Location()
	_, off := t.Zone()
	want := time.Date(y, mo, d, h, mi, s, 0, time.UTC)
	keep := want.Add(-time.Duration(off) * time.Second).In(loc)
	if _, o := keep.Zone(); o == off {
		return keep
	}
	return time.Date(y, mo, d, h, mi, s, 0, loc)
}

var decimal = regexp.MustCompile(`^[0-9]+(\.[0-9]*)?([eE][+-]?[0-9]+)?$`)

var layouts = []string{
	"01/02/2006:15:04:05",
	"01/02/2006",
	"2006-01-02T15:04:05.999999999Z07:00",
	"2006-01-02T15:04:05Z07:00",
	"2006-01-02T15:04:05",
	"2006-01-02T15:04",
	"2006-01-02 15:04:05",
	"2006-01-02 15:04",
	"2006-01-02",
}

func parseTimeIn(text string, now time.Time, loc *time.Location) (time.Time, error) {
	s := strings.TrimSpace(text)
	if s == "" {
		return time.Time{}, fmt.Errorf("empty time modifier")
	}
	now = now.In(loc)
	if l := strings.ToLower(s); l == "now" || l == "now()" {
		return now.UTC(), nil
	}
	for _, layout := range layouts {
		if t, err := time.ParseInLocation(layout, s, loc); err == nil {
			return t.UTC(), nil
		}
	}
	rel := s
	switch c := s[0]; {
	case c == '+' || c == '-' || c == '@':
	case isDigit(c):
		if f, err := strconv.ParseFloat(s, 64); err == nil && decimal.MatchString(s) {
			sec := int64(f)
			nsec := int64((f - float64(sec)) * 1e9)
			return time.Unix(sec, nsec).UTC(), nil
		}
		rel = "+" + s
	default:
		return time.Time{}, fmt.Errorf("unrecognized time modifier %q", s)
	}
	steps, err := parseRelative(rel)
	if err != nil {
		return time.Time{}, err
	}
	return applyRelative(steps, now).UTC(), nil
}

type tcase struct{ now, zone, in string }

func main() {
	const wed = "2024-05-15T13:45:30.123456789Z"
	var cases []tcase
	add := func(now, zone string, ins ...string) {
		for _, in := range ins {
			cases = append(cases, tcase{now, zone, in})
		}
	}
	// now, its spellings and what is not accepted
	add(wed, "UTC", "now", "NOW", "  now()  ", "Now()", "now-1d", "", "   ", "yesterday", "\t-1h\n")
	add(wed, "Europe/Berlin", "now", "-24h", "-1d", "-1d@d", "@d")
	// units and steps
	add(wed, "UTC", "+1s", "-90sec", "+2secs", "+1second", "-3seconds", "+1m", "+1M", "-5min",
		"+2mins", "+1minute", "+1minutes", "-1h", "+2hr", "+3hrs", "-1hour", "+1hours", "+1d",
		"-2day", "+3days", "-1w", "+2week", "+1weeks", "+mon", "+1MON", "-2months", "+1month",
		"+1q", "-2qtrs", "+1qtr", "+1quarter", "-1quarters", "+1y", "-1yr", "+2yrs", "+1year", "-3years",
		"+1wk", "+1mo", "+1ms", "+1", "-", "+", "--1d", "-1d2h", "-1d-2h", "+1d 2h", "-1é", "-1dé",
		"-1d\x01x", "-1d+", "+0d", "-0h", "+007m", "-1d@d", "@d-1h", "-1d@w1", "@", "@x", "@D", "@mon",
		"@MONTH", "@s", "@m", "@h", "@q", "@y", "@yr", "@w", "@w0", "@w1", "@w3", "@w6", "@w7", "@w8",
		"@w9", "@week2", "@W5", "@wrong3", "@d1", "@w12", "@ d", "-1 d", "@w-1d", "+1d@h@d")
	// weekday snaps: Monday and Sunday reference times
	add("2024-05-13T10:00:00Z", "UTC", "@w1", "@w", "@w0", "@w7", "@w2", "@w6")
	add("2024-05-12T23:59:59.999Z", "UTC", "@w1", "@w", "@w0", "@w6")
	// quarters and years
	add("2024-05-15T08:00:00Z", "UTC", "@q", "@y", "@mon", "-1q@q", "+1q@q")
	add("2024-12-31T23:59:59Z", "UTC", "@q", "+1s@y", "+1s@q")
	// calendar rollover of months and years
	add("2024-01-31T12:00:00Z", "UTC", "+1mon", "+2mon", "+1q", "-1mon", "+1y", "+13mon")
	add("2023-01-31T12:00:00Z", "UTC", "+1mon", "-1y")
	add("2024-03-31T12:00:00Z", "UTC", "-1mon", "-1q", "+6mon")
	add("2024-02-29T12:00:00Z", "UTC", "+1y", "-1y", "+4y", "+12mon")
	add("2024-11-30T00:00:00Z", "UTC", "+1q", "+3mon", "-9mon")
	add("2024-12-31T00:00:00Z", "UTC", "+2mon", "-10mon", "+1w", "+1d")
	// epoch seconds and digit-led relative texts
	add(wed, "UTC", "0", "86400", "86400.25", "86400.", "1e3", "1.5e3", "1E3", "1700000000.123",
		"1700000000.999999999", "2024", "15m", "1.5h", "5/15/2024", "0x10", "1_000", "0x1p4", "1e", "12abc", "007",
		"1e400", "1e-400", "1.5e-3", "1e+2", "1e2.5", "1..5", "1.5.")
	// absolute layouts in UTC
	add(wed, "UTC", "05/15/2024:13:45:30", "05/15/2024:7:05:09", "05/15/2024:13:45:30.25",
		"05/15/2024:24:00:00", "05/15/2024", "12/31/1999", "13/01/2024", "02/30/2024", "5/15/2024:1:00:00",
		"2024-01-02", "2024-01-02T10:00:00Z", "2024-01-02T10:00:00.5+02:00", "2024-01-02T10:00:00,5Z",
		"2024-01-02T10:00:00.1234567891Z", "2024-01-02T10:00:00.000000001-05:30",
		"2024-01-02T10:00:00", "2024-01-02T10:00:00.75", "2024-01-02T10:00", "2024-01-02T7:00",
		"2024-01-02T07:00:00", "2024-01-02 10:00:00", "2024-01-02    10:00", "2024-01-02 10:00:00,125",
		"2024-01-02t10:00:00", "2024-01-02T10:00:00z", "2024-02-30", "2024-13-01", "2024-00-10",
		"2024-01-00", "2024-02-29", "2023-02-29", "2024-01-02T24:00", "2024-01-02T10:60",
		"2024-01-02T10:00:60", "2024-01-02T10:00:00+24:00", "2024-01-02T10:00:00+25:00",
		"2024-01-02T10:00:00+05:60", "2024-01-02T10:00:00+05:61", "2024-01-02T10:00:00+0530",
		"2024-01-02T10:00:00 Z", "2024-01-02T10:00:00.Z", "2024-01-02T10:00:00Z07:00", "0000-01-01",
		"9999-12-31T23:59:59.999999999Z", "2024-1-02", "2024-01-2", "20240102", "2024-01-02T10",
		"2024-01-02T10:0", "2024-01-02T10:00:0", "2024-01-02T123:00", "2024-01-02 ")
	// wall-clock forms in Berlin, including the gap and the doubled hour
	add(wed, "Europe/Berlin", "2024-07-01", "2024-01-01", "2024-07-01T10:00:00Z",
		"2024-07-01T10:00:00", "07/01/2024:10:00:00", "2024-03-31 02:30", "2024-03-31 03:00",
		"2024-03-31 01:59:59", "2024-10-27 02:30", "2024-10-27 03:00", "2024-10-27 01:59:59")
	// a table across Berlin's change to and from summer time
	for _, now := range []string{
		"2024-03-31T10:00:00Z", // noon CEST on the day of the change
		"2024-03-30T01:30:00Z", // 02:30 CET the day before
		"2024-03-31T00:59:59Z", // the last second of winter time
		"2024-03-31T01:00:00Z", // 03:00 CEST, the first summer second
		"2024-04-01T00:30:00Z", // 02:30 CEST the day after
		"2024-10-27T00:30:00Z", // 02:30 CEST, first pass of the doubled hour
		"2024-10-27T01:30:00Z", // 02:30 CET, second pass
		"2024-10-26T00:30:00Z", // 02:30 CEST the day before
		"2024-10-28T01:30:00Z", // 02:30 CET the day after
		"2024-10-27T11:00:00Z", // noon CET on the day of the change
	} {
		add(now, "Europe/Berlin", "-24h", "+24h", "-1d", "+1d", "-1w", "+1w", "@d", "-1d@d", "+1d@d",
			"@h", "@m", "-1h@h", "+1h@h", "@w1", "@w0", "@mon", "-1mon", "+1mon", "@q", "@y")
	}
	// other zones: a gap and a doubled hour west of Greenwich, half-hour offsets
	for _, now := range []string{"2024-03-09T07:30:00Z", "2024-11-02T05:30:00Z", "2024-11-03T06:30:00Z"} {
		add(now, "America/New_York", "+1d", "-1d", "@h", "@d", "+1d@h", "-24h")
	}
	add(wed, "America/New_York", "2024-03-10 02:30", "2024-11-03 01:30", "2024-11-03T01:30:00-04:00")
	add(wed, "Asia/Kolkata", "@h", "@d", "-1d@d", "2024-05-15 10:15")
	add("2024-04-06T15:15:00Z", "Australia/Lord_Howe", "@h", "+1d", "@d", "+1d@h")
	add("2024-10-05T15:45:00Z", "Australia/Lord_Howe", "@h", "+1d", "+1d@h", "@d")

	enc := json.NewEncoder(os.Stdout)
	enc.SetEscapeHTML(false)
	for _, c := range cases {
		now, err := time.Parse(time.RFC3339Nano, c.now)
		if err != nil {
			panic(err)
		}
		loc, err := time.LoadLocation(c.zone)
		if err != nil {
			panic(err)
		}
		row := map[string]string{"now": c.now, "zone": c.zone, "in": c.in}
		if t, err := parseTimeIn(c.in, now, loc); err != nil {
			row["err"] = err.Error()
		} else {
			row["want"] = t.Format(time.RFC3339Nano)
		}
		enc.Encode(row)
	}
	for _, in := range []string{"now", " NOW() ", "", "now-1d", "1h", "-24h", "+1d@d", "@w", "@w7",
		"@w3", "@w8", "-1d2h", "-1d-2h", "-mon", "+12qtrs", "@q", "+1M", "+1ms", "@week4", "-é"} {
		row := map[string]any{"rel": in}
		if steps, err := parseRelative(in); err != nil {
			row["err"] = err.Error()
		} else {
			out := [][]any{}
			for _, s := range steps {
				out = append(out, []any{s.Snap, s.N, s.Unit, s.Weekday})
			}
			row["steps"] = out
		}
		enc.Encode(row)
	}
}
