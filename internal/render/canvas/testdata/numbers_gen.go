//go:build ignore

// Writes numbers_cases.txt: expected texts of num, fmtNum, trimNum and
// compact, with Go's strconv as the reference for correct rounding. Run by
// hand after changing the cases:
//
//	cd internal/render/canvas/testdata && go run numbers_gen.go > numbers_cases.txt
//
// Each line: the function, the value's 64 bits in hex, the decimals (fmtNum
// only, else 0), the unit (fmtNum only, else "-"), the expected text.
package main

import (
	"fmt"
	"math"
	"math/rand"
	"strconv"
	"strings"
)

func num(x float64) string {
	if math.IsNaN(x) || math.IsInf(x, 0) {
		return "0"
	}
	s := strconv.FormatFloat(x, 'f', 2, 64)
	s = strings.TrimRight(s, "0")
	return strings.TrimSuffix(s, ".")
}

func fmtNum(x float64, decimals int, unit string) string {
	if math.IsNaN(x) || math.IsInf(x, 0) {
		return "—"
	}
	if decimals < 0 {
		if x != math.Trunc(x) {
			decimals = 2
		} else {
			decimals = 0
		}
	}
	s := strconv.FormatFloat(math.Abs(x), 'f', decimals, 64)
	whole, frac, _ := strings.Cut(s, ".")
	var b strings.Builder
	if x < 0 {
		b.WriteByte('-')
	}
	for i := 0; i < len(whole); i++ {
		if i > 0 && (len(whole)-i)%3 == 0 {
			b.WriteByte(',')
		}
		b.WriteByte(whole[i])
	}
	frac = strings.TrimRight(frac, "0")
	if frac != "" {
		b.WriteString("." + frac)
	}
	if unit != "" {
		b.WriteString(" " + unit)
	}
	return b.String()
}

func trimNum(x float64) string {
	if math.IsNaN(x) || math.IsInf(x, 0) {
		return "—"
	}
	return strings.TrimSuffix(strconv.FormatFloat(x, 'f', 1, 64), ".0")
}

func compact(x float64) string {
	if math.IsNaN(x) || math.IsInf(x, 0) {
		return "—"
	}
	a := math.Abs(x)
	switch {
	case a >= 1e9:
		return trimNum(x/1e9) + "G"
	case a >= 1e6:
		return trimNum(x/1e6) + "M"
	case a >= 10000:
		return trimNum(x/1000) + "k"
	}
	return fmtNum(x, -1, "")
}

func main() {
	r := rand.New(rand.NewSource(80))
	vals := []float64{0, math.Copysign(0, -1), 1e21, -1e21, 1e22, math.NaN(), math.Inf(1), math.Inf(-1),
		5e-324, -5e-324, 2.2250738585072014e-308, 1e-310, math.MaxFloat64, -math.MaxFloat64,
		0.125, 0.375, 0.625, 2.5, 0.5, 1.5, -0.5, 1234.5, -1234.5, 0.005, 1.005, 0.015, 0.045, 2.675,
		0.004, -0.004, 0.10588, 1.6569, 595, 842, 999999, 1000000, -25000, 9999, 9999.5, 9999.95,
		12.5, 12.34, 12.04, 12.05, 12.25, 12.35, 999949999, 999950000, 999999999, 1e9, 1.25e9, 0.05, 0.25,
		-2500000, 1234567, 9007199254740993, 1 << 53, 0.1, 0.2, 0.3, 1e15 + 0.5, 1e-7}
	// Exact ties at the second and first decimal: k/8 and k/2 scaled.
	for k := -40; k <= 40; k++ {
		vals = append(vals, float64(k)/8, float64(k)/8+1000, float64(k)*0.25, float64(k)/2*1e3+0.5)
	}
	for len(vals) < 2500 {
		switch r.Intn(10) {
		case 0:
			vals = append(vals, math.Float64frombits(r.Uint64()))
		case 1:
			vals = append(vals, (r.Float64()-0.5)*math.Pow(10, float64(r.Intn(24)-6)))
		case 2:
			vals = append(vals, float64(r.Int63n(2000000))/8-125000)
		case 3:
			vals = append(vals, math.Round((r.Float64()-0.5)*2e6)/100+0.005)
		case 4:
			vals = append(vals, math.Float64frombits(r.Uint64()>>12)) // subnormals
		case 5, 6:
			vals = append(vals, float64(r.Int63n(1<<40))/float64(int64(1)<<r.Intn(40)))
		default:
			vals = append(vals, (r.Float64()-0.5)*2e6)
		}
	}
	units := []string{"", "ms", "rows"}
	for i, v := range vals {
		bits := math.Float64bits(v)
		fmt.Printf("num\t%016x\t0\t-\t%s\n", bits, num(v))
		fmt.Printf("trimNum\t%016x\t0\t-\t%s\n", bits, trimNum(v))
		fmt.Printf("compact\t%016x\t0\t-\t%s\n", bits, compact(v))
		if math.Abs(v) < 1e30 || math.IsNaN(v) || math.IsInf(v, 0) {
			d := []int{-1, 0, 2, 3}[i%4]
			u := units[i%3]
			us := u
			if us == "" {
				us = "-"
			}
			fmt.Printf("fmtNum\t%016x\t%d\t%s\t%s\n", bits, d, us, fmtNum(v, d, u))
		}
	}
}
