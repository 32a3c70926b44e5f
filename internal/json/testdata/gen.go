// Writes cases.txt: what Go's encoding/json makes of the test inputs. Run by
// hand after changing the cases:
//
//	cd internal/json/testdata && go run gen.go > cases.txt
//
// Each line is a case name and fields separated by tabs; every field is hex.
package main

import (
	"bytes"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"strings"
	"time"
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

func noEscape(v any) string {
	var b bytes.Buffer
	e := json.NewEncoder(&b)
	e.SetEscapeHTML(false)
	if err := e.Encode(v); err != nil {
		return "error: " + err.Error()
	}
	return strings.TrimSuffix(b.String(), "\n")
}

func marshal(v any) string {
	b, err := json.Marshal(v)
	if err != nil {
		return "error: " + err.Error()
	}
	return string(b)
}

func indent(v any, prefix, ind string) string {
	b, err := json.MarshalIndent(v, prefix, ind)
	if err != nil {
		return "error: " + err.Error()
	}
	return string(b)
}

type Inner struct {
	A int64  `json:"a"`
	B string `json:"b,omitempty"`
}

type Rec struct {
	Name  string            `json:"name"`
	Age   int64             `json:"age,omitempty"`
	Small int8              `json:"small"`
	U     uint32            `json:"u"`
	Big   uint64            `json:"big"`
	F     float64           `json:"f"`
	F32   float32           `json:"f32"`
	Ok    bool              `json:"ok"`
	Roles []string          `json:"roles"`
	Tags  []string          `json:"tags,omitempty"`
	Note  *string           `json:"note,omitempty"`
	Opt   *int64            `json:"opt"`
	M     map[string]int64  `json:"m"`
	IM    map[int64]string  `json:"im,omitempty"`
	In    Inner             `json:"in"`
	Ins   []Inner           `json:"ins"`
	PIn   *Inner            `json:"pin,omitempty"`
	Raw   json.RawMessage   `json:"raw,omitempty"`
	T     time.Time         `json:"t"`
	D     time.Duration     `json:"d"`
	Bytes []byte            `json:"bytes"`
	S     int64             `json:"s,string"`
	MixedCase string        `json:"MixedCase"`
}

func fresh() Rec {
	return Rec{Name: "def", In: Inner{A: 7}, Tags: []string{"t"}}
}

func main() {
	strs := []string{
		"", "plain", "<a href=\"x\">&amp;</a>", "\u2028\u2029", "bad \xff\xfe utf8", "\xc3", "Ã",
		"\x00\x01\x07\x08\x09\x0a\x0b\x0c\x0d\x1f\x7f", "back\\slash \"quote\" /slash", "日本語 \U0001F600",
		"\ufffd", "\xed\xa0\x80",
	}
	for _, s := range strs {
		line("str", s, marshal(s), noEscape(s))
	}

	values := []string{
		`null`, `true`, `false`, `0`, `-0`, `1e21`, `1E-7`, `0.1`, `12345678901234567890123`, `-9223372036854775808`,
		`18446744073709551615`, `1.0`, `"x"`, `[]`, `{}`, `[[]]`, `{"a":{}}`, `[1,[2,[3,{}]],[]]`,
		`{"b":1,"a":2,"c":{"z":[],"y":{}}}`, ` { "k" : [ 1 , 2 ] } `, `{"a":1,"a":2}`, `{"<":"&>"}`,
		`"\u00e9\u2028\ud83d\ude00\ud800\udc00x\ud800"`, `"\ud800\u0041"`, `"\udc00"`, `"\/\b\f\n\r\t\"\\"`,
		"\"\xff\"", "\"\u2028\"",
		``, ` `, `x`, `nul`, `nulx`, `truex`, `tr`, `-`, `-a`, `01`, `1.`, `1.a`, `1e`, `1e+`, `1ex`, `.5`, `+1`,
		`[1,]`, `[1 2]`, `[,]`, `{,}`, `{"a"}`, `{"a" 1}`, `{"a":}`, `{"a":1,}`, `{"a":1 "b":2}`, `{1:2}`,
		`"abc`, "\"a\x01\"", `"\x"`, `"\u12"`, `"\u12`, `"\`, `[nul`, `{"a":1.`, `"\u12g4"`, `[1]]`, `{} {}`, `"\xc3"x`, "\"ok\"\xc3",
		`[` + strings.Repeat(`[`, 9999) + strings.Repeat(`]`, 10000), strings.Repeat(`[`, 10001),
		strings.Repeat(`{"a":`, 10001),
	}
	for _, in := range values {
		d := json.NewDecoder(strings.NewReader(in))
		d.UseNumber()
		var v any
		err := json.Unmarshal([]byte(in), &v)
		if err == nil {
			v = nil
			_ = d.Decode(&v)
			if len(in) > 1000 { // deep input: indented text would be huge
				line("value", in, "", marshal(v), noEscape(v), "skip", "skip")
				continue
			}
			line("value", in, "", marshal(v), noEscape(v), indent(v, ">", "  "), indent(v, "", "\t"))
		} else {
			line("value", in, errText(err), "", "", "", "")
		}
	}

	texts := []string{
		` { "a" : [ 1 , { } , [ ] , "x y" ] , "b" : "<&>\u2028" } `, `[]`, `{"a":[]}`, `"s"`, `  [1]  `, `{"a":1,}`,
		"\"\u2028\"",
	}
	for _, t := range texts {
		var c, i bytes.Buffer
		cerr := json.Compact(&c, []byte(t))
		ierr := json.Indent(&i, []byte(t), "", "  ")
		line("text", t, c.String(), errText(cerr), i.String(), errText(ierr), fmt.Sprint(json.Valid([]byte(t))))
	}

	recs := []string{
		`{}`,
		`{"name":"bob","age":42,"small":-5,"u":7,"big":18446744073709551615,"f":0.1,"f32":1.5,"ok":true}`,
		`{"NAME":"upper","Age":3}`,
		`{"name":"exact","NAME":"later"}`,
		`{"roles":[],"tags":[],"m":{},"opt":5,"note":"n"}`,
		`{"roles":null,"tags":null,"m":null,"opt":null,"note":null}`,
		`{"roles":["a","b"],"m":{"z":1,"a":2},"im":{"10":"x","9":"y","-1":"z"}}`,
		`{"in":{"b":"x"},"ins":[{"a":1},{"b":"y"}],"pin":{"a":3}}`,
		`{"in":null,"name":null,"age":null}`,
		`{"unknown":1,"other":{"deep":[1,2]}}`,
		`{"raw":{"k":[1,"2",{"x":null}]}}`,
		`{"t":"2024-05-01T10:00:00.5+02:00","d":1500000000}`,
		`{"t":"2024-05-01T10:00:00Z"}`,
		`{"bytes":"aGVsbG8="}`,
		`{"bytes":""}`,
		`{"s":"12"}`,
		`{"mixedcase":"folded"}`,
		`{"age":"old"}`,
		`{"small":300}`,
		`{"small":1.5}`,
		`{"u":-1}`,
		`{"age":1e3}`,
		`{"in":{"a":"x"}}`,
		`{"ins":[{"a":true}]}`,
		`{"roles":"a"}`,
		`{"m":[]}`,
		`{"m":{"a":"b"}}`,
		`{"im":{"x":"y"}}`,
		`{"in":[]}`,
		`{"ok":"true"}`,
		`{"f":"1"}`,
		`{"name":5,"age":6}`,
		`{"age":"x","small":"y"}`,
		`{"d":"1s"}`,
		`{"f32":1e40}`,
		`{"big":18446744073709551616}`,
		`[]`,
		`"str"`,
		`null`,
		`{"s":12}`,
		`{"s":"x"}`,
		`{"t":5}`,
		`{"t":"yesterday"}`,
		`{"bytes":"!!"}`,
		`{"name":"\u00e9\u2028<>&"}`,
	}
	for _, in := range recs {
		r := fresh()
		err := json.Unmarshal([]byte(in), &r)
		line("record", in, errText(err), marshal(r), noEscape(r), indent(r, "", "  "))
	}
	// Top-level targets other than records.
	{
		var n int64
		err := json.Unmarshal([]byte(`"x"`), &n)
		line("top", `"x"`, "int64", errText(err))
		var sl []Inner
		err = json.Unmarshal([]byte(`{}`), &sl)
		line("top", `{}`, "[]main.Inner", errText(err))
		var m map[string]Inner
		err = json.Unmarshal([]byte(`{"k":{"a":"s"}}`), &m)
		line("top", `{"k":{"a":"s"}}`, "map[string]main.Inner", errText(err))
	}
}
