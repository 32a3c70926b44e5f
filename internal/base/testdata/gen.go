// Writes text_cases.txt: expected values for the text helpers, taken from
// Go's standard library. Run by hand after changing the cases:
//
//	cd internal/base/testdata && go run gen.go > text_cases.txt
//
// Each line is a case name and fields separated by tabs; every field is hex.
package main

import (
	"encoding/base64"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"math"
	"strconv"
	"strings"
	"time"
	"unicode"
)

func line(kind string, fields ...string) {
	out := []string{kind}
	for _, f := range fields {
		out = append(out, hex.EncodeToString([]byte(f)))
	}
	fmt.Println(strings.Join(out, "\t"))
}

func errText(err error) string {
	if err == nil {
		return ""
	}
	return err.Error()
}

func main() {
	quoted := []string{
		"", "abc", "a\tb\nc\r", "\"quoted\" and \\", "'single'", "\x00\x01\x1f\x7f",
		"\a\b\f\v", "\xc3", "Ã", "caf\xc3\xa9", "\xff\xfe", "\xe2\x82", "日本語",
		"\u00a0nbsp", "\u00adsoft", "\u200bzero", "\u2028\u2029", "\ufeffbom",
		"\U0001F600 smile", "\U000E0001 tag", "\uffff", "\ufffd", "\xed\xa0\x80",
		"my file.json", "<>&", "\u0300 combining", "\u0378 unassigned", "\U0010ffff",
	}
	for _, s := range quoted {
		line("quote", s, strconv.Quote(s), strconv.QuoteToASCII(s))
	}
	for _, r := range []rune{'a', ' ', '\n', '\'', '"', '\\', 0xc3, 0x7f, 0, 0xa0, 0x2028, 0xd800, 0x110000, 0x1F600, 0xe9} {
		line("quoterune", strconv.Itoa(int(r)), strconv.QuoteRune(r))
	}
	for _, s := range []string{`"abc"`, `'a'`, "`raw\\n`", `"\x41\101\u00e9\U0001F600\n"`, `"bad`, `'ab'`, `"\q"`, `"a"b"`, `"\'"`, `'\"'`} {
		u, err := strconv.Unquote(s)
		line("unquote", s, u, errText(err))
	}

	durations := []time.Duration{
		0, 1, 999, 1000, 1500, 999999, 1000000, 1500000, 999999999,
		time.Second, 3723500 * time.Millisecond, -2 * time.Minute, time.Hour,
		90 * time.Minute, 100 * time.Hour, time.Duration(math.MaxInt64), time.Duration(math.MinInt64),
		-1, -1500, 61 * time.Second, 1*time.Hour + 1*time.Nanosecond,
	}
	for _, d := range durations {
		line("fmtdur", strconv.FormatInt(int64(d), 10), d.String())
	}
	parses := []string{
		"0", "-0", "+0", "1h2m3.5s", "1.5µs", "1.5μs", "1.5us", "300ms", "-1.5h", "2h45m",
		"1", "x", "", "1x", "1.s", ".5s", ".s", "-", "1h-2m", "9223372036854775807ns",
		"9223372036854775808ns", "-9223372036854775808ns", "2562048h", "1.0000000000000000001s",
		"0.333333333333333333333h", "1d", "5 s", "1e3s", "10\xffs", "s",
	}
	for _, s := range parses {
		d, err := time.ParseDuration(s)
		line("parsedur", s, strconv.FormatInt(int64(d), 10), errText(err))
	}

	times := []time.Time{
		{},
		time.Date(2024, 5, 1, 10, 0, 0, 0, time.UTC),
		time.Date(2024, 5, 1, 10, 0, 0, 500000000, time.UTC),
		time.Date(2024, 5, 1, 10, 0, 0, 123456789, time.UTC),
		time.Date(2024, 5, 1, 10, 0, 0, 100, time.UTC),
		time.Date(1999, 12, 31, 23, 59, 59, 10, time.FixedZone("", 2*3600)),
		time.Date(2000, 2, 29, 1, 2, 3, 0, time.FixedZone("", -(5*3600+30*60))),
		time.Date(1970, 1, 1, 0, 0, 0, 0, time.UTC),
	}
	for _, t := range times {
		_, off := t.Zone()
		line("fmttime", strconv.FormatInt(t.Unix(), 10), strconv.Itoa(t.Nanosecond()), strconv.Itoa(off),
			t.Format(time.RFC3339), t.Format(time.RFC3339Nano))
	}
	tparses := []string{
		"2024-05-01T10:00:00Z", "2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00.123456789123Z",
		"2024-05-01T10:00:00+02:00", "2024-05-01T10:00:00-05:30", "2024-05-01T10:00:00,5Z",
		"0001-01-01T00:00:00Z", "2024-02-30T00:00:00Z", "2024-13-01T00:00:00Z", "2024-05-01T24:00:00Z",
		"2024-05-01T10:60:00Z", "2024-05-01T10:00:60Z", "2024-05-01 10:00:00Z", "2024-05-01T10:00:00",
		"2024-05-01T10:00:00Zjunk", "x", "", "2024-5-01T10:00:00Z", "2024-05-01T1:00:00Z",
		"2024-05-01T10:00:00+25:00", "2024-05-01T10:00:00+0200", "2024-05-01T10:00:00.Z",
		"2023-02-29T00:00:00Z", "2000-02-29T00:00:00Z", "2024-05-01T10:00:00z", "2024-05-01T10:00:00+24:00",
	}
	for _, s := range tparses {
		t, err := time.Parse(time.RFC3339, s)
		_, off := t.Zone()
		line("parsetime", s, strconv.FormatInt(t.Unix(), 10), strconv.Itoa(t.Nanosecond()), strconv.Itoa(off), errText(err))
	}

	floats := []float64{
		0, math.Copysign(0, -1), 1, -1, 0.1, 0.2, 1.0 / 3, 100, 123456789, 1e20, 1e21, 1e-6, 1e-7,
		1.5e-7, 123.456, 1e100, 5e-324, math.MaxFloat64, math.SmallestNonzeroFloat32, 2.5, 0.5, 1.5,
		9007199254740993, 12345678901234567890, 0.000123, 1e6, 1e-5, 3.14159, math.Inf(1), math.Inf(-1), math.NaN(),
	}
	type spec struct {
		f    byte
		prec int
	}
	specs := []spec{{'g', -1}, {'e', -1}, {'f', -1}, {'G', -1}, {'E', -1}, {'g', 3}, {'g', 0}, {'e', 2}, {'f', 2}, {'f', 0}, {'g', 17}, {'e', 20}}
	for _, f := range floats {
		for _, sp := range specs {
			for _, bits := range []int{64, 32} {
				line("fmtfloat", strconv.FormatUint(math.Float64bits(f), 10), string(sp.f), strconv.Itoa(sp.prec),
					strconv.Itoa(bits), strconv.FormatFloat(f, sp.f, sp.prec, bits))
			}
		}
		if !math.IsInf(f, 0) && !math.IsNaN(f) {
			j64, _ := json.Marshal(f)
			j32, err := json.Marshal(float32(f))
			if err != nil {
				j32 = nil // no float32 form
			}
			line("jsonfloat", strconv.FormatUint(math.Float64bits(f), 10), string(j64), string(j32))
		}
	}

	encs := map[string]*base64.Encoding{
		"std": base64.StdEncoding, "url": base64.URLEncoding, "rawstd": base64.RawStdEncoding, "rawurl": base64.RawURLEncoding,
	}
	names := []string{"std", "url", "rawstd", "rawurl"}
	for _, n := range names {
		for _, s := range []string{"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\xfd\xfc", "\xfb\xff"} {
			line("b64enc", n, s, encs[n].EncodeToString([]byte(s)))
		}
		for _, s := range []string{"", "Zg==", "Zg", "Zm8=", "Zm8", "Zm9v", "Zg=", "Z", "Zh==", "Zm9=", "Zm9v\nYmFy", "Zm9v\r\nYg==",
			"Zm9v!", "Zg==Zg==", "+/+/", "-_-_", "Zg=\n=", "Zm9vYmFy====", "=", "Zg==\n", "Z===", "////"} {
			b, err := encs[n].DecodeString(s)
			line("b64dec", n, s, string(b), errText(err))
			b, err = encs[n].Strict().DecodeString(s)
			line("b64strict", n, s, string(b), errText(err))
		}
	}

	for _, s := range []string{"", "\x00\x7f\xff", "hello, world"} {
		line("hexenc", s, hex.EncodeToString([]byte(s)))
	}
	for _, s := range []string{"", "00ff", "DEADbeef", "0", "zz", "0g", "g0", "abc", "abz", "0\n", "\n",
		"'0", "0'", "\xc3\x83", "\xa0\xa0", "\xad0", "\x7f0", "  "} {
		b, err := hex.DecodeString(s)
		line("hexdec", s, string(b), errText(err))
	}
	for _, s := range []string{"", " \t\n\v\f\r ", " a b ", "\u0085x\u0085", "\u00a0x\u00a0", "\u3000x\u2029",
		"\u200bx\u200b", "\ufeffx", "x\xc2", "\xc2 x \xa0", " \xff ", "\xe3\x80 ", " \x80\x80\x80\x80",
		"\u2000\u200a", "\x1c\x1dx\x1e\x1f", "日本 "} {
		line("trimspace", s, strings.TrimSpace(s))
	}

	for _, s := range []string{"ABC", "àÀéÉ", "STRASSE", "straße", "ǅ", "ΣΑΣ", "İı", "\xffA", "Kelvin\u212a", "ſ"} {
		line("case", s, strings.ToLower(s), strings.ToUpper(s))
	}
	// Every rune whose case mappings are not itself, and the printable ranges.
	for r := rune(0); r <= unicode.MaxRune; r++ {
		l, u, t := unicode.ToLower(r), unicode.ToUpper(r), unicode.ToTitle(r)
		if l != r || u != r || t != r {
			fmt.Printf("casemap\t%d\t%d\t%d\t%d\n", r, l, u, t)
		}
	}
	start := rune(-1)
	for r := rune(0); r <= unicode.MaxRune+1; r++ {
		p := r <= unicode.MaxRune && strconv.IsPrint(r)
		if p && start < 0 {
			start = r
		} else if !p && start >= 0 {
			fmt.Printf("printrange\t%d\t%d\n", start, r-1)
			start = -1
		}
	}
	pairs := [][2]string{{"Go", "GO"}, {"k", "\u212a"}, {"ſ", "S"}, {"σ", "ς"}, {"Σ", "ς"}, {"ß", "SS"}, {"ß", "ẞ"},
		{"i", "İ"}, {"I", "ı"}, {"abc", "abd"}, {"abc", "ab"}, {"\xff", "\xfe"}, {"ǅ", "ǆ"}, {"θ", "ϑ"}, {"Ꭰ", "ꭰ"}}
	for _, p := range pairs {
		line("fold", p[0], p[1], strconv.FormatBool(strings.EqualFold(p[0], p[1])))
	}
}
