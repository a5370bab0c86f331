#include "diagnostics/event_probe.h"

namespace diagnostics {

DiagnosticEvents diagnosticEvents(const std::string&, std::chrono::milliseconds) {
  return {{}, base::Error::New("event probe not built yet")};
}

}  // namespace diagnostics
