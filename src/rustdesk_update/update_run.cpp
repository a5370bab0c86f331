#include "rustdesk_update/update_run.h"
