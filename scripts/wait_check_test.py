#!/usr/bin/env python3
"""scripts/wait_check.py over a table of loops: the counted waits of each
language it reads are refused, and deadline waits, pacing loops and loops
that only look alike are left alone."""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wait_check  # noqa: E402

# (name, file name, text, refused)
CASES = [
    # Shell.
    ("shell: seq, break", "t.sh", 'for _ in $(seq 1 100); do [ -s f ] && break; sleep 0.1; done\n', True),
    ("shell: seq of a variable, return", "t.sh",
     'w() {\n  for _ in $(seq "$tries"); do\n    curl -sf "$u" && return 0\n    sleep 0.1\n  done\n}\n', True),
    ("shell: brace range, exit", "t.sh", 'for i in {1..50}; do\n  ok && exit 0\n  sleep 1\ndone\n', True),
    ("shell: arithmetic for", "t.sh", 'for ((i = 0; i < 30; i++)); do ready && break; sleep 0.2; done\n', True),
    ("shell: literal list", "t.sh", 'for t in 1 2 3 4 5; do up && break; sleep 1; done\n', True),
    ("shell: while over a counter", "t.sh",
     'i=0\nwhile [ "$i" -lt 50 ] && ! up; do\n  sleep 0.1\n  i=$((i + 1))\ndone\n', True),
    ("shell: until over a counter", "t.sh", 'n=0\nuntil [ $n -ge 9 ]; do up && break; ((n++)); sleep 1; done\n', True),
    ("shell: no extension, bash", "start", '#!/usr/bin/env bash\nfor _ in $(seq 9); do up && break; sleep 1; done\n',
     True),
    ("shell: Python in a here-document", "t.sh",
     'python3 - <<\'PY\'\nimport time\nfor _ in range(30):\n    if up():\n        break\n    time.sleep(1)\nPY\n',
     True),
    ("shell: wait_until", "t.sh", 'wait_until 120 \'[ -s "$work/port" ]\' || fail "no port"\n', False),
    ("shell: a deadline on SECONDS", "t.sh",
     'end=$((SECONDS + 60))\nwhile [ $SECONDS -lt $end ]; do up && break; sleep 0.1; done\n', False),
    ("shell: paced rounds", "t.sh", 'for t in $(seq 1 "$secs"); do sample >>"$log"; sleep 1; done\n', False),
    ("shell: a sleep only in a nested loop", "t.sh",
     'for _ in $(seq "$rounds"); do\n  ( while kill -0 "$p"; do sleep 0.05; done ) &\n'
     '  upload || { echo failed; exit 1; }\ndone\n', False),
    ("shell: rounds without a sleep", "t.sh", 'for r in $(seq 1 "$rounds"); do ctest || rc=1; done\n', False),
    ("shell: words in strings and comments", "t.sh",
     '# for _ in $(seq 9); do sleep 1; break; done\necho "for x in $(seq 3); do sleep 1; break; done"\n', False),
    ("shell: a shell here-document", "t.sh",
     'cat >f <<EOF\nfor _ in $(seq 9); do sleep 1; break; done\nEOF\n', False),
    ("shell: a count tested in the body of a while true", "t.sh",
     'n=0\nwhile true; do\n  up && break\n  [ "$n" -ge 50 ] && exit 1\n  n=$((n + 1))\n  sleep 0.1\ndone\n', True),
    ("shell: a count tested in the body of a while :", "t.sh",
     'n=0\nwhile :; do up && break; if (( n++ > 30 )); then exit 1; fi; sleep 1; done\n', True),
    ("shell: until with a count stepped in its body", "t.sh",
     'n=0\nuntil up; do\n  n=$((n+1))\n  [ $n -gt 30 ] && { echo late; exit 1; }\n  sleep 1\ndone\n', True),
    ("shell: a list of decimal sleeps", "t.sh", 'for d in 0.1 0.2 0.5 1 2; do up && break; sleep "$d"; done\n', True),
    ("shell: a deadline worked out in the body of a while true", "t.sh",
     'end=$((SECONDS + 60))\nwhile true; do\n  up && break\n  left=$((end - SECONDS))\n'
     '  [ "$left" -le 0 ] && exit 1\n  sleep 1\ndone\n', False),
    ("shell: a count of lines read, no sleep", "t.sh",
     'n=0\nwhile read -r l; do n=$((n+1)); [ $n -gt 5 ] && break; done <f\n', False),
    # Python.
    ("python: range, break", "t.py",
     'import time\nfor _ in range(50):\n    if ready():\n        break\n    time.sleep(0.1)\n', True),
    ("python: range, return", "t.py",
     'def w():\n    for attempt in range(3):\n        if go():\n            return\n        time.sleep(1)\n', True),
    ("python: while over a counter", "t.py",
     'n = 0\nwhile n < 30 and not up():\n    n += 1\n    sleep(0.5)\n', True),
    ("python: a deadline", "t.py",
     'end = time.monotonic() + 120\nwhile time.monotonic() < end:\n    if up():\n        break\n'
     '    time.sleep(0.1)\n', False),
    ("python: paced rounds", "t.py", 'for i in range(n):\n    send(i)\n    time.sleep(0.02)\n', False),
    ("python: rounds that end early without a sleep", "t.py",
     'for i in range(9):\n    if found(i):\n        break\n', False),
    ("python: a count tested in the body of a while True", "t.py",
     'n = 0\nwhile True:\n    if up():\n        break\n    n += 1\n    if n > 30:\n        raise SystemExit(1)\n'
     '    time.sleep(1)\n', True),
    ("python: a list of pauses", "t.py",
     'for d in (0.1, 0.2, 0.5, 1):\n    if up():\n        break\n    time.sleep(d)\n', True),
    ("python: a deadline with rounds counted for a message", "t.py",
     'end = time.monotonic() + 120\nn = 0\nwhile time.monotonic() < end:\n    n += 1\n    if up():\n'
     '        break\n    time.sleep(0.1)\n', False),
    ("python: a hand-written deadline of a minute", "t.py",
     'import socket, time\ndeadline = time.monotonic() + 60\nwhile True:\n    try:\n        s = connect()\n'
     '    except OSError:\n        if time.monotonic() > deadline:\n            sys.exit("nothing listened")\n'
     '        time.sleep(0.1)\n        continue\n    break\n', True),
    ("python: a hand-written deadline of the default", "t.py",
     'end = time.monotonic() + 120\nwhile time.monotonic() < end:\n    if up():\n        break\n    time.sleep(0.1)\n',
     False),
    ("python: a hand-written short deadline that says why", "t.py",
     '# short wait: the stop must come before the minute\'s start\nuntil = time.time() + 8\n'
     'while not (s := leader()) and time.time() < until:\n    time.sleep(0.2)\n', False),
    ("python: a length of a run is no wait", "t.py",
     'end = time.monotonic() + 10\nwhile time.monotonic() < end:\n    send()\n    time.sleep(0.1)\n', False),
    ("shell: a hand-written Python deadline in a here-document", "t.sh",
     "python3 - <<'PY'\nimport time\nend = time.time() + 30\nwhile time.time() < end:\n    if up():\n"
     "        break\n    time.sleep(1)\nPY\n", True),
    # C++.
    ("c++: a count beside the condition", "a_test.cpp",
     'void f() { for (int i = 0; i < 3000 && !ready(); ++i) std::this_thread::sleep_for(10ms); }\n', True),
    ("c++: a count with a break", "a_test.cpp",
     'void f() {\n  for (int i = 0; i < 100; ++i) {\n    if (Up()) break;\n    usleep(1000);\n  }\n}\n', True),
    ("c++: while over a counter", "a_test.cpp",
     'void f() { int tries = 50; while (tries-- > 0 && !Up()) std::this_thread::sleep_for(100ms); }\n', True),
    ("c++: in the tests' helpers", "internal/testutil/x.cpp",
     'bool f() { for (int i = 0; i < 9; ++i) { if (Up()) return true; sleep_for(1s); } return false; }\n', True),
    ("c++: a sleep in the for's increment", "a_test.cpp",
     'bool f() {\n  for (int i = 0; i < 300; ++i, std::this_thread::sleep_for(50ms)) {\n    if (Up()) return true;\n  }\n'
     '  return false;\n}\n', True),
    ("c++: a count tested in the body of a while (true)", "a_test.cpp",
     'bool f() {\n  int n = 0;\n  while (true) {\n    if (Up()) return true;\n    if (++n > 50) return false;\n'
     '    sleep_for(100ms);\n  }\n}\n', True),
    ("c++: a list of pauses", "a_test.cpp",
     'bool f() {\n  for (int ms : {10, 50, 100, 500}) {\n    if (Up()) return true;\n    usleep(ms * 1000);\n  }\n'
     '  return false;\n}\n', True),
    ("c++: a deadline whose rounds are only counted", "a_test.cpp",
     'int f() {\n  int rounds = 0;\n  for (testutil::Deadline d; d.Before();) {\n    ++rounds;\n'
     '    if (Up()) return rounds;\n    sleep_for(10ms);\n  }\n  return -1;\n}\n', False),
    ("c++: in a package's test helpers", "internal/x/x_testing.h",
     'inline bool f() { for (int i = 0; i < 100; ++i) { if (Up()) return true; usleep(100000); } return false; }\n',
     True),
    ("c++: in a package's testing.h", "internal/x/testing.h",
     'inline void f() { for (int i = 0; i < 3000 && !Ping(); ++i) sleep_for(10ms); }\n', True),
    ("c++: in a stand-in's testing.cpp", "standins/x/testing.cpp",
     'void f() { for (int i = 0; i < 50 && !Up(); ++i) sleep_for(100ms); }\n', True),
    ("c++: in a live fixture's header", "internal/cluster/live/cluster_live_fixture.h",
     'void f() { for (int i = 0; i < 100 && !Up(); ++i) sleep_for(50ms); }\n', True),
    ("c++: a deadline", "a_test.cpp",
     'void f() {\n  auto end = std::chrono::steady_clock::now() + testutil::kWait;\n'
     '  while (!Up() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);\n}\n', False),
    ("c++: paced rounds", "a_test.cpp",
     'void f() { for (int i = 0; i < 5; ++i) { Write(i); std::this_thread::sleep_for(10ms); } }\n', False),
    ("c++: at least three rounds over 2.5 s", "a_test.cpp",
     'void f() {\n  for (int i = 0; i < 3 || Since(first) < 2500ms; ++i) {\n'
     '    if (i > 0) std::this_thread::sleep_for(100ms);\n    Send(i);\n  }\n}\n', False),
    ("c++: a sleep in a lambda of each round", "a_test.cpp",
     'void f() {\n  for (int i = 0; i < 4; ++i) {\n'
     '    ts.emplace_back([&] { std::this_thread::sleep_for(1ms); return; });\n    if (i == 9) break;\n  }\n}\n', False),
    ("c++: a count whose first round does not sleep", "a_test.cpp",
     'void f() {\n  for (int i = 0; i < 100 && !ok; ++i) {\n    if (i) std::this_thread::sleep_for(100ms);\n'
     '    ok = Up();\n  }\n}\n', True),
    ("c++: a count that returns a success", "a_test.cpp",
     'int f() { for (int i = 0; i < 9; ++i) { if (Up()) return 0; sleep_for(1s); } return 1; }\n', True),
    ("c++: a counted wait inside rounds", "a_test.cpp",
     'void f() {\n  for (int k = 0; k < 3; ++k) {\n    Kill(k);\n'
     '    for (int i = 0; i < 50 && !Up(); ++i) sleep_for(10ms);\n  }\n}\n', True),
    ("c++: numbered rounds that stop at the first failure", "a_test.cpp",
     'void f() {\n  for (int i = 0; i < 200 && bad == 0; ++i) {\n    bad += Try("child " + std::to_string(i));\n'
     '    sleep_for(1ms);\n  }\n}\n', False),
    ("c++: reruns whose wait is a nested deadline", "a_test.cpp",
     'std::string f() {\n  for (int r = 0; r < 20; ++r) {\n    Run();\n'
     '    for (testutil::Deadline d; !Done() && d.Before();) {\n      if (Hit()) break;\n'
     '      sleep_for(50ms);\n    }\n    if (Ok()) return Out();\n  }\n  return "";\n}\n', False),
    ("c++: a child's rounds that leave only with a failure code", "a_test.cpp",
     'int f() {\n  for (int i = 0; i < kRounds; ++i) {\n    if (!Lock()) return 2;\n    sleep_for(150ms);\n'
     '    if (!Unlock()) return 3;\n  }\n  return 0;\n}\n', False),
    ("c++: a digit separator is no quote", "a_test.cpp",
     'int64_t t{1\'000};\nvoid f() { for (int i = 0; i < 9 && !Up(); ++i) sleep_for(1s); }\n', True),
    ("c++: in a string", "a_test.cpp",
     'const char* s = "for (int i = 0; i < 9 && x; ++i) sleep_for(1s);";\n', False),
    ("c++: a shell wait in a string", "a_test.cpp",
     'void f() { Run({"sh", "-c", "kill $0; for i in $(seq 100); do kill -0 $0 || exit 0; sleep 0.1; done", p}); }\n',
     True),
    ("c++: a shell wait across joined strings and a comment", "a_test.cpp",
     'std::string s =\n    "i=0; until up; do i=$((i+1)); "\n    // why\n    "[ $i -gt 100 ] && break; sleep 0.1; done\\n";\n',
     True),
    ("c++: a shell wait in a raw string", "a_test.cpp",
     'const char* s = R"(\nfor _ in $(seq 50); do\n  [ -s f ] && break\n  sleep 0.1\ndone\n)";\n', True),
    ("c++: a shell deadline in a string", "a_test.cpp",
     'std::string s = "end=$(($(date +%s) + 120)); until up; do [ \\"$(date +%s)\\" -lt $end ] || exit 98; "\n'
     '                "sleep 0.1; done\\n";\n', False),
    ("c++: a shell wait on its condition alone in a raw string", "a_test.cpp",
     'const char* s = R"(while kill -0 $pid 2>/dev/null; do sleep 0.1; done)";\n', False),
    ("c++: two strings apart are two scripts", "a_test.cpp",
     'auto a = "for i in $(seq 9); do echo $i; done";\nauto b = f("sleep 1; exit 0");\n', False),
    ("c++: product code is not read", "internal/x/run.cpp",
     'void f() { for (int i = 0; i < 3 && !Up(); ++i) std::this_thread::sleep_for(1s); }\n', False),
    # Explicit budgets: below the one default only with a reason on the line
    # or the line before.
    ("budget: a deadline of 60 s", "a_test.cpp",
     'void f() { for (testutil::Deadline d(std::chrono::seconds(60)); !Up() && d.Before();) sleep_for(10ms); }\n', True),
    ("budget: the default", "a_test.cpp",
     'void f() { for (testutil::Deadline d; !Up() && d.Before();) sleep_for(10ms); }\n', False),
    ("budget: the default named, and twice it", "a_test.cpp",
     'void f() {\n  testutil::Deadline a(testutil::kWait);\n  Deadline b{2 * kWait};\n}\n', False),
    ("budget: above the default", "a_test.cpp", 'void f() { testutil::Deadline d(std::chrono::minutes(3)); }\n', False),
    ("budget: a literal of milliseconds", "a_test.cpp", 'bool f() { return WaitPort(p, 500ms); }\n', True),
    ("budget: braces and a sum", "a_test.cpp",
     'void f() { testutil::Deadline d(std::chrono::milliseconds{4000} * 4 + std::chrono::seconds(30)); }\n', True),
    ("budget: a file's own constant", "a_test.cpp",
     'constexpr auto kAnswer = std::chrono::seconds(20);\nvoid f() { testutil::Deadline d(kAnswer + 5s); }\n', True),
    ("budget: a constant of the default", "a_test.cpp",
     'constexpr auto kSettle = testutil::kWait;\nvoid f() { testutil::Deadline d(kSettle); }\n', False),
    ("budget: WaitUntil's second argument, after a lambda of lines", "a_test.cpp",
     'void f() {\n  ASSERT_TRUE(testutil::WaitUntil(\n      [&] {\n        if (a(1, 2)) return true;\n        return b();\n      },\n'
     '      std::chrono::seconds(30)));\n}\n', True),
    ("budget: WaitUntil's step is no budget", "a_test.cpp",
     'void f() { ASSERT_TRUE(testutil::WaitUntil([&] { return Up(); }, testutil::kWait, 10ms)); }\n', False),
    ("budget: worked out at run time", "a_test.cpp",
     'bool f(std::chrono::seconds budget) { return testutil::WaitUntil(Up, std::max(budget, kWait)); }\n', False),
    ("budget: a short wait that says why, the line before", "a_test.cpp",
     'void f() {\n  // short wait: nothing listens yet, so the wait is meant to fail\n'
     '  EXPECT_FALSE(WaitPort(port, std::chrono::milliseconds(200)));\n}\n', False),
    ("budget: a short wait that says why, on its line", "a_test.cpp",
     'void f() { EXPECT_FALSE(WaitFile(p, 2s)); }  // short wait: nothing writes it\n', False),
    ("budget: the form without a reason", "a_test.cpp",
     'void f() {\n  // short wait:\n  EXPECT_FALSE(WaitPort(port, 1s));\n}\n', True),
    ("budget: a reason two lines up is another line's", "a_test.cpp",
     'void f() {\n  // short wait: nothing arrives\n  Send();\n  testutil::Deadline d(5s);\n}\n', True),
    ("budget: another class's Deadline", "a_test.cpp",
     'void f() { auto c = ctx.Deadline(Clock::now() + 5s); auto e = r->Deadline(std::chrono::seconds(1)); }\n', False),
    ("budget: in a string and a comment", "a_test.cpp",
     'const char* s = "Deadline d(5s)";  // WaitPort(p, 1s)\n', False),
    ("budget: in a test helper", "internal/x/x_testing.h",
     'inline bool f() { return testutil::WaitFile(path, std::chrono::seconds(10)); }\n', True),
    ("budget: product code is not read", "internal/x/run.cpp",
     'void f() { for (testutil::Deadline d(5s); d.Before();) {} }\n', False),
    ("budget: wait_until of a minute", "t.sh", 'wait_until 60 \'[ -s "$work/port" ]\' || fail "no port"\n', True),
    ("budget: wait_until --every of 30 s", "t.sh", 'wait_until --every 0.25 30 \'up\' || true\n', True),
    ("budget: wait_until's short grace that says why", "t.sh",
     'kill "$p"\n# short wait: a grace before the kill\nwait_until 10 \'! kill -0 "$p"\' || kill -9 "$p"\n', False),
    ("budget: wait_until in a C++ test's script", "a_test.cpp",
     'const char* s = R"(\nwait_until 30 \'[ -s f ]\'\n)";\n', True),
    ("budget: wait_until's SECS of a variable", "t.sh", 'wait_until "${2:-120}" up\n', False),
    # A command's own budget in a script: timeout(1)'s duration, curl's
    # --max-time, -m and --connect-timeout.
    ("budget: timeout of a minute", "t.sh",
     'timeout 60 chromium --headless=new --dump-dom "$u" >"$work/dom.html" || true\n', True),
    ("budget: timeout's duration after its options, with a unit", "t.sh",
     'timeout -k 5 --signal=TERM 30s "$bin" serve >log 2>&1\n', True),
    ("budget: timeout in a subshell of a pipe", "t.sh", 'echo mntr | (timeout 3 bash -c "cat <&3")\n', True),
    ("budget: timeout of the default, in minutes", "t.sh",
     'timeout 2m "$bin" install --yes\ntimeout --kill-after=1 120 "$bin" x\n', False),
    ("budget: timeout of a variable, and an option named timeout", "t.sh",
     'timeout "$secs" "$bin" x\nstress-ng --cpu 1 --timeout 3s\nctest --timeout 60 -R x\n', False),
    ("budget: curl's --max-time", "t.sh",
     'code() { curl -s -o /dev/null -w "%{http_code}" --max-time 5 "$u" || true; }\n', True),
    ("budget: curl's -m on a continued line", "t.sh",
     'if curl -sf -u orvanel:pw "$url/" \\\n    -m 30 --data-binary "INSERT" >/dev/null; then :; fi\n', True),
    ("budget: curl's --connect-timeout", "t.sh", 'curl -sS --connect-timeout 5 "$u" >out\n', True),
    ("budget: curl's --max-time of the default", "t.sh", 'curl -sS --max-time 120 "$u" >out\n', False),
    ("budget: another command's -m, and curl without a budget", "t.sh",
     'grep -m 1 x f; curl -s "$u" >/dev/null\nhead -n 5 f | curl -s -d @- "$u"\n', False),
    ("budget: a short curl that says why", "t.sh",
     '# short wait: a dropped connection must time out, not answer\ncurl -s --max-time 5 "$u" || true\n', False),
    ("budget: a curl's reason two lines up is another line's", "t.sh",
     '# short wait: nothing may answer\necho go\ncurl -s --max-time 5 "$u" || true\n', True),
    ("budget: a short curl's reason the line before it", "t.sh",
     '# short wait: nothing may answer\ncurl -s "$u" \\\n  --max-time 5 -o out || true\n', False),
    ("budget: timeout and curl in strings and comments", "t.sh",
     'echo "timeout 5 x"  # timeout 5 y\nlog "curl --max-time 5"\n', False),
    ("budget: timeout in a C++ test's command", "a_test.cpp",
     'void f() { std::string c = "cd " + d + " && env -u X timeout 60 " + bin + " " + args; }\n', True),
    ("budget: a script given to sh -c", "t.sh",
     'unshare -m sh -c "\n  mount -t tmpfs tmpfs /run &&\n  exec timeout 30 $w/bin/agent install" >"$w/out" 2>&1\n', True),
    ("budget: a script given to bash -c of the default", "t.sh",
     "unshare -m bash -c 'exec timeout 120 \"$w/bin/agent\" install' >out\n", False),
    ("budget: curl in a C++ test's script", "a_test.cpp",
     'const char* s = "sh -c \'curl -sf --max-time 10 http://127.0.0.1:1/\'";\n', True),
    # Python's own budgets: a call's timeout, in its keyword or its place, a
    # helper's default, a file's constant; the commands it runs and the
    # scripts and programs it writes in strings.
    ("python: subprocess.run of 30 s", "t.py",
     'import subprocess\nr = subprocess.run(["orvanel", "version"], capture_output=True, timeout=30)\n', True),
    ("python: subprocess.run of the default and longer", "t.py",
     'subprocess.run(argv, timeout=120)\nsubprocess.check_call(argv, timeout=600)\n', False),
    ("python: a process's exit in its place", "t.py", 'proc.terminate()\nproc.wait(30)\n', True),
    ("python: a process's exit by keyword, a few lines into its call", "t.py",
     'out, _ = p.communicate(\n    input=b"x",\n    timeout=10)\n', True),
    ("python: communicate's place", "t.py", 'out, err = p.communicate(None, 5)\n', True),
    ("python: a socket's settimeout", "t.py", 's = socket.socket()\ns.settimeout(1)\ns.connect(a)\n', True),
    ("python: a socket's settimeout that says why", "t.py",
     '# short wait: a dropped connection must time out, not answer\ns.settimeout(1)\n', False),
    ("python: create_connection in its place and by keyword", "t.py",
     'socket.create_connection((h, p), 5)\n', True),
    ("python: create_connection by keyword, and another's source address", "t.py",
     's = socket.create_connection(("198.18.0.1", 1), timeout=5, source_address=("198.18.0.9", 0))\n', True),
    ("python: urlopen in its place", "t.py", 'urllib.request.urlopen(req, None, 10)\n', True),
    ("python: a client's and a helper's timeout", "t.py", 'engine = Engine(base, timeout=60)\n', True),
    ("python: a client's timeout in parts", "t.py",
     'sender = urllib3.PoolManager(timeout=urllib3.Timeout(connect=5, read=120), retries=Retry(connect=20))\n', True),
    ("python: a client's timeout in parts of the default", "t.py",
     'sender = urllib3.PoolManager(timeout=urllib3.Timeout(connect=120, read=300), retries=Retry(connect=20))\n', False),
    ("python: a file's constant", "t.py", 'TIMEOUT = 30\ndef f():\n    return subprocess.run(a, timeout=TIMEOUT)\n',
     True),
    ("python: a file's constant of the default, worked out", "t.py",
     'WAIT = 2 * 60\ndef f():\n    return subprocess.run(a, timeout=WAIT)\n', False),
    ("python: a budget worked out at run time, none and zero", "t.py",
     'r = subprocess.run(a, timeout=left)\np.wait(timeout=None)\nt.join(0)\nq.get(timeout=max(5, n))\n', False),
    ("python: one look of a loop of its own", "t.py", 'while not done.wait(0.5):\n    sample()\n', False),
    ("python: a thread's join, and a text's join", "t.py", 'print(",".join(names))\nt.join(5)\n', True),
    ("python: a helper's default and a call in its place", "t.py",
     'def wait_for(what, fn, timeout=180):\n    return fn()\nwait_for("the port", up, 30)\n', True),
    ("python: a helper's budget without a default, called in its place", "t.py",
     'def until(what, f, budget):\n    return f()\nuntil("the stand-in", up, 120)\nuntil("the source", up, 60)\n', True),
    ("python: a helper's default below the default", "t.py",
     'def sh(*argv, check=True, timeout=60, **kw):\n    return run(argv, timeout=timeout)\n', True),
    ("python: a curl's budget in an argv", "t.py",
     'r = subprocess.run(["curl", "-sS", "--max-time", "5", "--cacert", ca,\n                    url], capture_output=True)\n',
     True),
    ("python: timeout(1) in an argv, and a curl of the default", "t.py",
     'subprocess.run(["timeout", "30", binary, "serve"])\nsubprocess.run(["curl", "-m", "120", url])\n', True),
    ("python: a curl of the default in an argv, and one without", "t.py",
     'subprocess.run(["curl", "-m", "120", url])\nsh("curl", "-sS", "-H", "A: b", url)\n', False),
    ("python: a helper's argv of a curl", "t.py", 'r = sh("curl", "-sS", "--max-time", "10", url)\n', True),
    ("python: a script given to sh -c", "t.py",
     'subprocess.run(["sh", "-c", "exec timeout 5 cat </dev/tcp/x/1"])\n', True),
    ("python: a counted wait in a script given to sh -c", "t.py",
     'subprocess.Popen(["sh", "-c", "for i in $(seq 50); do [ -s f ] && break; sleep 0.1; done"])\n', True),
    ("python: a program in a string", "t.py",
     'code = ("import sys\\nfrom kazoo.client import KazooClient\\n"\n        "k = KazooClient(hosts=sys.argv[1])\\n"\n'
     '        "k.start(timeout=30)\\n")\nsubprocess.run([py, "-c", code, addr])\n', True),
    ("python: a docstring's words", "t.py",
     'def f():\n    """Gives up: timeout 5 s, curl -m 5 and run(timeout=5) are short."""\n    return 1\n', False),
    ("shell: a Python budget in a here-document", "t.sh",
     "python3 - \"$u\" <<'PY'\nimport sys\nengine = Engine(sys.argv[1], timeout=60)\nengine.wait_up()\nPY\n", True),
    ("shell: a Python budget of the default in a here-document", "t.sh",
     "python3 - <<'PY'\nc = http.client.HTTPConnection('127.0.0.1', 1, timeout=300)\nPY\n", False),
    ("shell: a Python program given to -c", "t.sh",
     "up() { python3 -c 'import socket,sys; socket.create_connection((sys.argv[1], 1), 1)' \"$1\"; }\n", True),
    ("shell: a Python program given to -c that says why", "t.sh",
     "# short wait: one look of wait_until's\nup() { python3 -c 'import socket; socket.create_connection((h, 1), 1)'; }\n",
     False),
    # Browser tests.
    ("js: a count beside the condition", "page_browser_test.js",
     'for (let i = 0; i < 600 && !done; i++) await new Promise((r) => setTimeout(r, 50));\n', True),
    ("js: lib.waitUntil", "page_browser_test.js",
     "const sha = await lib.waitUntil(async () => (await head()) !== before, 'a new commit');\n", False),
    ("js: a timer in each measured round", "page_browser_test.js",
     'for (let i = 0; i < rounds; i++) {\n  const m = await page.evaluate(() => new Promise((resolve, reject) => {\n'
     '    const timer = setTimeout(() => reject(new Error("late")), 120000);\n    return resolve(1);\n  }));\n}\n', False),
    # Budgets in the shapes of a process's exit, a future, a condition
    # variable, a file's Eventually, a helper's default and a browser step.
    ("budget: a process's exit of 30 s", "a_test.cpp", 'void f() { EXPECT_EQ(engine.Wait(30s), 0) << Slurp(err); }\n', True),
    ("budget: a process's exit through a pointer", "a_test.cpp",
     'void f() { ASSERT_TRUE(zk->Wait(std::chrono::seconds(90))); }\n', True),
    ("budget: a process's exit by its default", "a_test.cpp", 'void f() { EXPECT_EQ(c.Wait(), 1); }\n', False),
    ("budget: a manager's Wait of a context and an id", "a_test.cpp",
     'void f() { auto [s, ok] = m.Wait(base::Context::Background(), (*j)->ID); }\n', False),
    ("budget: a future's wait_for", "a_test.cpp",
     'void f() { ASSERT_EQ(began.get_future().wait_for(10s), std::future_status::ready); }\n', True),
    ("budget: a future looked at, not waited for", "a_test.cpp",
     'void f() { EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout); }\n', False),
    ("budget: a condition variable's wait_for, the budget after the lock", "a_test.cpp",
     'void f() {\n  std::unique_lock lock(mu);\n  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return held; }));\n}\n',
     True),
    ("budget: a condition variable's wait_for of the default", "a_test.cpp",
     'void f() { cv.wait_for(lock, testutil::kWait, [&] { return release; }); }\n', False),
    ("budget: a condition variable's look of a loop of its own that says why", "a_test.cpp",
     'void f() {\n  while (!stop) {\n    // short wait: one look of the loop, which reads a file between looks\n'
     '    cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return !tasks.empty(); });\n  }\n}\n', False),
    ("budget: Eventually's budget after a lambda of lines", "a_test.cpp",
     'void f() {\n  EXPECT_TRUE(Eventually(\n      [&] {\n        return Count() == 3;\n      },\n      30s));\n}\n', True),
    ("budget: Eventually by its default", "a_test.cpp", 'void f() { EXPECT_TRUE(Eventually([&] { return Up(); })); }\n',
     False),
    ("budget: a helper's default below the default", "internal/x/testutil_test.h",
     'inline Response ReadResponse(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10), bool head = false) {\n'
     '  return Read(fd, timeout, head);\n}\n', True),
    ("budget: a helper's default of the default", "internal/x/testutil_test.h",
     'int Stop(std::chrono::milliseconds budget = kWait);\n', False),
    ("budget: a duration parameter that is no budget", "a_test.cpp",
     'Options For(std::string node, nanoseconds ttl = 3s, std::chrono::milliseconds step = 20ms) { return {}; }\n',
     False),
    ("budget: a call of the file's own helper at its budget's place", "a_test.cpp",
     'reply http(const Node& n, const std::string& path, std::chrono::seconds wait = testutil::kWait);\n'
     'void f() { auto r = http(n, "/api/search", 20s); }\n', True),
    ("budget: a call of the file's own helper with a number that is no duration", "a_test.cpp",
     'void Pause(std::chrono::milliseconds limit = kWait);\nvoid f() { Pause(3); }\n', False),
    # A helper whose budget parameter has no default is read at its calls too.
    ("budget: a helper's budget without a default, called short", "a_test.cpp",
     'bool WaitForText(const std::string& path, const std::string& text, std::chrono::seconds timeout) {\n'
     '  return Read(path, text, timeout);\n}\nvoid f() { ASSERT_TRUE(WaitForText(err, "msg=listening", 30s)); }\n',
     True),
    ("budget: a member's budget without a default, the last parameter, called short", "a_test.cpp",
     'struct Agent {\n  int Exited(std::chrono::milliseconds wait) const;\n};\nvoid f() { auto ended = a.Exited(20s); }\n',
     True),
    ("budget: a helper's budget without a default, called with the default", "a_test.cpp",
     'bool TwoMoreCheckins(Agent& a, std::chrono::seconds budget) { return Count(a, budget); }\n'
     'void f() { ASSERT_TRUE(TwoMoreCheckins(a, testutil::kWait)); }\n', False),
    ("budget: a helper's budget without a default, called short with a reason", "a_test.cpp",
     'std::string ReadUntilClose(int fd, std::chrono::milliseconds timeout, bool* closed = nullptr);\n'
     'void f() {\n  // short wait: nothing may come back within two seconds\n  EXPECT_EQ(ReadUntilClose(fd, 2s), "");\n}\n',
     False),
    ("budget: a duration parameter without a default that is no budget", "a_test.cpp",
     'void Tick(std::chrono::milliseconds step);\nvoid f() { Tick(20ms); }\n', False),
    # A deadline written by hand, a poll's timeout and a socket's receive
    # timeout: the same budgets in other words.
    ("budget: a hand-written deadline of a minute", "a_test.cpp",
     'void f() {\n  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);\n'
     '  while (!Up() && std::chrono::steady_clock::now() < until) sleep_for(20ms);\n}\n', True),
    ("budget: a hand-written deadline in a for's head", "a_test.cpp",
     'void f() {\n  for (auto until = std::chrono::steady_clock::now() + 30s; m == 0 && std::chrono::steady_clock::now() < until;)\n'
     '    sleep_for(5ms);\n}\n', True),
    ("budget: a hand-written deadline tested in the body", "a_test.cpp",
     'Status f() {\n  auto until = Clock::now() + std::chrono::seconds(90);\n  while (true) {\n    if (Try()) return {};\n'
     '    if (Clock::now() > until) return Late();\n    sleep_for(200ms);\n  }\n}\n', True),
    ("budget: a hand-written deadline whose rounds end early", "a_test.cpp",
     'bool f() {\n  auto until = Clock::now() + 60s;\n  while (Clock::now() < until) {\n    if (Up()) return true;\n'
     '    sleep_for(10ms);\n  }\n  return false;\n}\n', True),
    ("budget: a hand-written deadline's time left for a poll", "a_test.cpp",
     'void f() {\n  auto until = std::chrono::steady_clock::now() + 20s;\n  for (;;) {\n'
     '    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());\n'
     '    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;\n  }\n}\n', True),
    ("budget: a hand-written deadline given to a condition variable", "a_test.cpp",
     'void f() {\n  const auto until = std::chrono::steady_clock::now() + 5s;\n  cv.wait_until(lock, until, [&] { return up; });\n}\n',
     True),
    ("budget: a deadline returned for each step", "a_test.cpp",
     'void f() {\n  auto step = [] { return Clock::now() + std::chrono::seconds(90); };\n  Holds(n, step());\n}\n', True),
    ("budget: a hand-written deadline of a do ... while", "a_test.cpp",
     'Health f() {\n  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);\n  do {\n'
     '    Health h = Probe();\n    if (h.InStep()) return h;\n    sleep_for(200ms);\n'
     '  } while (std::chrono::steady_clock::now() < end);\n  return {};\n}\n', True),
    ("budget: a hand-written deadline of the default", "a_test.cpp",
     'void f() {\n  auto until = std::chrono::steady_clock::now() + testutil::kWait;\n'
     '  while (!Up() && std::chrono::steady_clock::now() < until) sleep_for(20ms);\n}\n', False),
    ("budget: a hand-written short deadline that says why", "a_test.cpp",
     'void f() {\n  // short wait: the burst lasts two seconds into the cut\n'
     '  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);\n'
     '  while (!stop && std::chrono::steady_clock::now() < until) sleep_for(100ms);\n}\n', False),
    ("budget: a load's length is no wait", "a_test.cpp",
     'void f() {\n  auto until = std::chrono::steady_clock::now() + 10s;\n  auto next = std::chrono::steady_clock::now() + 2s;\n'
     '  while (std::chrono::steady_clock::now() < until) {\n    Append(log, Chunk());\n    sleep_for(100ms);\n'
     '    if (std::chrono::steady_clock::now() >= next) {\n      Restart();\n'
     '      next = std::chrono::steady_clock::now() + 2500ms;\n    }\n  }\n}\n', False),
    ("budget: a stall until a time is no wait", "a_test.cpp",
     'void f() {\n  auto until = std::chrono::steady_clock::now() + kTTL / 3 + 50ms;\n'
     '  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);\n}\n', False),
    ("budget: a time that is no clock's now", "a_test.cpp",
     'void f() { d.Trial = Trial{.Until = clock_.now() + absl::Seconds(10)}; auto t = Now() + 5s; Set(t); }\n', False),
    ("budget: a poll that waits for a request", "a_test.cpp",
     'bool f() {\n  pollfd p{fd, POLLIN, 0};\n  if (::poll(&p, 1, 5000) <= 0) return false;\n  return Read();\n}\n', True),
    ("budget: a poll read until the other side is quiet", "a_test.cpp",
     'void f() { while (in.size() < 12 && ::poll(&p, 1, 3000) > 0) Read(); }\n', True),
    ("budget: a poll for nothing, without a reason", "a_test.cpp",
     'void f() { EXPECT_EQ(::poll(&p, 1, 300), 0) << "bytes after the head"; }\n', True),
    ("budget: a poll for nothing that says why", "a_test.cpp",
     'void f() {\n  // short wait: nothing may come after the head\n  EXPECT_EQ(::poll(&p, 1, 300), 0);\n}\n', False),
    ("budget: a poll that is one look of its own loop", "a_test.cpp",
     'void f() {\n  while (!stop) {\n    if (::poll(&p, 1, 50) <= 0) continue;\n    Serve(accept(fd, 0, 0));\n  }\n'
     '  while (!stop) {\n    if (poll(&q, 1, 20) > 0) {\n      Serve(accept(fd, 0, 0));\n    }\n'
     '    if (::poll(ps, 2, 20) < 0) break;\n  }\n}\n', False),
    ("budget: a relay's poll that only an error ends", "a_test.cpp",
     'void f() {\n  for (bool open = true; open && !stop && ::poll(fds, 2, 200) >= 0;) open = Relay(fds);\n}\n', False),
    ("budget: a poll of the time left", "a_test.cpp",
     'void f() { if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return; }\n', False),
    ("budget: a socket's receive timeout", "a_test.cpp",
     'void f() {\n  timeval tv{5, 0};\n  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);\n}\n', True),
    ("budget: a socket's receive timeout, its fields named", "a_test.cpp",
     'void f() {\n  timeval wait{.tv_sec = 5, .tv_usec = 0};\n  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);\n}\n',
     True),
    ("budget: a socket's receive timeout of the default", "a_test.cpp",
     'void f() {\n  timeval tv{testutil::kWait.count(), 0};\n  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);\n'
     '  timeval big{300, 0};\n  setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &big, sizeof big);\n}\n', False),
    ("budget: a local variable named as a budget is no helper's parameter", "a_test.cpp",
     'void f() { Run([&] { std::chrono::milliseconds limit = 20ms; Step(limit); }); Run(5s); }\n', False),
    ("budget: a lambda's budget counted in milliseconds, given a literal", "a_test.cpp",
     'void f() {\n  auto revive = [&](long wait_ms) { return v.Exited(std::chrono::milliseconds(wait_ms)); };\n'
     '  revive(1000);\n}\n', True),
    ("budget: a conditional's branch below the default", "a_test.cpp",
     'void f() {\n  auto revive = [&](long wait_ms) { return v.Exited(std::chrono::milliseconds(wait_ms)); };\n'
     '  revive(failed || !synced ? 30000 : 0);\n}\n', True),
    ("budget: a conditional of the default and a look", "a_test.cpp",
     'void f() {\n  auto revive = [&](std::chrono::milliseconds wait) { return v.Exited(wait); };\n'
     '  revive(failed ? testutil::kWait : std::chrono::seconds(0));\n}\n', False),
    ("budget: a helper's default counted in seconds", "a_test.cpp",
     'bool Up(int port, int timeout_s = 10) { return Dial(port, timeout_s); }\n', True),
    ("budget: a session's timeout is the server's setting, no wait", "a_test.cpp",
     'void Open(int session_timeout_ms) { Keep(session_timeout_ms); }\nvoid f() { Open(4000); }\n', False),
    ("budget: a test record's budget field and its default", "testing.h",
     'struct Call {\n  std::string path;\n  long timeout_ms = 60000;\n};\n', True),
    ("budget: a context's timeout given to a child's run", "a_test.cpp",
     'void f() {\n  auto r = proc::Run(base::Context::Background().WithTimeout(std::chrono::seconds(30)), {"sh", "-c", s});\n}\n',
     True),
    ("budget: a named context's timeout, the child run later in its scope", "a_test.cpp",
     'TEST(K, Lost) {\n  base::Context brief = bg.WithTimeout(std::chrono::seconds(3));\n  Prepare();\n'
     '  auto r = proc::Run(brief, {"keeper-client", "-q", "set /x y"});\n}\n', True),
    ("budget: a context's deadline of now() + N given to a child's run", "a_test.cpp",
     'void f() {\n  auto r = proc::Run(bg.WithDeadline(std::chrono::steady_clock::now() + 5s), argv);\n}\n', True),
    ("budget: a context's timeout of the default given to a child's run", "a_test.cpp",
     'void f() {\n  auto r = proc::Run(bg.WithTimeout(testutil::kWait), argv);\n  auto c = bg.WithTimeout(testutil::kWait);\n'
     '  auto q = proc::Run(c, argv);\n}\n', False),
    ("budget: a child's run ended by its context says why", "a_test.cpp",
     'TEST(Run, Ends) {\n  // short wait: the end of the context is the subject; the child is killed whether or not it started\n'
     '  auto ctx = bg.WithTimeout(200ms);\n  auto run = proc::Run(ctx, {"sleep", "30"});\n}\n', False),
    ("budget: a named context whose scope runs no child", "a_test.cpp",
     'void f() {\n  { auto c = bg.WithTimeout(5s); Dial(c, addr); }\n  auto r = proc::Run(c, argv);\n}\n', False),
    ("js: a timeout option", "page_browser_test.js",
     "await page.waitForSelector('#apply-outcome', {timeout: 90000});\n", True),
    ("js: a timeout option of the default", "page_browser_test.js",
     "await page.waitForSelector('#x', {timeout: 120000});\n", False),
    ("js: waitUntil's ms", "page_browser_test.js", "await lib.waitUntil(() => sent(), 'a mail', 10000);\n", True),
    ("js: a timer that fails", "page_browser_test.js",
     "new Promise((resolve, reject) => { setTimeout(() => reject(new Error('no start')), 10000); });\n", True),
    ("js: a timer that paces", "page_browser_test.js", "await new Promise((res) => setTimeout(res, 1800));\n", False),
    ("js: the file's deadline constant and its use", "browser_test_lib.js",
     "const deadlineMs = 90000;\nfunction f(c) { c.setDefaultTimeout(deadlineMs); return {timeout: deadlineMs}; }\n", True),
    ("js: a short step that says why, the line before its call", "page_browser_test.js",
     "// short wait: a refresh that ends at once shows no running state\nawait page.waitForFunction(() => running(),\n"
     "  null, {timeout: 10000}).catch(() => {});\n", False),
]


