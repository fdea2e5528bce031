// The service manager on Linux: systemd's notification socket through libsystemd.
#include "platform/service_manager.h"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vellbrook::server {

void NotifyReady() { sd_notify(0, "READY=1"); }

void NotifyReloading() {
  timespec now{};
  // The monotonic clock, which systemd expects in MONOTONIC_USEC.
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Seconds to microseconds plus nanoseconds divided by 1000; 5 s and 2,500,000 ns give 5,002,500.
  const auto usec = static_cast<unsigned long long>(now.tv_sec) * 1'000'000ull +
                    static_cast<unsigned long long>(now.tv_nsec) / 1000ull;
  sd_notify(0, ("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec)).c_str());
}

void NotifyStopping() { sd_notify(0, "STOPPING=1"); }

void NotifyStatus(const std::string& status) { sd_notify(0, ("STATUS=" + status).c_str()); }

bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream) return false;
  unsigned long long device = 0, inode = 0;
  // JOURNAL_STREAM must read "device:inode"; any other shape keeps the timestamped form.
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat st {};
  // Descriptor 2 must still be the stream the variable names; a redirected stderr has another
  // device or inode.
  if (fstat(2, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

}  // namespace vellbrook::server
