/*
 * Refuses every software EXE policy: validation always fails with kEXEDeploymentUnavailable.
 */
#include "software/software_policy.h"

namespace software {

base::Error validateSoftwareEXEPolicy(const softwareEXEPolicy&) {
  return base::Error::New(kEXEDeploymentUnavailable);
}

}  // namespace software