# (name, {path: text}, the path judged, refused): a helper one file declares
# is read where another calls it.
TREE_CASES = [
    ("tree: a header's helper called with a short budget", {
        "internal/x/testutil_test.h": "Response ReadResponse(int fd, std::chrono::milliseconds timeout = kWait);\n",
        "internal/x/a_test.cpp": "void f() { auto r = ReadResponse(fd, 5s); }\n"}, "internal/x/a_test.cpp", True),
    ("tree: a header's helper called by its default", {
        "internal/x/testutil_test.h": "Response ReadResponse(int fd, std::chrono::milliseconds timeout = kWait);\n",
        "internal/x/a_test.cpp": "void f() { auto r = ReadResponse(fd); }\n"}, "internal/x/a_test.cpp", False),
    ("tree: a local variable named as a budget in a helper's file is no helper", {
        "internal/x/x_testing.h": "inline void Prep() { Defer([] { std::chrono::seconds wait = testutil::kWait; Use(wait); }); }\n",
        "internal/x/a_test.cpp": "void f() { Defer(5s); }\n"}, "internal/x/a_test.cpp", False),
    ("tree: a header's helper without a default called with a short budget", {
        "internal/x/peers_testing.h": "inline bool WaitTCP(const std::string& host, int port, std::chrono::seconds timeout) {\n"
                                      "  return Dial(host, port, timeout);\n}\n",
        "internal/x/a_test.cpp": "void f() { ASSERT_TRUE(x::testing::WaitTCP(\"127.0.0.1\", port, std::chrono::seconds(10))); }\n"},
     "internal/x/a_test.cpp", True),
    ("tree: a helper record's budget field set short where it is made", {
        "standins/x/testing.h": "struct Call {\n  std::string body;\n  long timeout_ms = testutil::kWaitMs;\n};\n",
        "standins/x/a_test.cpp": "void f() { s.Send({.body = sql, .timeout_ms = 10000}); }\n"}, "standins/x/a_test.cpp", True),
    ("tree: a helper record's budget field set short that says why", {
        "standins/x/testing.h": "struct Call {\n  std::string body;\n  long timeout_ms = testutil::kWaitMs;\n};\n",
        "standins/x/a_test.cpp": "void f() {\n  // short wait: the client goes away while the statement runs\n"
                                 "  s.Send({.body = sql, .timeout_ms = 800});\n}\n"}, "standins/x/a_test.cpp", False),
    ("tree: a product record's field is no test helper's", {
        "standins/x/zookeeper.h": "struct KeeperConfig {\n  int operation_timeout_ms = 10000;\n};\n",
        "standins/x/a_test.cpp": "void f() { Open({.operation_timeout_ms = 500}); }\n"}, "standins/x/a_test.cpp", False),
    ("tree: a product header's function is no test helper", {
        "internal/x/client.h": "Result Get(const std::string& url, std::chrono::seconds timeout = 30s);\n",
        "internal/x/a_test.cpp": "void f() { auto r = c.Get(url, 5s); }\n"}, "internal/x/a_test.cpp", False),
]


