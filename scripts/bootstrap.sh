#!/usr/bin/env bash
# Installs every Debian and npm package the project needs. Idempotent and
# non-interactive; safe to run on every build.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates ccache
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libcpp-httplib-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsystemd-dev
  xvfb xauth openbox dbus dbus-x11 x11-utils xdotool libglib2.0-bin python3-dbus python3-gi python3-dbusmock
  at-spi2-core gir1.2-atspi-2.0
  chromium webkit2gtk-driver librsvg2-bin imagemagick fonts-dejavu-core
  iproute2 iputils-ping fping procps psmisc curl util-linux
  nodejs npm
  g++-mingw-w64-x86-64-posix wine wine64 googletest xz-utils nsis osslsigncode
  dpkg-dev lintian desktop-file-utils appstream man-db groff-base gettext locales
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# nodejs from another origin may already provide npm
if [ ${#missing[@]} -gt 0 ] && command -v npm >/dev/null 2>&1; then
  filtered=(); for p in "${missing[@]}"; do [ "$p" = npm ] || [ "$p" = nodejs ] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# cpp-httplib as one header for the Windows build: Debian's binary package
# splits it into a shared library that MinGW cannot use, so the header comes
# from Debian's source package (with Debian's patches applied), fetched
# through a private source list that leaves the machine's apt set-up alone.
HTTPLIB_HEADER=third_party/cpp-httplib/httplib.h
if [ ! -f "$HTTPLIB_HEADER" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/lists/partial" "$work/archives/partial"
  echo "deb-src http://deb.debian.org/debian bookworm main" >"$work/sources.list"
  apt_src=(-o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts=/nonexistent
    -o Dir::State::Lists="$work/lists" -o Dir::Cache::Archives="$work/archives" -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
  apt-get "${apt_src[@]}" update -qq
  (cd "$work" && apt-get "${apt_src[@]}" source -qq cpp-httplib >/dev/null 2>&1)
  mkdir -p "$(dirname "$HTTPLIB_HEADER")"
  cp "$work"/cpp-httplib-*/httplib.h "$HTTPLIB_HEADER"
  rm -rf "$work"
  trap - EXIT
fi

# The WebView2 SDK for the Windows window shell, from NuGet through a
# restore-only project (nothing is built from it). The build takes WebView2.h
# and the x64 WebView2Loader.dll from third_party/nuget; without them it
# leaves the shell out, so a failed restore is reported, not fatal.
WEBVIEW2_VERSION=1.0.2903.40
WEBVIEW2_DIR=third_party/nuget/microsoft.web.webview2/$WEBVIEW2_VERSION
if [ ! -f "$WEBVIEW2_DIR/build/native/include/WebView2.h" ]; then
  if command -v dotnet >/dev/null 2>&1; then
    work=$(mktemp -d)
    cat >"$work/restore.csproj" <<EOF_CSPROJ
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>net10.0</TargetFramework></PropertyGroup>
  <ItemGroup><PackageReference Include="Microsoft.Web.WebView2" Version="$WEBVIEW2_VERSION" /></ItemGroup>
</Project>
EOF_CSPROJ
    DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
      dotnet restore "$work/restore.csproj" --packages "$PWD/third_party/nuget" >"$work/log" 2>&1 ||
      { echo "bootstrap: WebView2 SDK restore failed (the Windows build leaves the window shell out):" >&2; tail -5 "$work/log" >&2; }
    rm -rf "$work"
  else
    echo "bootstrap: dotnet is missing; the Windows build leaves the window shell out" >&2
  fi
fi

if [ -f frontend/package-lock.json ]; then
  stamp=frontend/node_modules/.velkor-lock
  if [ ! -f "$stamp" ] || ! cmp -s frontend/package-lock.json "$stamp"; then
    # No install scripts from the registry run here; esbuild's binary comes
    # from its platform package.
    (cd frontend && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
    cp frontend/package-lock.json "$stamp"
  fi
fi
