// The scenario registry and the entry point: ui_harness SCENARIO [--exe ...] [--faults ...] [--server ...].
#include "../harness.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

namespace ui {

// ---- the recording server's ends, printed ---------------------------------------------------

std::wstring Describe(RecordingServer::End e) {
  switch (e) {
    case RecordingServer::End::Open: return L"open";
    case RecordingServer::End::Eof: return L"EOF";
    case RecordingServer::End::Reset: return L"reset";
  }
  return L"?";
}

// ---- scenarios and entry point ------------------------------------------------------------

namespace {
std::map<std::string, ScenarioFn>& Registry() {
  static std::map<std::string, ScenarioFn> r;
  return r;
}
Paths g_paths;

std::wstring Widen(const char* s) {
  const int n = MultiByteToWideChar(CP_ACP, 0, s, -1, nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n - 1 : 0), L'\0');
  MultiByteToWideChar(CP_ACP, 0, s, -1, w.data(), n);
  return w;
}

// A relative program path counts from the folder of the harness itself, so the build can pass
// paths that hold wherever the build tree lies (also after copying it to a Windows machine).
std::wstring Resolve(const std::wstring& p) {
  if (p.empty() || p[0] == L'\\' || p[0] == L'/' || (p.size() > 1 && p[1] == L':')) return p;
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring dir(self, n);
  dir.resize(dir.find_last_of(L"\\/") + 1);
  std::wstring rel = p;
  std::replace(rel.begin(), rel.end(), L'/', L'\\');
  wchar_t full[MAX_PATH];
  if (!GetFullPathNameW((dir + rel).c_str(), MAX_PATH, full, nullptr)) return dir + rel;
  return full;
}
}  // namespace

ScenarioRegistration::ScenarioRegistration(const char* name, ScenarioFn fn) { Registry()[name] = fn; }

const Paths& ProgramPaths() { return g_paths; }

}  // namespace ui

int main(int argc, char** argv) {
  using namespace ui;
  std::string scenario;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--exe" && i + 1 < argc)
      g_paths.client = Resolve(Widen(argv[++i]));
    else if (a == "--faults" && i + 1 < argc)
      g_paths.faults = Resolve(Widen(argv[++i]));
    else if (a == "--server" && i + 1 < argc)
      g_paths.server = Resolve(Widen(argv[++i]));
    else if (a == "--list") {
      for (const auto& [name, fn] : Registry()) std::printf("%s\n", name.c_str());
      return 0;
    } else
      scenario = a;
  }
  const auto it = Registry().find(scenario);
  if (it == Registry().end()) {
    std::fprintf(stderr, "usage: ui_harness SCENARIO [--exe vellbrook.exe] [--faults vellbrook_faults.exe] [--server "
                         "vellbrook-server.exe] | --list\n");
    return 2;
  }
  it->second();
  std::printf("ui.%s: %s\n", scenario.c_str(), Failed() ? "FAILED" : "passed");
  return Failed() ? 1 : 0;
}
