// Telling the service manager (systemd) what the server is doing. On Linux this is
// sd_notify(); elsewhere, and when not started by systemd, every call does nothing.
#pragma once

#include <string>

namespace vellbrook::server {

void NotifyReady();
// Sent before a reload, with the monotonic time systemd 253+ expects; NotifyReady() ends it.
void NotifyReloading();
void NotifyStopping();
// The one-line status of `systemctl status`.
void NotifyStatus(const std::string& status);
// Whether stderr is connected to the journal (JOURNAL_STREAM names it), so that log lines
// should carry priority prefixes instead of a time stamp.
bool StderrIsJournal();

}  // namespace vellbrook::server
