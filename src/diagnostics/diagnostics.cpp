#include "diagnostics/diagnostic.h"

namespace diagnostics {

NativeDiagnostic collectDiagnostics() { return {}; }

}  // namespace diagnostics
