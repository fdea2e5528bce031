// The service manager where there is no systemd (the Windows build): nothing to tell.
#include "platform/service_manager.h"

namespace vellbrook::server {

void NotifyReady() {}
void NotifyReloading() {}
void NotifyStopping() {}
void NotifyStatus(const std::string&) {}
bool StderrIsJournal() { return false; }

}  // namespace vellbrook::server
