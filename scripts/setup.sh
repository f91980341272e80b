#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing.
set -euo pipefail

packages=(
  cmake g++ make ninja-build pkg-config python3
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libexpat1-dev libicu-dev libssl-dev
  unicode-data bison
  wamerican  # the word list of the word-index tests' corpus
  libsqlite3-dev liblmdb-dev  # the benchmarks' comparison engines only
  lld  # the linker (the build uses it when present: several times faster than the default one)
  openssl  # the TLS tests' outside peers and certificates
  python3-websockets  # the WebSocket tests' outside client and server
  libcurl4-openssl-dev  # diagnostics upload (FTP, explicit FTPS)
  lldb python3-pyftpdlib  # the crash tests: reading minidumps, an FTP server
  dash bash  # dataserve's tests run its replay script with both shells
  python3-openssl python3-cryptography  # the FTP server's explicit FTPS and its certificates
  qt6-base-dev  # the window model's renderer (Qt 6 Widgets) and its tests (Qt Test)
  libxcb1-dev  # the renderer tries the X display before Qt connects to it
  x11-utils  # hostconsole's desktop test finds the program's window with xwininfo and xprop
  xdg-utils  # hostconsole opens panic files, the event text, help files and links with xdg-open on a desktop
  xvfb xauth fonts-dejavu-core  # the renderer's tests: a display under xvfb-run, and a font to draw with
  openbox xdotool  # hostconsole's desktop test: a window manager, and the keys the user presses to it
  libkrb5-dev gss-ntlmssp gss-ntlmssp-dev  # NTLM through GSSAPI (connhost's token exchange): the library, the mechanism, its header
  libpam0g-dev  # connhost's password logons (PAM)
  libpam-wrapper libnss-wrapper  # connhost's login and NTLM tests and main job: PAM (pam_matrix) and accounts of their own
  telnet python3-pexpect  # connhost's login tests: Debian's telnet client, driven by pexpect
  socat  # the connection benchmark's reference (fork mode)
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
