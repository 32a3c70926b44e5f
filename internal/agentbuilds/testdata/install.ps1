# Installs the Orvanel collection agent on this Windows host as the
# OrvanelAgent service and enrolls it with the engine at https://engine.example:8443.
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
#   & "$env:ProgramData\Orvanel Agent\bin\orvanel-agent.exe" uninstall --purge
param([string]$Proxy = '')
$ErrorActionPreference = 'Stop'

$OrvanelEngine = 'engine.example'
$OrvanelPort = 8443
$OrvanelHostHeader = 'engine.example:8443'
$OrvanelKey = 'qve_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'
$OrvanelPin = 'BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB='
$OrvanelVersion = '1.9.0'
$OrvanelSHA256 = 'cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc'
$OrvanelPackage = '/api/agent/v1/package/windows/amd64'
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
    Write-Host '  & "$env:ProgramData\Orvanel Agent\bin\orvanel-agent.exe" uninstall --purge'
  } finally {
    # The unpacked agent.json holds the key; the installer copied what it keeps.
    Remove-Item -LiteralPath $work -Recurse -Force -ErrorAction SilentlyContinue
  }
}

Install-OrvanelAgent
