// The Windows one-line install and the script it fetches. Both speak HTTP
// over a raw TLS stream, so that the engine's key is checked against the pin
// before the key is sent. Every value put into the PowerShell text passes a
// plain-character check first and is quoted besides.
#include <re2/re2.h>

#include "internal/agentbuilds/builds.h"
#include "internal/egress/urls/urls.h"
#include "internal/json/json.h"

namespace orvanel::agentbuilds {

namespace {

// The walk of a certificate's DER to its SubjectPublicKeyInfo: enter the
// certificate and its body, pass the version when there is one, skip five
// elements, take the next with its header. $f gives header and body length.
constexpr std::string_view kKeyWalk =
    "$f={param($o) $l=[int]$d[$o+1];if($l -lt 128){,@(2,$l)}else{$n=$l-128;$v=0;"
    "for($j=0;$j -lt $n;$j++){$v=$v*256+$d[$o+2+$j]};,@((2+$n),$v)}};";

// Gives the PowerShell that turns $d, a certificate's DER bytes, into $g, the base64 SHA-256 of
// its public key element. $d must be set before this text runs. For a header 30 82 03 0A the
// length byte is 130, so two bytes follow, 3 * 256 + 10 = 778, and $f returns 4 and 778.
// Get-OrvanelKeyPin in the script does the same walk; the two must stay in step.
std::string lineWalk() {
  // Entering adds only the header's size to $o, skipping adds header and body. A version 1
  // certificate leaves the version out, hence the A0 test. PowerShell ranges include both ends,
  // hence the -1: offset 100, header 4 and body 290 take bytes 100 to 393.
  return std::string(kKeyWalk) +
         "$o=0;$r=&$f $o;$o+=$r[0];$r=&$f $o;$o+=$r[0];"
         "if($d[$o] -eq 0xA0){$r=&$f $o;$o+=$r[0]+$r[1]};"
         "for($i=0;$i -lt 5;$i++){$r=&$f $o;$o+=$r[0]+$r[1]};"
         "$r=&$f $o;$w=[byte[]]$d[$o..($o+$r[0]+$r[1]-1)];"
         "$g=[Convert]::ToBase64String([Security.Cryptography.SHA256]::Create().ComputeHash($w));";
}

}  // namespace

// PowerShell expands neither $ nor a backtick within single quotes, and reads a doubled quote as
// one. An empty value gives '', still a whole expression.
std::string psQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Stops at the first field that fails. command() and Script() call it before they build anything
// and then use fields such as EnrollmentKey and ScriptPath directly, so a field newly used there
// needs its check here.
base::Result<WindowsInstall::Target> WindowsInstall::target() const {
  auto u = egress::ParseURL(EngineURL);
  if (!u || u->scheme != "https" || u->host.empty() || (!u->path.empty() && u->path != "/") || u->has_user ||
      !u->query.empty() || EngineURL.find('?') != std::string::npos) {
    return base::Failf("{} is not an engine address (https://host:port)", json::QuoteString(EngineURL));
  }
  static const RE2 host_form(R"([A-Za-z0-9.\-:]+)");
  if (!RE2::FullMatch(u->host, host_form)) {
    return base::Failf("the host {} is not one the install line takes", json::QuoteString(u->host));
  }
  Target t;
  t.host = u->host;
  // Both texts write the port out, so the https default is filled in here.
  t.port = u->port.empty() ? "443" : u->port;
  // A colon in the host marks an IPv6 address, which needs brackets before a port: fd00::1 and 9
  // give [fd00::1]:9. t.host keeps none, as it goes to TcpClient and the TLS name check.
  t.hostport = t.host.find(':') != std::string::npos ? "[" + t.host + "]:" + t.port : t.host + ":" + t.port;
  if (!EnginePin.empty()) {
    static const RE2 pin_form(R"([A-Za-z0-9+/]{43}=)");
    std::string_view b64 = EnginePin;
    // The prefix is 8 characters long and is tested first, because substr(8) throws on a shorter
    // value. 32 bytes in base64 are 43 characters and one =.
    if (!b64.starts_with("sha256//") || !RE2::FullMatch(b64.substr(8), pin_form)) {
      return base::Fail("the pin is not sha256//<base64 of 32 bytes>");
    }
    t.pin = std::string(b64.substr(8));
  }
  static const RE2 key_form("qve_[0-9a-f]{16,64}");
  if (!RE2::FullMatch(EnrollmentKey, key_form)) return base::Fail("the key is not an enrollment key");
  static const RE2 version_form(R"([0-9A-Za-z.+\-]{1,64})");
  if (!RE2::FullMatch(AgentVersion, version_form)) {
    return base::Failf("the version {} is not one the install line takes", json::QuoteString(AgentVersion));
  }
  // Lower case only: the script lowers the downloaded file's hash and compares with the
  // case-sensitive -cne, so a digest in capitals would never match.
  static const RE2 sha_form("[0-9a-f]{64}");
  if (!RE2::FullMatch(AgentSHA256, sha_form)) return base::Fail("the build's SHA-256 is not 64 hex digits");
  // ScriptPath goes into a request line within a double-quoted PowerShell string: a space would
  // split the request, and a $ or backtick would be read by PowerShell. A slash alone fails too.
  static const RE2 path_form(R"(/[A-Za-z0-9/._\-]+)");
  if (!RE2::FullMatch(ScriptPath, path_form) || !RE2::FullMatch(PackagePath, path_form)) {
    return base::Fail("the engine's paths are not plain");
  }
  return t;
}

// Appends the steps in the order they run: connect, open the tunnel if asked, TLS, compare the
// pin, fetch the script, run it. Later steps use variables that earlier ones set. The &{ } gives
// the line its own scope, so these do not stay in the user's session.
base::Result<std::string> WindowsInstall::command(bool via_proxy) const {
  auto t = target();
  if (!t) return base::Fail(t.error());
  std::string out = "&{$h=" + psQuote(t->host) + ";$k=" + psQuote(EnrollmentKey) + ";";
  std::string stream;
  if (via_proxy) {
    // __PROXY__ stays in the returned text, unquoted, so what replaces it must be a PowerShell
    // expression such as a quoted address. $a is empty or a whole header with its own line end, so
    // the blank line closes the request either way. The answer is read byte by byte up to its
    // blank line, so that nothing behind it is taken from the stream TLS uses next.
    out +=
        "$x=__PROXY__;$u=[Uri]$x;$c=New-Object Net.Sockets.TcpClient($u.Host,$u.Port);$n=$c.GetStream();$a='';"
        "if($u.UserInfo){$a='Proxy-Authorization: Basic '+[Convert]::ToBase64String([Text.Encoding]::UTF8.GetBytes("
        "[Uri]::UnescapeDataString($u.UserInfo)))+\"`r`n\"};"
        "$q=[Text.Encoding]::ASCII.GetBytes(\"CONNECT " + t->hostport + " HTTP/1.1`r`nHost: " + t->hostport +
        "`r`n$a`r`n\");$n.Write($q,0,$q.Length);$b='';"
        "while(-not $b.EndsWith(\"`r`n`r`n\")){$y=$n.ReadByte();if($y -lt 0 -or $b.Length -gt 16384){$c.Close();"
        "throw 'the proxy closed the connection'};$b+=[char]$y};"
        "if($b -notmatch '^HTTP/1\\.[01] 200'){$c.Close();throw \"the proxy did not open a tunnel to the engine: $b\"};";
    stream = "$n";
  } else {
    out += "$c=New-Object Net.Sockets.TcpClient($h," + t->port + ");";
    stream = "$c.GetStream()";
  }
  // Without a pin the callback accepts only a certificate in which Windows found no error, and
  // t.pin is empty. With a pin it accepts any certificate, since an engine's own would fail that
  // check; the comparison below then decides, so {$true} must not be used without it.
  std::string check = t->pin.empty() ? "{param($1,$2,$3,$e) $e -eq 'None'}" : "{$true}";
  out += "$s=New-Object Net.Security.SslStream(" + stream + ",$false," + check +
         ");$s.AuthenticateAsClient($h,$null,[Security.Authentication.SslProtocols]::Tls12,$false);";
  if (!t->pin.empty()) {
    // The comparison needs the handshake done, to have the certificate, and must come before the
    // GET, which carries the key. Base64 distinguishes case, so it takes -cne; -ne would ignore
    // case.
    out += "$d=$s.RemoteCertificate.GetRawCertData();" + lineWalk() + "if($g -cne " + psQuote(t->pin) +
           "){$s.Close();throw \"the engine's certificate does not match the pin; nothing was sent. Make a new key on "
           "the Agents page, from an address this host reaches.\"};";
  }
  // HTTP/1.0 is asked for so that the answer comes without chunks and ends with the connection,
  // which lets CopyTo read to the end. $i is where the blank line begins and 4 its length: at 120
  // the script starts at 124. An answer that is not a 200 is thrown as text, not run.
  out += "$q=[Text.Encoding]::ASCII.GetBytes(\"GET " + ScriptPath + " HTTP/1.0`r`nHost: " + t->hostport +
         "`r`nAuthorization: Bearer $k`r`n`r`n\");$s.Write($q,0,$q.Length);$s.Flush();"
         "$m=New-Object IO.MemoryStream;$s.CopyTo($m);$s.Close();$t=[Text.Encoding]::UTF8.GetString($m.ToArray());"
         "$i=$t.IndexOf(\"`r`n`r`n\");if($i -lt 0 -or $t -notmatch '^HTTP/1\\.[01] 200 '){throw \"the engine "
         "answered: $t\"};& ([ScriptBlock]::Create($t.Substring($i+4)))";
  // This is an argument of the ScriptBlock call that ends the text so far. It fills the script's
  // $Proxy, so its own download takes the same proxy.
  if (via_proxy) out += " -Proxy $x";
  out += "}";
  return out;
}

namespace {

// Most placeholders stand without quotes, because psQuote brings them. The delimiter PS is needed
// since )" occurs in the text and would end a plain raw string. The functions come first and the
// call that starts the work is the last line, so a script cut short before it installs nothing.
// That call checks for elevation before downloading, compares the digest before running the
// program, and removes the work directory also after a failure.
constexpr std::string_view kScript = R"PS(# Installs the Orvanel collection agent on this Windows host as the
# OrvanelAgent service and enrolls it with the engine at __URL__.
#
# The engine made this script for one enrollment key, which it holds: only
# people who may add hosts to the engine should have it. It downloads the
# agent from the engine over TLS (checking the engine's public key against
# its pin when the engine's certificate is its own), checks the program's
# SHA-256 against the engine's manifest, and runs "orvanel-agent.exe
# install", which puts the agent in %ProgramData%\Orvanel Agent, registers
# and starts the service and waits for it to enroll. Run it in an elevated
# PowerShell.
#
# Through a proxy: -Proxy http://proxy:8080 (with user:password@ before the
# host when the proxy wants them), or -Proxy system for the proxy Windows
# gives the session. The download goes through it in a CONNECT tunnel that
# carries the same checked TLS, and the agent's agent.json gets it ("system"
# there is the machine's WinHTTP proxy, which
# "netsh winhttp import proxy source=ie" copies from the session's).
#
# To remove the agent (service, program, state and agent.json):
#   __UNINSTALL__
param([string]$Proxy = '')
$ErrorActionPreference = 'Stop'

$OrvanelEngine = __HOST__
$OrvanelPort = __PORT__
$OrvanelHostHeader = __HOSTHEADER__
$OrvanelKey = __KEY__
$OrvanelPin = __PIN__
$OrvanelVersion = __VERSION__
$OrvanelSHA256 = __SHA256__
$OrvanelPackage = __PACKAGE__
$OrvanelProxy = $null

function Test-OrvanelElevated {
  $id = [Security.Principal.WindowsIdentity]::GetCurrent()
  (New-Object Security.Principal.WindowsPrincipal($id)).IsInRole(
    [Security.Principal.WindowsBuiltInRole]::Administrator)
}

# The SubjectPublicKeyInfo of a certificate's DER, hashed: the pin's form.
function Get-OrvanelKeyPin([byte[]]$Der) {
  $offset = 0
  foreach ($step in 'enter', 'enter', 'version', 'skip', 'skip', 'skip', 'skip', 'skip', 'take') {
    $first = [int]$Der[$offset + 1]
    if ($first -lt 128) {
      $header = 2
      $length = $first
    } else {
      $count = $first - 128
      $header = 2 + $count
      $length = 0
      for ($i = 0; $i -lt $count; $i++) { $length = $length * 256 + $Der[$offset + 2 + $i] }
    }
    switch ($step) {
      'enter' { $offset += $header }
      'version' { if ($Der[$offset] -eq 0xA0) { $offset += $header + $length } }
      'skip' { $offset += $header + $length }
      'take' {
        $info = [byte[]]$Der[$offset..($offset + $header + $length - 1)]
        $sha = [Security.Cryptography.SHA256]::Create()
        return [Convert]::ToBase64String($sha.ComputeHash($info))
      }
    }
  }
}

function Get-OrvanelProxy([string]$Setting) {
  if ($Setting -eq '' -or $Setting -eq 'none' -or $Setting -eq 'environment') { return $null }
  if ($Setting -eq 'system') {
    $target = [Uri]('https://' + $OrvanelHostHeader + '/')
    $system = [Net.WebRequest]::GetSystemWebProxy()
    if ($system.IsBypassed($target)) { return $null }
    $found = $system.GetProxy($target)
    if ($null -eq $found -or $found.Authority -eq $target.Authority) { return $null }
    return $found
  }
  $uri = $null
  if (-not [Uri]::TryCreate($Setting, [UriKind]::Absolute, [ref]$uri) -or $uri.Scheme -ne 'http' -or
      $uri.Host -eq '') {
    throw "-Proxy takes system, none, or an http:// proxy's URL (http://proxy:8080); the agent itself also takes https:// and socks5:// proxies (orvanel-agent proxy set)"
  }
  return $uri
}

function Open-OrvanelConnection {
  if ($null -eq $OrvanelProxy) {
    $client = New-Object Net.Sockets.TcpClient($OrvanelEngine, $OrvanelPort)
    return @($client, $client.GetStream())
  }
  $client = New-Object Net.Sockets.TcpClient($OrvanelProxy.Host, $OrvanelProxy.Port)
  $stream = $client.GetStream()
  $auth = ''
  if ($OrvanelProxy.UserInfo) {
    $plain = [Uri]::UnescapeDataString($OrvanelProxy.UserInfo)
    $auth = 'Proxy-Authorization: Basic ' + [Convert]::ToBase64String([Text.Encoding]::UTF8.GetBytes($plain)) + "`r`n"
  }
  $ask = [Text.Encoding]::ASCII.GetBytes("CONNECT $OrvanelHostHeader HTTP/1.1`r`nHost: $OrvanelHostHeader`r`n$auth`r`n")
  $stream.Write($ask, 0, $ask.Length)
  $answer = ''
  while (-not $answer.EndsWith("`r`n`r`n")) {
    $byte = $stream.ReadByte()
    if ($byte -lt 0 -or $answer.Length -gt 16384) {
      $client.Close()
      throw "the proxy $($OrvanelProxy.Authority) closed the connection before it opened a tunnel to $OrvanelHostHeader"
    }
    $answer += [char]$byte
  }
  if ($answer -notmatch '^HTTP/1\.[01] 200') {
    $client.Close()
    throw "the proxy $($OrvanelProxy.Authority) did not open a tunnel to ${OrvanelHostHeader}: " + ($answer -split "`r`n")[0]
  }
  return @($client, $stream)
}

function Invoke-OrvanelGet([string]$Path, [string]$OutFile) {
  $client, $stream = Open-OrvanelConnection
  try {
    if ($OrvanelPin -ne '') {
      $check = { $true }
    } else {
      $check = { param($s, $c, $ch, $errors) $errors -eq 'None' }
    }
    $tls = New-Object Net.Security.SslStream($stream, $false, $check)
    $tls.AuthenticateAsClient($OrvanelEngine, $null, [Security.Authentication.SslProtocols]::Tls12, $false)
    if ($OrvanelPin -ne '') {
      $got = Get-OrvanelKeyPin $tls.RemoteCertificate.GetRawCertData()
      if ($got -cne $OrvanelPin) {
        throw "the engine's certificate at $OrvanelHostHeader does not match the pin this script was made with (it has sha256//$got); nothing was sent. Make a new key on the engine's Agents page, from an address this host reaches."
      }
    }
    $ask = [Text.Encoding]::ASCII.GetBytes("GET $Path HTTP/1.0`r`nHost: $OrvanelHostHeader`r`nAuthorization: Bearer $OrvanelKey`r`nUser-Agent: orvanel-agent-install`r`n`r`n")
    $tls.Write($ask, 0, $ask.Length)
    $tls.Flush()
    $all = New-Object IO.MemoryStream
    $tls.CopyTo($all)
    $bytes = $all.ToArray()
  } finally {
    $client.Close()
  }
  $end = -1
  for ($i = 0; $i + 3 -lt $bytes.Length; $i++) {
    if ($bytes[$i] -eq 13 -and $bytes[$i + 1] -eq 10 -and $bytes[$i + 2] -eq 13 -and $bytes[$i + 3] -eq 10) {
      $end = $i
      break
    }
  }
  if ($end -lt 0) { throw "the engine's answer to $Path was cut short" }
  $head = [Text.Encoding]::ASCII.GetString($bytes, 0, $end)
  $status = ($head -split "`r`n")[0]
  $body = $bytes[($end + 4)..($bytes.Length - 1)]
  if ($end + 4 -ge $bytes.Length) { $body = [byte[]]@() }
  if ($status -notmatch '^HTTP/1\.[01] 200 ') {
    throw "the engine answered $Path with ${status}: " + [Text.Encoding]::UTF8.GetString([byte[]]$body)
  }
  [IO.File]::WriteAllBytes($OutFile, [byte[]]$body)
}

function Test-OrvanelDigest([string]$File, [string]$Want) {
  $got = (Get-FileHash -Algorithm SHA256 -LiteralPath $File).Hash.ToLowerInvariant()
  if ($got -cne $Want) {
    throw "the downloaded agent's SHA-256 is $got, and the engine's manifest says $Want; nothing was installed"
  }
}

function Install-OrvanelAgent {
  if (-not (Test-OrvanelElevated)) {
    throw 'the agent installs as a service: run the line in an elevated PowerShell (Run as administrator); nothing was downloaded'
  }
  $script:OrvanelProxy = Get-OrvanelProxy $Proxy
  $work = Join-Path ([IO.Path]::GetTempPath()) ('orvanel-agent-' + [Guid]::NewGuid().ToString('N'))
  New-Item -ItemType Directory -Path $work | Out-Null
  try {
    $say = "Downloading the Orvanel agent $OrvanelVersion from $OrvanelHostHeader"
    if ($null -ne $OrvanelProxy) { $say += ' through the proxy ' + $OrvanelProxy.Authority }
    Write-Host $say
    $zip = Join-Path $work 'agent.zip'
    Invoke-OrvanelGet $OrvanelPackage $zip
    Expand-Archive -LiteralPath $zip -DestinationPath $work
    $exe = Get-ChildItem -LiteralPath $work -Recurse -Filter 'orvanel-agent.exe' | Select-Object -First 1
    if ($null -eq $exe) { throw 'the package holds no orvanel-agent.exe' }
    Test-OrvanelDigest $exe.FullName $OrvanelSHA256
    $config = Join-Path $exe.DirectoryName 'agent.json'
    $arguments = @('install', '--config', $config)
    if ($Proxy -ne '') { $arguments += @('--proxy', $Proxy) }
    & $exe.FullName @arguments
    if ($LASTEXITCODE -ne 0) { throw "orvanel-agent install failed (exit code $LASTEXITCODE)" }
    Write-Host 'Remove it with:'
    Write-Host '  __UNINSTALL__'
  } finally {
    # The unpacked agent.json holds the key; the installer copied what it keeps.
    Remove-Item -LiteralPath $work -Recurse -Force -ErrorAction SilentlyContinue
  }
}

Install-OrvanelAgent
)PS";

}  // namespace

