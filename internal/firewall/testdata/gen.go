// Writes entries.txt: how Go's net/netip reads 10,000 generated address and
// network entries, by the entry rules of the firewall (trimmed; a text with
// "/" is a network, unmapped and masked; a text with ":" or only digits and
// dots is an address without zone, unmapped). Run by hand after changing the
// generator:
//
//	cd internal/firewall/testdata && go run gen.go > entries.txt
//
// Each line is the entry text in hex, a tab, and the canonical text in hex
// with its kind ("address" or "network"), or "refused".
package main

import (
	"encoding/hex"
	"fmt"
	"math/rand"
	"net/netip"
	"strings"
)

var rng = rand.New(rand.NewSource(114))

func pick(options ...string) string { return options[rng.Intn(len(options))] }

func octet() string {
	switch rng.Intn(20) {
	case 0:
		return fmt.Sprintf("0%d", rng.Intn(10)) // leading zero
	case 1:
		return fmt.Sprint(256 + rng.Intn(50))
	case 2:
		return "0"
	case 3:
		return "255"
	default:
		return fmt.Sprint(rng.Intn(256))
	}
}

func v4() string {
	n := 4
	switch rng.Intn(25) {
	case 0:
		n = 3
	case 1:
		n = 5
	}
	parts := make([]string, n)
	for i := range parts {
		parts[i] = octet()
	}
	s := strings.Join(parts, ".")
	switch rng.Intn(40) {
	case 0:
		s += "."
	case 1:
		s = "." + s
	case 2:
		s = strings.Replace(s, ".", "..", 1)
	}
	return s
}

func group() string {
	switch rng.Intn(40) {
	case 0, 1, 2, 3, 8, 9, 10, 11, 12, 13, 14, 15:
		return "0"
	case 4:
		return fmt.Sprintf("%04x", rng.Intn(65536)) // leading zeros
	case 5:
		return strings.ToUpper(fmt.Sprintf("%x", rng.Intn(65536)))
	case 6:
		return fmt.Sprintf("%05x", rng.Intn(65536)) // five digits
	case 7:
		return "ffff"
	default:
		return fmt.Sprintf("%x", rng.Intn(65536))
	}
}

func v6() string {
	switch rng.Intn(10) {
	case 0:
		return "::ffff:" + v4() // mapped
	case 1:
		return fmt.Sprintf("::ffff:%x:%x", rng.Intn(65536), rng.Intn(65536))
	case 2:
		return "::" + pick("", "1", "2", v4(), group())
	}
	n := 8
	if rng.Intn(8) == 0 {
		n = 7 + rng.Intn(3)
	}
	groups := make([]string, n)
	for i := range groups {
		groups[i] = group()
	}
	if rng.Intn(10) == 0 && n >= 6 {
		groups = append(groups[:6], v4()) // embedded IPv4
	}
	s := strings.Join(groups, ":")
	if rng.Intn(3) == 0 {
		// Compress a run of groups by hand, sometimes a run that is not zero,
		// sometimes twice.
		i := rng.Intn(len(groups))
		j := i + rng.Intn(len(groups)-i)
		s = strings.Join(groups[:i], ":") + "::" + strings.Join(groups[j:], ":")
		if rng.Intn(15) == 0 {
			s += "::1"
		}
	}
	switch rng.Intn(30) {
	case 0:
		s += "%eth0"
	case 1:
		s += "%"
	case 2:
		s += ":"
	}
	return s
}

func length(max int) string {
	switch rng.Intn(20) {
	case 0:
		return fmt.Sprint(max + 1 + rng.Intn(10))
	case 1:
		return fmt.Sprintf("0%d", rng.Intn(10))
	case 2:
		return pick("", "+8", "-1", "x", "8 ", "1/2")
	case 3:
		return "0"
	case 4:
		return fmt.Sprint(max)
	default:
		if max == 128 && rng.Intn(3) == 0 {
			return fmt.Sprint(80 + rng.Intn(49)) // around the mapped range
		}
		return fmt.Sprint(rng.Intn(max + 1))
	}
}

func text() string {
	var s string
	switch rng.Intn(4) {
	case 0:
		s = v4()
	case 1:
		s = v4() + "/" + length(32)
	case 2:
		s = v6()
	default:
		s = v6() + "/" + length(128)
	}
	switch rng.Intn(15) {
	case 0:
		s = " " + s + "\t"
	case 1:
		s = "\n" + s
	}
	return s
}

func onlyDigitsAndDots(s string) bool {
	for _, c := range s {
		if c != '.' && (c < '0' || c > '9') {
			return false
		}
	}
	return true
}

func unmap(p netip.Prefix) netip.Prefix {
	if p.Addr().Is4In6() && p.Bits() >= 96 {
		return netip.PrefixFrom(p.Addr().Unmap(), p.Bits()-96)
	}
	return p
}

// The canonical text and kind, or ok false.
func entry(s string) (string, string, bool) {
	t := strings.TrimSpace(s)
	switch {
	case t == "":
		return "", "", false
	case strings.Contains(t, "/"):
		p, err := netip.ParsePrefix(t)
		if err != nil {
			return "", "", false
		}
		return unmap(p).Masked().String(), "network", true
	case strings.Contains(t, ":") || onlyDigitsAndDots(t):
		a, err := netip.ParseAddr(t)
		if err != nil || a.Zone() != "" {
			return "", "", false
		}
		return a.Unmap().String(), "address", true
	}
	return "", "", false
}

func main() {
	seen := map[string]bool{}
	for len(seen) < 10000 {
		s := text()
		if seen[s] {
			continue
		}
		seen[s] = true
		canon, kind, ok := entry(s)
		if ok {
			fmt.Printf("%s\t%s\t%s\n", hex.EncodeToString([]byte(s)), kind, hex.EncodeToString([]byte(canon)))
		} else {
			fmt.Printf("%s\trefused\n", hex.EncodeToString([]byte(s)))
		}
	}
}