def main():
    failures = 0
    for name, texts, path, refused in TREE_CASES:
        got = wait_check.check_text(path, texts[path], wait_check.tree_helpers(texts))
        if bool(got) != refused:
            failures += 1
            print("FAIL %s: %s, wanted %s" % (name, got or "left alone", "refused" if refused else "left alone"))
        else:
            print("ok %s" % name)
    for name, fname, text, refused in CASES:
        got = wait_check.check_text(fname, text)
        if bool(got) != refused:
            failures += 1
            print("FAIL %s: %s, wanted %s" % (name, got or "left alone", "refused" if refused else "left alone"))
        else:
            print("ok %s" % name)
    # An f-string's script is read once, whole: one finding, on its line
    # (its pieces were read again, the finding given the string's first line).
    text = 'import subprocess\nx = 1\nsubprocess.run(["sh", "-c", f"""\ntrue {x}\ntimeout 5 true\n"""])\n'
    got = wait_check.check_text("t_test.py", text)
    lines = sorted({line for line, _ in got})
    if lines != [5]:
        failures += 1
        print("FAIL python: an f-string's script once, on its line: %s" % (got or "left alone"))
    else:
        print("ok python: an f-string's script once, on its line")
    print("wait_check_test: %d of %d cases failed" % (failures, len(CASES) + len(TREE_CASES) + 1))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