base::Result<std::string> WindowsInstall::Script() const {
  auto t = target();
  if (!t) return base::Fail(t.error());
  // The closing underscores keep __HOST__ from matching inside __HOSTHEADER__. __UNINSTALL__ goes
  // in without psQuote, because it stands in a comment and inside a single-quoted string, so its
  // text must hold no single quote.
  const std::pair<std::string_view, std::string> values[] = {
      {"__URL__", "https://" + t->hostport},
      {"__HOST__", psQuote(t->host)},
      {"__PORT__", t->port},
      {"__HOSTHEADER__", psQuote(t->hostport)},
      {"__KEY__", psQuote(EnrollmentKey)},
      {"__PIN__", psQuote(t->pin)},
      {"__VERSION__", psQuote(AgentVersion)},
      {"__SHA256__", psQuote(AgentSHA256)},
      {"__PACKAGE__", psQuote(PackagePath)},
      {"__UNINSTALL__", "& \"$env:ProgramData\\Orvanel Agent\\bin\\orvanel-agent.exe\" uninstall --purge"},
  };
  // One pass: a value put in is never searched again.
  std::string out;
  std::string_view rest = kScript;
  while (!rest.empty()) {
    size_t best = rest.npos;
    const std::pair<std::string_view, std::string>* which = nullptr;
    for (const auto& v : values) {
      size_t at = rest.find(v.first);
      // Keeps the leftmost placeholder, whatever the array's order. One that is absent gives npos,
      // the largest size_t, which is never less than best.
      if (at < best) {
        best = at;
        which = &v;
      }
    }
    if (!which) {
      out += rest;
      break;
    }
    out += rest.substr(0, best);
    out += which->second;
    // Steps past the text copied and the placeholder: with __KEY__ found at 2, 2 + 7 = 9
    // characters go, and the search resumes right behind it.
    rest.remove_prefix(best + which->first.size());
  }
  return crlf(out);
}

}  // namespace orvanel::agentbuilds
