# The line of a pair run in turns, for the scripts (bench/ratio_line.h's for
# the programs; bench/smoke looks for it): each input line is one round,
# "ours ref" (times, rates, whatever the goal divides), and the line gives
# the ratio of the two sides' medians, the 25th-75th percentiles of the
# rounds' own ratios and the number of rounds:
#
#   awk -v what="auth/me session/GET /" -f bench/ratio_line.awk rounds.txt
#   ratio auth/me session/GET /: 0.83x (p25-p75 0.80-0.86, 5 rounds)
function pct(v, n, p,   i, j, t, s) {  # by rank, as bench/percentile.h
  for (i = 1; i <= n; i++) s[i] = v[i]
  for (i = 2; i <= n; i++) {
    t = s[i]
    for (j = i - 1; j >= 1 && s[j] > t; j--) s[j + 1] = s[j]
    s[j + 1] = t
  }
  i = int(n * p / 100) + 1
  return s[i > n ? n : i]
}
NF >= 2 && $2 > 0 { n++; a[n] = $1 + 0; b[n] = $2 + 0; r[n] = $1 / $2 }
END {
  if (n == 0) { print "ratio_line.awk: no rounds" > "/dev/stderr"; exit 1 }
  printf "ratio %s: %.2fx (p25-p75 %.2f-%.2f, %d rounds)\n", what, pct(a, n, 50) / pct(b, n, 50), pct(r, n, 25),
    pct(r, n, 75), n
}
