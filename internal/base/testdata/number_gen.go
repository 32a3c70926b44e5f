//go:build ignore

// Writes number_cases.txt: expected values for the number readers, taken
// from Go's strconv. Run by hand after changing the cases:
//
//	cd internal/base/testdata && go run number_gen.go > number_cases.txt
//
// Each line is a case name and fields separated by tabs; every field is hex.
package main

import (
	"encoding/hex"
	"fmt"
	"math"
	"math/big"
	"math/rand"
	"strconv"
	"strings"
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

func float(s string, bits int) {
	f, err := strconv.ParseFloat(s, bits)
	line("parsefloat", s, strconv.Itoa(bits), strconv.FormatUint(math.Float64bits(f), 10), errText(err))
}

// The exact decimal text halfway between two neighbouring float64s (or
// float32s), and just above and below it: the hard cases of rounding.
func halfways(f float64, bits int) []string {
	var next float64
	if bits == 32 {
		next = float64(math.Nextafter32(float32(f), float32(math.Inf(1))))
	} else {
		next = math.Nextafter(f, math.Inf(1))
	}
	if math.IsInf(next, 0) {
		return nil
	}
	a := new(big.Float).SetPrec(2000).SetFloat64(f)
	b := new(big.Float).SetPrec(2000).SetFloat64(next)
	mid := new(big.Float).SetPrec(2000).Add(a, b)
	mid.Quo(mid, big.NewFloat(2).SetPrec(2000))
	text := mid.Text('e', -1)
	m, e, _ := strings.Cut(text, "e")
	return []string{text, m + "0000000000000000000001e" + e, lower(m) + "e" + e}
}

// The decimal mantissa m with its last digit lowered by one (m has many
// digits, so this lands just below the halfway point).
func lower(m string) string {
	digits := []byte(m)
	for i := len(digits) - 1; i >= 0; i-- {
		if digits[i] == '.' {
			continue
		}
		if digits[i] > '0' {
			digits[i]--
			return string(digits)
		}
		digits[i] = '9'
	}
	return m
}

func main() {
	fixed := []string{
		"", "0", "-0", "+0", "1", "+1", "-1", "1.5", ".5", "5.", ".", "-.", "+", "-", "e5", "1e", "1e+", "1e-",
		"1e5", "1E5", "1e+5", "1e-5", "1.5e3", ".5e-3", "00012", "0012.5e0", "123456789012345678901234567890",
		"0.000000000000000000000000000000000000001", "1e308", "1.7976931348623157e308", "1.7976931348623158e308",
		"1.7976931348623159e308", "1e309", "-1e309", "1e-308", "2.2250738585072011e-308", "2.2250738585072012e-308",
		"4.9e-324", "5e-324", "2.4703282292062327e-324", "2.4703282292062328e-324", "3e-324", "1e-324", "1e-350",
		"1e-400000", "-1e-400000", "1e400000", "1e99999999999999999999", "1e-99999999999999999999",
		"0e99999999999999999999", "0e-99999999999999999999", "0.0e400", "1_000", "1_000.5", "_1", "1_", "1__0",
		"0x1p0", "0x1P0", "0X1p0", "0x1", "0x", "0xp1", "0x.p1", "0x.8p1", "0x1.8p1", "0x1.8p+1", "0x1.8p-1",
		"0x_1p0", "0x1_0p0", "0x1__0p0", "0x1p_1", "0x1p1_0", "0x1_p0", "0x1.fffffffffffffp1023",
		"0x1.fffffffffffff8p1023", "0x1.fffffffffffff7ffffp1023", "0x1p1024", "0x1p-1022", "0x1p-1074", "0x1p-1075",
		"0x1.8p-1075", "0x1p-1076", "0x1.0000000000001p0", "0x1.00000000000008p0", "0x1.00000000000018p0",
		"0x1.000000000000080000000001p0", "-0x1p-2", "0x1e1", "0x1.8e1", "0xg", "0x1pz", "1p1", "0x1p",
		"inf", "Inf", "INF", "+inf", "-inf", "+Inf", "-Inf", "infinity", "Infinity", "-INFINITY", "+infinity",
		"infin", "infinit", "infinityx", "infx", "in", "nan", "NaN", "NAN", "+nan", "-nan", "nanx", "na",
		"1.0.0", "1e1e1", "1e1.5", " 1", "1 ", "1,5", "١", "0b101", "0o17", "1e-0", "-0e0", "1d", "1f", "0x1.p0",
		"1e0001", "12345678901234567890e-20", "9007199254740993", "9007199254740992.5",
		"9007199254740993.0000000000000000000001", "100000000000000016777215", "100000000000000016777216",
		"0.1", "0.2", "0.3", "3.4028235e38", "3.4028236e38", "3.40282357e38", "1e39", "1.4e-45", "7e-46", "7.1e-46",
		"1.17549435e-38", "16777217", "0x1.fffffep127", "0x1.ffffffp127", "0x1p128", "0x1p-149", "0x1p-150",
		"0x1.8p-150", "\x00", "1\x00", "1e\xff",
		"4.4501477170144022721148195934182639518696390927032912960468522194496444440421538910330590478162701758282983178260792422137401728773891892910553144148156412434867599762821265346585071045737627442980259622449029037796981144446145705102663115100318287949527959668236039986479250965780342141637013812613333119898765515451440315261253813266652951306000184917766328660755595837392240989947807556594098101021612198814605258742579179000071675999344145086087205681577915435923018910334964869420614052182892431445797605163650903606514140377217442262561590244668525767372446430075513332450079650686719491377688478005309963967709758965844137894433796621993967316936280457084866613206797017728916080020698679408551343728867675409720757232455434770912461317493580281734466552734375e-308",
		"2.4703282292062327208828439643411068618252990130716238221279284125033775363510437593264991818081799618989828234772285886546332835517796989819938739800539093906315035659515570226392290858392449105184435931802849936536152500319370457678249219365623669863658480757001585769269903706311928279558551332927834338409351978015531246597263579574622766465272827220056374006485499977096599470454020828166226237857393450736339007967761930577506740176324673600968951340535537458516661134223766678604162159680461914467291840300530057530849048765391711386591646239524912623653881879636239373280423891018672348497668235089863388587925628302755995657524455507255189313690836254779186948667994968324049705821028513185451396213837722826145437693412532098591327667236328125e-324",
	}
	for _, s := range fixed {
		float(s, 64)
		float(s, 32)
	}
	r := rand.New(rand.NewSource(1))
	for i := 0; i < 240; i++ {
		var f float64
		switch i % 3 {
		case 0:
			f = math.Float64frombits(r.Uint64())
		case 1:
			f = float64(math.Float32frombits(r.Uint32()))
		default:
			f = r.ExpFloat64() * math.Pow(10, float64(r.Intn(40)-20))
		}
		if math.IsNaN(f) || math.IsInf(f, 0) {
			continue
		}
		f = math.Abs(f)
		bits := 64
		if i%3 == 1 {
			bits = 32
		}
		if i%3 != 0 || i < 30 {
			for _, s := range halfways(f, bits) {
				float(s, bits)
			}
		}
		float(strconv.FormatFloat(f, 'g', 17, 64), 64)
		float(strconv.FormatFloat(f, 'x', -1, 64), 64)
		float(strconv.FormatFloat(f, 'x', 12, 64), 64)
		float(strconv.FormatFloat(f, 'x', 5, 64), 32)
	}
	for _, f := range []float64{5e-324, 2.2250738585072014e-308, 2.225073858507201e-308, math.MaxFloat64, 1, 0.5,
		float64(math.SmallestNonzeroFloat32), float64(math.MaxFloat32)} {
		for _, s := range halfways(f, 64) {
			float(s, 64)
		}
		for _, s := range halfways(f, 32) {
			float(s, 32)
		}
	}

	ints := []string{
		"", "0", "-0", "+0", "1", "+1", "-1", "12345", "-12345", "007", "08", "0x1f", "0X1F", "0b101", "0B101",
		"0o17", "0O17", "017", "0x", "0b", "0o", "0x_1f", "0x1_f", "0x1__f", "0x1f_", "1_000", "_1000", "1000_",
		"0_1", "0_8", "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
		"18446744073709551615", "18446744073709551616", "99999999999999999999x", "-99999999999999999999x",
		"0x7fffffffffffffff", "0x8000000000000000", "0xffffffffffffffff", "0x10000000000000000", "1e3", "1.0",
		" 1", "1 ", "--1", "+-1", "-+1", "z", "Z", "zz", "10", "ff", "FF", "777", "102", "-80", "127", "128",
		"-128", "-129", "255", "256", "65535", "2147483647", "2147483648", "-2147483648", "4294967295",
		"4294967296", "\xff", "1\x00", "٣",
	}
	bases := []int{0, 10, 2, 8, 16, 36, 1, 37, -1}
	sizes := []int{64, 32, 8, 0, 65, -1}
	for _, s := range ints {
		for _, base := range bases {
			for _, size := range sizes {
				if base != 0 && base != 10 && size != 64 {
					continue
				}
				if (size == 65 || size == -1) && base != 10 {
					continue
				}
				i, err := strconv.ParseInt(s, base, size)
				line("parseint", s, strconv.Itoa(base), strconv.Itoa(size), strconv.FormatInt(i, 10), errText(err))
				u, err := strconv.ParseUint(s, base, size)
				line("parseuint", s, strconv.Itoa(base), strconv.Itoa(size), strconv.FormatUint(u, 10), errText(err))
			}
		}
		i, err := strconv.Atoi(s)
		line("atoi", s, strconv.Itoa(i), errText(err))
	}
}
