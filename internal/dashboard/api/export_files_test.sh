#!/usr/bin/env bash
# The exported files as a reader gets them: `orvanel serve` on a ClickHouse
# stand-in with a day of web access events; the built-in Web access
# dashboard and a dashboard of awkward titles and event text downloaded with
# curl -OJ and checked by qpdf, pdftotext, pdftoppm and xmllint; the audit
# log holds each export with its byte count.
#   internal/dashboard/api/export_files_test.sh [build-dir]      (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:-$root/build}
bin=$build/cmd/orvanel/orvanel
[ -x "$bin" ] || { echo "SKIP: orvanel is not built"; exit 77; }
[ -x "$build/standins/clickhouse/clickhouse-standin" ] || { echo "SKIP: no ClickHouse stand-in built"; exit 77; }
for tool in qpdf pdftotext pdftoppm pdfinfo xmllint; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/apt-packages.txt)"; exit 77; }
done
export ORVANEL_CHDB_LIBRARY=${ORVANEL_CHDB_LIBRARY:-$root/.deps/chdb/libchdb.so}
. "$root/scripts/lib.sh"
cd "$root"

engine_work

engine_fixture "$work" "$bin"
serve_engine "$work" "$bin"
kill -0 "$engine" || { echo "the engine did not start"; cat "$work/engine.log"; exit 1; }

PYTHONPATH="$root/scripts" python3 - "http://127.0.0.1:$engine_port" "$ch" "$password" "$work" \
  internal/dashboard/builtin/web-access.json <<'PY'
import glob, json, os, re, subprocess, sys
import engine_client
from engine_client import Engine

base, ch, password, work, builtin = sys.argv[1:6]
engine = Engine(base, timeout=300)
failures = []

def fail(msg):
    failures.append(msg)
    print("FAIL:", msg)

# A day of nginx access lines with the fields the built-in panels read.
engine_client.ch_exec(ch,
    "INSERT INTO orvanel.events (_time, _indextime, index, host, source, sourcetype, _raw, fields) "
    "SELECT now64(3) - toIntervalSecond(number * 43), now64(3), 'web', concat('web-', toString(number % 3)), "
    "'/var/log/nginx/access.log', 'nginx:access', 'GET / 200', CAST(concat('{\"http_method\":\"', "
    "arrayElement(['GET','POST','PUT'], 1 + number % 3), '\",\"status\":', "
    "toString(arrayElement([200,200,200,301,404,500], 1 + number % 6)), ',\"uri_path\":\"/p', "
    "toString(number % 11), '\",\"src\":\"10.0.0.', toString(number % 17), '\",\"bytes\":', "
    "toString(100 + number % 900), ',\"duration\":', toString((number % 50) / 100), '}'), 'JSON') "
    "FROM numbers(2000)")

# And one line whose text the PDF strings must escape or replace: brackets,
# a backslash, NUL, DEL and a line break.
engine_client.ch_exec(ch,
    "INSERT INTO orvanel.events (_time, _indextime, index, host, source, sourcetype, _raw, fields) "
    "SELECT now64(3) - toIntervalMinute(5), now64(3), 'odd', 'h', 's', 'raw', concat('open ( ', '\\\\', ' ', "
    "' nul', char(0), ' del', char(127), ' cr', char(13), char(10), 'end) €'), CAST('{}', 'JSON')")

cookie = engine.sign_in("root", password)
with open(os.path.join(work, "cookies"), "w") as f:
    f.write(f"127.0.0.1\tFALSE\t/\tFALSE\t0\torvanel_session\t{cookie}\n")

def export(board, query, out):
    """curl -OJ into the folder out; gives (file path, response headers)."""
    os.makedirs(out, exist_ok=True)
    r = subprocess.run(["curl", "-sS", "-f", "-OJ", "-D", "-", "-b", os.path.join(work, "cookies"),
                        f"{base}/api/dashboards/{board}/export?{query}"],
                       cwd=out, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"export {board}: curl {r.returncode}: {r.stderr}")
    files = glob.glob(os.path.join(out, "*"))
    if len(files) != 1:
        sys.exit(f"export {board}: files {files}")
    return files[0], r.stdout.lower()

def run(*cmd):
    r = subprocess.run(cmd, capture_output=True, text=True)
    return r.returncode, r.stdout, r.stderr

def check_pdf(path, titles, what):
    """qpdf's check, the text of every page and every page drawn; gives the text."""
    code, out, err = run("qpdf", "--check", path)
    if code != 0 or "No syntax or stream encoding errors found" not in out:
        fail(f"{what}: qpdf --check: {code} {out} {err}")
    pages = int(re.search(r"^Pages:\s+(\d+)", run("pdfinfo", path)[1], re.M).group(1))
    text = run("pdftotext", "-layout", path, "-")[1]
    flat = re.sub(r"\s+", " ", text)
    for t in titles:
        if t not in flat:
            fail(f"{what}: pdftotext lacks the panel title {t!r}")
    for i in range(1, pages + 1):
        if f"Page {i} of {pages}" not in flat:
            fail(f"{what}: pdftotext lacks 'Page {i} of {pages}'")
    prefix = path + "-page"
    code, _, err = run("pdftoppm", "-r", "30", path, prefix)
    drawn = sorted(glob.glob(prefix + "*.ppm"))
    if code != 0 or err or len(drawn) != pages:
        fail(f"{what}: pdftoppm gave {len(drawn)} of {pages} pages: {err}")
    for ppm in drawn:
        with open(ppm, "rb") as f:
            raw = f.read()
        # P6, width, height, 255, one white-space byte, then RGB.
        m = re.match(rb"P6\s+\d+\s+\d+\s+255\s", raw)
        data = raw[m.end():] if m else b""
        # Background, frames and charts: a page of only white is a page that did not draw.
        inked = sum(1 for i in range(0, len(data) - 2, 3) if data[i] < 200 or data[i + 1] < 200 or data[i + 2] < 200)
        if inked < len(data) // 3 // 400:
            fail(f"{what}: {os.path.basename(ppm)} is blank ({inked} dark pixels)")
    return pages, flat

