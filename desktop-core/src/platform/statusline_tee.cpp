#include "platform/statusline_tee.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "json/unicode.hpp"

namespace kv::platform {

std::string escape_single_quotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

namespace {

std::string ps_quote(std::string_view s) { return "'" + escape_single_quotes(s) + "'"; }

void line(std::string& out, std::string_view text) {
  out.append(text);
  out.append("\r\n");
}

}  // namespace

std::string windows_tee_powershell(std::string_view capture_path, const std::optional<std::string>& previous) {
  const std::string cap = ps_quote(capture_path);
  std::string s;
  line(s, "$ErrorActionPreference = 'SilentlyContinue'");
  line(s, "$in = [Console]::OpenStandardInput()");
  line(s, "$ms = New-Object System.IO.MemoryStream");
  line(s, "$in.CopyTo($ms)");
  line(s, "$bytes = $ms.ToArray()");
  line(s, "try {");
  line(s, "  $j = [System.Text.Encoding]::UTF8.GetString($bytes) | ConvertFrom-Json");
  line(s, "  $o = [ordered]@{ rate_limits = $j.rate_limits; model = @{ id = $j.model.id }; version = $j.version }");
  line(s, "  $tmp = " + cap + " + '.tmp'");
  line(s, "  ($o | ConvertTo-Json -Depth 8 -Compress) | Set-Content -Encoding UTF8 -Path $tmp");
  line(s, "  Move-Item -Force $tmp " + cap);
  line(s, "} catch {}");
  if (previous) {
    line(s, "  $p = New-Object System.Diagnostics.Process");
    line(s, "  $p.StartInfo.FileName = 'cmd.exe'");
    line(s, "  $p.StartInfo.Arguments = '/C ' + " + ps_quote(*previous));
    line(s, "  $p.StartInfo.UseShellExecute = $false");
    line(s, "  $p.StartInfo.RedirectStandardInput = $true");
    line(s, "  $p.StartInfo.RedirectStandardOutput = $true");
    line(s, "  [void]$p.Start()");
    line(s, "  $p.StandardInput.BaseStream.Write($bytes, 0, $bytes.Length)");
    line(s, "  $p.StandardInput.Close()");
    line(s, "  $p.StandardOutput.BaseStream.CopyTo([Console]::OpenStandardOutput())");
    line(s, "  $p.WaitForExit()");
    line(s, "  exit $p.ExitCode");
  } else {
    line(s, "  [Console]::Out.WriteLine('')");
  }
  return s;
}

std::string utf16le_base64(std::string_view utf8) {
  const std::string valid = text::lossy_utf8(utf8);
  std::vector<unsigned char> bytes;
  bytes.reserve(valid.size() * 2);
  auto unit = [&](uint32_t u) {
    bytes.push_back(static_cast<unsigned char>(u & 0xff));
    bytes.push_back(static_cast<unsigned char>(u >> 8));
  };
  for (size_t i = 0; i < valid.size();) {
    const char32_t c = text::next_scalar(valid, i);
    if (c >= 0x10000) {
      const uint32_t v = static_cast<uint32_t>(c) - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3ff));
    } else {
      unit(static_cast<uint32_t>(c));
    }
  }
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= uint32_t{bytes[i + 1]} << 8;
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string windows_tee_command_file(std::string_view capture_path, const std::optional<std::string>& previous) {
  std::string s;
  line(s, "@echo off");
  line(s, "rem Korvane Claude Code status line tee (§13.3)");
  line(s, "powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand " +
              utf16le_base64(windows_tee_powershell(capture_path, previous)));
  return s;
}

}  // namespace kv::platform
