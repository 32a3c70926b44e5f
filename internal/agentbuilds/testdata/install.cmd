@echo off
rem Installs the Orvanel collection agent from this folder as the OrvanelAgent
rem service, enrolls it with the engine named in agent.json and starts it.
rem Run it from an elevated prompt (Run as administrator).
rem Through a proxy: install.cmd --proxy http://proxy:8080, or --proxy system
rem for the machine's WinHTTP proxy.
net session >nul 2>&1
if errorlevel 1 (
  echo install.cmd: run it from an elevated prompt: right-click, Run as administrator.
  exit /b 1
)
"%~dp0orvanel-agent.exe" install --config "%~dp0agent.json" %*
exit /b %errorlevel%