def check_audit(board, fmt, size):
    with open(os.path.join(os.environ["ORVANEL_DATA"], "audit", "audit.jsonl")) as f:
        events = [json.loads(l) for l in f if '"dashboard.export"' in l]
    if not any(e.get("target") == board and e.get("details", {}).get("format") == fmt
               and e.get("details", {}).get("bytes") == size for e in events):
        fail(f"audit: no dashboard.export of {board} as {fmt} with {size} bytes in {events}")

# The built-in dashboard, as the issue's curl line fetches it.
with open(builtin) as f:
    web = json.load(f)
titles = [p["title"] for p in web["panels"]]
path, headers = export(web["id"], "format=pdf", os.path.join(work, "web"))
if not re.fullmatch(r"orvanel-web-access-\d{8}-\d{4}\.pdf", os.path.basename(path)):
    fail(f"file name {os.path.basename(path)}")
for h in ("content-type: application/pdf", "cache-control: no-store", "content-disposition: attachment; filename="):
    if h not in headers:
        fail(f"headers lack {h!r}: {headers}")
pages, text = check_pdf(path, titles + ["Web access"], "web access")
for bad in ("No results in this time range.", "cannot draw", "did not finish", "Code: "):
    if bad in text:
        fail(f"web access: a panel shows {bad!r}: {text[:2000]}")
check_audit(web["id"], "pdf", os.path.getsize(path))
print(f"web access: {len(titles)} panels on {pages} pages, {os.path.getsize(path)} bytes")

# Titles the PDF strings must escape or map to WinAnsi, on panels that fill
# three pages; a character WinAnsi lacks prints "?".
odd = ["(brackets) and \\back\\slash", "Zürich – “quoted” … €5", "Tabs\tbecome spaces", "Ünïcödé 日本"]
want = ["(brackets) and \\back\\slash", "Zürich – “quoted” … €5", "Tabs become spaces", "Ünïcödé ??"]
panels = [{"id": f"p{i}", "title": odd[i % len(odd)] + f" #{i}", "type": ["table", "bar", "single", "line"][i % 4],
           "query": "index=web | stats count by host", "layout": {"x": (i % 2) * 6, "y": (i // 2) * 4, "w": 6, "h": 4}}
          for i in range(16)]
panels[15] = dict(panels[15], type="events", query="index=odd")
# A title too wide for its panel is cut whole characters at a time.
panels[0]["title"] = "ü" * 100  # 200 bytes, the most a title holds
board = {"title": "Odd (titles) \\ ü €", "earliest": "-24h", "private": True, "panels": panels}
st, data, _ = engine.call("POST", "/api/dashboards", cookie, json.dumps(board))
if st != 201:
    sys.exit(f"create the dashboard: {st} {data[:300]!r}")
did = json.loads(data)["dashboard"]["id"]
path, _ = export(did, "format=pdf", os.path.join(work, "odd"))
pages, text = check_pdf(path, [want[i % len(want)] + f" #{i}" for i in range(1, 16)] + [board["title"]], "odd titles")
if not re.search(r"\bü{20,}…", text) or "ü?" in text:
    fail(f"odd titles: the long title is not cut at a character: {text[:400]}")
if "open ( \\ nul? del? cr end) €" not in text:
    fail(f"odd titles: the event's text: {text[-600:]}")
if pages < 2:
    fail(f"odd titles: {pages} page(s) for 16 panels 4 rows high")
check_audit(did, "pdf", os.path.getsize(path))

# A range that does not parse: every panel shows its error, the file still checks.
path, _ = export(did, "format=pdf&earliest=yesterday-ish", os.path.join(work, "bad-range"))
_, text = check_pdf(path, [], "bad range")
if "No results in this time range." in text or "earliest" not in text.lower():
    fail(f"bad range: the panels do not show the range's error: {text[:600]}")

path, headers = export(did, "format=svg", os.path.join(work, "svg"))
if not path.endswith(".svg") or "content-type: image/svg+xml" not in headers:
    fail(f"svg: {path} {headers}")
code, _, err = run("xmllint", "--noout", path)
if code != 0:
    fail(f"svg: xmllint: {err}")
check_audit(did, "svg", os.path.getsize(path))

if failures:
    sys.exit(f"{len(failures)} check(s) failed")
print("exported files: all checks passed")
PY
