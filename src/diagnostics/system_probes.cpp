#include "diagnostics/system_probes.h"

namespace diagnostics {

base::Result<std::vector<DiagnosticVolume>> diagnosticVolumes() {
  return base::Error::New("volume probe not built yet");
}

base::Result<std::vector<DiagnosticAdapter>> diagnosticAdapters() {
  return base::Error::New("adapter probe not built yet");
}

}  // namespace diagnostics
