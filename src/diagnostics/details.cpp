#include "diagnostics/details.h"

namespace diagnostics {

std::string diagnosticRegistry(const std::string&, const std::string&) { return {}; }

DiagnosticDetails collectDiagnosticDetails() { return {}; }

}  // namespace diagnostics
